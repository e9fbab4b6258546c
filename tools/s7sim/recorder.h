#pragma once
// What a server counts and keeps for the test to look at: the counters of Stats and the last
// telegrams received. Written by the loop thread, read from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "tools/s7sim/s7sim.h"

namespace s7sim {

class Recorder {
 public:
  void Accepted() { ++accepted_; }
  void Opened() { ++open_; }
  void Closed() { --open_; }
  void Received(std::span<const uint8_t> telegram);  // every telegram, before anything else
  void Answering(Exchange kind) { ++by_kind_[static_cast<int>(kind)]; }
  void Refused() { ++refused_; }
  void InFlight(uint64_t jobs);  // the jobs one connection has in flight now

  Stats Snapshot() const;
  std::vector<base::Bytes> Requests() const;  // oldest first
  void ClearRequests();

 private:
  static constexpr std::size_t kRequestLogSize = 1024;

  std::atomic<uint64_t> accepted_{0}, open_{0}, telegrams_{0}, refused_{0}, max_in_flight_{0};
  std::atomic<uint64_t> by_kind_[7] = {};

  mutable std::mutex log_mu_;
  std::vector<base::Bytes> log_;  // ring of kRequestLogSize slots
  std::size_t log_next_ = 0, log_count_ = 0;
};

}  // namespace s7sim
