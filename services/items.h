#pragma once
// Read and write items made from a configuration tag or a command op.

#include <cstdint>
#include <string>

#include "s7/client.h"

namespace services {

// The largest byte count one item may carry: a data block holds at most 65535 bytes. A larger or
// negative count cannot be read or written; the item gets an error text instead of a buffer.
inline constexpr int64_t kMaxItemBytes = 65535;
inline bool ItemBytesFit(int64_t amount) { return amount >= 0 && amount <= kMaxItemBytes; }

// Makes `item` read (or write) `amount` bytes at the source's address: a zeroed buffer of that size
// and no outcome yet, or the error of an amount no item can carry. Keeps the buffer's room.
template <class TagOrOp>
void ResetItem(s7::S7DataItem& item, const TagOrOp& source, int64_t amount) {
  item.Area = source.Area;
  item.WordLen = source.WordLen;
  item.DBNumber = source.DBNumber;
  item.Start = source.Start;
  item.Amount = amount;
  item.ReadSuccess = false;
  if (!ItemBytesFit(amount)) {
    item.Error = "数据点字节数" + std::to_string(amount) + "无效,应为0到" + std::to_string(kMaxItemBytes);
    item.Data.clear();
  } else {
    item.Error.clear();
    item.Data.assign(static_cast<size_t>(amount), 0);
  }
}

template <class TagOrOp>
s7::S7DataItem ItemOf(const TagOrOp& source, int64_t amount) {
  s7::S7DataItem item;
  ResetItem(item, source, amount);
  return item;
}

}  // namespace services
