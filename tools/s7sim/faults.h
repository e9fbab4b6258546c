#pragma once
// The faults a server injects: the list tests edit from any thread, and what a fault does to an answer.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/s7sim/s7sim.h"

namespace s7sim {

class FaultList {
 public:
  int Add(const Fault& fault);  // an id for Remove
  void Remove(int id);
  void Clear();
  // The first fault (in the order added) whose exchange matches decides; while it is still
  // skipping, the telegram gets its normal answer. A fault is spent after `times` telegrams.
  std::optional<Fault> Take(Exchange kind);

 private:
  struct Slot {
    int id;
    Fault fault;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
  int next_id_ = 1;
};

// The bytes that go out instead of `answer` for the answer faults that rewrite it (kShort,
// kGarbage, kCustom, kWrongCotp, kRefusePdu, kZeroPdu, kErrorCode); others leave it as it is.
void Rewrite(const Fault& fault, std::vector<uint8_t>& answer);

}  // namespace s7sim
