/*
 * Holds an ordered list of injected faults behind one mutex and rewrites answer bytes for the
 * faults that alter them. Take does the skip and times bookkeeping under the lock and hands back a
 * copy, which a later Remove or Clear cannot touch.
 */
#include "tools/s7sim/faults.h"

#include <algorithm>

namespace s7sim {
namespace {

constexpr std::size_t kTpktHeaderSize = 4;
constexpr uint8_t kRosctrUserData = 0x07;

}  // namespace

int FaultList::Add(const Fault& fault) {
  std::lock_guard lock(mu_);
  const int id = next_id_++;
  slots_.push_back({id, fault});
  return id;
}

void FaultList::Remove(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [id](const Slot& s) { return s.id == id; });
}

void FaultList::Clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
}

std::optional<Fault> FaultList::Take(Exchange kind) {
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    Fault& f = it->fault;
    if (f.on != Exchange::kAny && f.on != kind) continue;
    if (f.skip > 0) {
      --f.skip;
      return std::nullopt;
    }
    // Copied first, as the erase below leaves f dangling. With skip 2 and times 1, two telegrams
    // pass, the third gets the fault and the slot goes; a times of -1 is never counted down.
    Fault taken = f;
    if (f.times > 0 && --f.times == 0) slots_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void Rewrite(const Fault& fault, std::vector<uint8_t>& out) {
  switch (fault.answer) {
    case Answer::kShort: {
      // For an empty answer size() - 1 wraps to the largest value, and the min below brings it
      // back to 0.
      const std::size_t keep = fault.short_length ? fault.short_length : out.size() - 1;
      out.resize(std::min(keep, out.size()));
      if (out.size() >= kTpktHeaderSize) {
        // High byte first: 300 bytes kept become 01 2C.
        out[2] = static_cast<uint8_t>(out.size() >> 8);
        out[3] = static_cast<uint8_t>(out.size());
      }
      break;
    }
    case Answer::kGarbage:
      out.assign(16, 0xA5);
      break;
    case Answer::kCustom:
      out = fault.custom;
      break;
    case Answer::kWrongCotp:
      if (out.size() > 5) out[5] = 0xE0;
      break;
    case Answer::kRefusePdu:
      if (out.size() > 18) out[17] = 0x81, out[18] = 0x04;
      break;
    case Answer::kZeroPdu:
      if (out.size() > 26) out[25] = out[26] = 0;
      break;
    case Answer::kErrorCode: {
      const std::size_t at = out.size() > 8 && out[8] == kRosctrUserData ? 27 : 17;  // user data or job ack
      // An answer too short to hold both bytes stays as it is.
      if (out.size() > at + 1) {
        out[at] = static_cast<uint8_t>(fault.error >> 8);
        out[at + 1] = static_cast<uint8_t>(fault.error);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace s7sim
