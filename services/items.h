#pragma once
// Read and write items made from a configuration tag or a command op.

#include <cstdint>

#include "s7/client.h"

namespace services {

// The largest byte count one item may carry: a data block holds at most 65535 bytes. A larger or
// negative count cannot be read or written; the item gets an error text instead of a buffer.
inline constexpr int64_t kMaxItemBytes = 65535;

template <class TagOrOp>
s7::S7DataItem ItemOf(const TagOrOp& source, int64_t amount) {
  s7::S7DataItem item;
  item.Area = source.Area;
  item.WordLen = source.WordLen;
  item.DBNumber = source.DBNumber;
  item.Start = source.Start;
  item.Amount = amount;
  if (amount < 0 || amount > kMaxItemBytes) {
    item.Error = "数据点字节数" + std::to_string(amount) + "无效,应为0到" + std::to_string(kMaxItemBytes);
  } else {
    item.Data.assign(static_cast<size_t>(amount), 0);
  }
  return item;
}

}  // namespace services
