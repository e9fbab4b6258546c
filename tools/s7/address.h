#pragma once
// Siemens addresses as field engineers type them, each with an optional data type:
//
//   DB1.DBX0.3  DB1.DBB2  DB1.DBW4  DB1.DBD6     data block bit, byte, word, double word
//   M0.1  MB10  MW10  MD12                       flags (marker memory)
//   I0.3  IB0  IW0  ID0    or E0.3  EB0 ...      inputs
//   Q0.0  QB0  QW0  QD0    or A0.0  AB0 ...      outputs
//   T5    C3  or Z3                              one timer or counter cell (2 bytes)
//   ...:REAL  ...:DINT  ...:STRING[20]  ...:LREAL   the type the bytes are decoded as (any name of
//                                                the codecs' data-type table)
//
// Letters may be given in either case. Without a type, a bit reads as BOOL, a byte as BYTE, a word
// and a timer or counter cell as WORD (the raw cell) and a double word as DWORD.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace s7cli {

// The accepted forms, shown with every refused address and in the help.
extern const std::string kAcceptedForms;

struct Address {
  std::string name;      // the address upper-cased, without its type: DB1.DBD6
  int64_t area = 0;      // S7 area code (s7::s7areadb, ...)
  int64_t db = 0;        // data block number; only for data blocks
  int64_t start = 0;     // byte offset, or the number of a timer or counter
  int64_t bit = 0;       // bit number of a BOOL
  std::string dataType;  // the codecs' type name: BOOL, WORD, REAL, STRING, ...
  int64_t amount = 0;    // the codecs' amount: bytes, or characters of a STRING or WSTRING

  // Timers and counters are read and written as whole 2-byte cells.
  bool cell() const;
  // The PLC bytes the value covers.
  int64_t bytes() const;
};

// The address, or an error naming what is wrong with it (without the accepted forms).
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace s7cli
