#pragma once
// One timer thread for the idle closing of every connection in the process. An idle connection
// costs a heap entry, not a thread. Re-arming on every exchange only moves the connection's due
// time; its one heap entry is pushed back when it comes up early.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "s7/transport.h"

namespace s7 {

class idleTimerWheel {
 public:
  static idleTimerWheel& Shared();

  // Asks for t's closeIdle no earlier than due.
  void Arm(tcpTransporter& t, std::chrono::steady_clock::time_point due);

 private:
  struct entry {
    std::chrono::steady_clock::time_point when;
    std::weak_ptr<tcpTransporter> target;
    bool operator>(const entry& o) const { return when > o.when; }
  };

  idleTimerWheel();
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> heap_;
  std::thread thread_;
};

}  // namespace s7
