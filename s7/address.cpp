/*
 * Range checks on plain numbers, with no I/O or state, that stop at the first bad field and return
 * its name, value and limit, or an empty error when all fit. Area transfers and multi-variable
 * items share the DB number check but measure differently: the former in bytes or elements, the
 * latter in the units of the address as sent.
 */
#include "s7/address.h"

#include "s7/errors.h"

namespace s7 {
namespace {

const std::string kFieldDbNumber = "DB number";
const std::string kFieldStart = "start";
const std::string kFieldSize = "size";
const std::string kFieldAmount = "amount";
const std::string kFieldEnd = "end address";
const std::string kFieldRack = "rack";
const std::string kFieldSlot = "slot";

base::Error checkDbNumber(int64_t area, int64_t dbNumber) {
  // Outside the data block area any number passes, since it selects nothing there.
  if (area == s7areadb && (dbNumber < 0 || dbNumber > kMaxDbNumber)) {
    return OutOfRange(kFieldDbNumber, dbNumber, kMaxDbNumber);
  }
  return {};
}

}  // namespace

bool addressesElements(int64_t wordLen) {
  return wordLen == s7wlbit || wordLen == s7wlcounter || wordLen == s7wltimer;
}

base::Error CheckRackSlot(int64_t rack, int64_t slot) {
  if (rack < 0 || rack > kMaxRack) return OutOfRange(kFieldRack, rack, kMaxRack);
  if (slot < 0 || slot > kMaxSlot) return OutOfRange(kFieldSlot, slot, kMaxSlot);
  return {};
}

base::Error CheckAreaAddress(int64_t area, int64_t dbNumber, int64_t start, int64_t count, bool elements) {
  if (auto err = checkDbNumber(area, dbNumber)) return err;
  // The end of the range must fit as well: the last telegram of a split transfer starts near it.
  const int64_t max = elements ? kMaxAddress : kMaxByteAddress;
  const std::string& countField = elements ? kFieldAmount : kFieldSize;
  if (start < 0 || start > max) return OutOfRange(kFieldStart, start, max);
  if (count < 0 || count > max) return OutOfRange(countField, count, max);
  // Both operands are already within 0..max, so neither the subtraction nor the reported sum can
  // overflow. For bytes max is 2097151: start 2097150 with count 2 fails and reports 2097152.
  if (count > max - start) return OutOfRange(kFieldStart + "+" + countField, start + count, max);
  return {};
}

base::Error CheckItemAddress(const S7DataItem& item) {
  if (auto err = checkDbNumber(item.Area, item.DBNumber)) return err;
  if (item.Amount < 0 || item.Amount > kMaxItemAmount) return OutOfRange(kFieldAmount, item.Amount, kMaxItemAmount);
  if (item.Start < 0 || item.Start > kMaxAddress) return OutOfRange(kFieldStart, item.Start, kMaxAddress);
  const int64_t elementSize = dataSizeByte(item.WordLen);
  // Byte areas are addressed by bit, so 10 words span 10 * 2 * 8 = 160. Counters and timers also
  // have size 2, but their addresses number cells, so Amount stands unscaled.
  const int64_t span = addressesElements(item.WordLen) || elementSize == 0 ? item.Amount : item.Amount * elementSize * 8;
  if (span > kMaxAddress - item.Start) return OutOfRange(kFieldEnd, item.Start + span, kMaxAddress);
  return {};
}

}  // namespace s7
