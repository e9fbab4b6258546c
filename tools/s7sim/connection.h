#pragma once
// One client connection on the event loop: it splits the byte stream into telegrams, lets the CPU
// carry each out at once, and sends each answer when it is due — `delay` (plus a fault's delay)
// after its telegram arrived. Like a real CPU it keeps at most the granted number of jobs in
// flight and refuses a job beyond them at once. Answers leave in the order of their due times
// (equal ones in the order their telegrams came), each through the fault taken when it arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "tools/s7sim/cpu.h"
#include "tools/s7sim/event_loop.h"
#include "tools/s7sim/faults.h"
#include "tools/s7sim/recorder.h"

namespace s7sim {

class Connection final : public EventLoop::Handler {
 public:
  // What a connection shares with its server, which outlives it.
  struct Context {
    EventLoop& loop;
    Cpu& cpu;
    FaultList& faults;
    Recorder& recorder;
    std::chrono::milliseconds delay;
  };

  // Takes the non-blocking socket fd. `closed` is called, as the last thing this connection does
  // on the loop, when it has ended by itself; the server then destroys it.
  Connection(const Context& context, int fd, std::function<void(Connection*)> closed);
  ~Connection();  // closes the socket at once if it is still open (Stop, DropConnections)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  void OnReady(uint32_t events) override;

 private:
  using Clock = EventLoop::Clock;
  struct Pending {
    std::vector<uint8_t> answer;
    std::optional<Fault> fault;
    bool job = false;  // counts against the granted jobs until it is due
  };

  void ReadTelegrams();
  void Take(std::vector<uint8_t> telegram);
  void SendDue();
  void Deliver(Pending& p);
  void Flush();
  void Settle();         // the timer, the watched events, and the end once nothing is left to do
  void HangUp();         // what is due by now goes out, then the connection ends
  void EndAfterFlush();  // nothing more is answered; the connection ends once out_ has gone out
  void Close();          // the socket closed at once

  const Context ctx_;
  const int fd_;
  std::function<void(Connection*)> closed_callback_;
  Session session_;
  std::vector<uint8_t> in_, out_;
  std::multimap<Clock::time_point, Pending> due_;  // a multimap keeps equal due times in arrival order
  std::optional<EventLoop::TimerId> timer_;
  std::optional<uint32_t> watching_;  // events asked of the loop (none yet: not registered)
  uint16_t in_flight_ = 0;
  bool peer_done_ = false;  // the client has shut down its side: answer what is due, then close
  bool ending_ = false;     // a fault ends the connection once what was sent before has gone out
  bool closed_ = false;     // the socket is closed
};

}  // namespace s7sim
