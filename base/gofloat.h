#pragma once
// Float text exactly as Go's strconv.FormatFloat writes it (fmt 'e', 'f' or 'g'; prec -1 is the
// shortest text that reads back to the same value; bits 32 or 64).

#include <string>

namespace base {

std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace base
