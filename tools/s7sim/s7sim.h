#pragma once
// s7sim: a simulated S7 CPU on loopback, the peer every client and driver test talks to.
//
// It speaks ISO-on-TCP (TPKT + COTP class 0) and the S7 jobs the client uses: setup communication,
// read/write variable (single and multi-item), the SZL, block, clock, security and CPU-control
// functions. Memory images for DB, M, I (E), Q (A), T and C can be seeded and peeked from the test,
// and faults can be injected and cleared at any time from any thread.
//
//   s7sim::Options opt;                    // port 0: any free loopback port
//   opt.dbs = {{1, 1024}};
//   s7sim::Server sim(opt);
//   ASSERT_FALSE(sim.Start());             // an empty base::Error is success
//   client.Connect("127.0.0.1:" + std::to_string(sim.Port()));
//   sim.AddFault({.on = s7sim::Exchange::kRead, .answer = s7sim::Answer::kDrop});
//
// Every server of the process is served by one shared event-loop thread, so a thousand simulated
// PLCs with their connections cost one thread. Like a real CPU, a connection may have as many jobs
// in flight as setup communication granted (at most `maxJobs`); each is answered `delay` after it
// arrived, and a job beyond the granted number is refused at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"

namespace s7sim {

// Memory areas, with their S7 area codes.
enum class Area : uint8_t {
  kInputs = 0x81,    // I / E, process inputs
  kOutputs = 0x82,   // Q / A, process outputs
  kFlags = 0x83,     // M, marker memory
  kDB = 0x84,        // data blocks
  kCounters = 0x1C,  // C / Z, two bytes per counter
  kTimers = 0x1D,    // T, two bytes per timer
};

// Identity the CPU reports through its SZL lists (trimmed texts; padded on the wire).
struct Identity {
  std::string as_name = "S7SIM_STATION";     // SZL 0x001C record 1
  std::string module_name = "CPU 315-2 PN/DP";  // record 2
  std::string plant_id = "s7sim";            // record 3
  std::string copyright = "Original Siemens Equipment";  // record 4
  std::string serial_number = "S C-S7SIM0000001";        // record 5
  std::string module_type_name = "CPU 315-2 PN/DP";      // record 7
  std::string order_code = "6ES7 315-2EH14-0AB0";       // SZL 0x0011 record 1
  uint8_t version[3] = {3, 2, 6};                        // firmware V1.V2.V3, SZL 0x0011 record 7
  // SZL 0x0131 index 1: connections as a 16-bit word, the two rates as 32-bit words.
  uint16_t max_connections = 16;
  uint32_t max_mpi_rate = 187;    // reported as set (a real CPU states bit/s)
  uint32_t max_bus_rate = 12000;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;      // 0: any free port; Port() tells which one was bound
  uint16_t pdu = 480;     // the CPU's PDU size: a setup request is granted the smaller of it and its own
  std::chrono::milliseconds delay{0};  // every job is answered this long after it arrived, as a PLC's scan would
  uint16_t maxJobs = 1;   // the CPU's parallel jobs: setup grants the smaller of it and what was asked
  std::map<uint16_t, std::size_t> dbs;  // data block number -> size in bytes
  std::size_t inputs = 1024;    // bytes of I
  std::size_t outputs = 1024;   // bytes of Q
  std::size_t flags = 4096;     // bytes of M
  std::size_t timers = 512;     // number of timers (2 bytes each)
  std::size_t counters = 512;   // number of counters (2 bytes each)
  std::string password;         // non-empty: writes and CPU control need it per session (reads and the clock do not)
  bool running = true;          // RUN (true) or STOP at start
  Identity identity;
  // The connection requests the CPU accepts. Any other is refused with a COTP disconnect request,
  // as a CPU refuses a TSAP it does not know or a connection type whose resources are taken.
  std::optional<std::pair<uint16_t, uint16_t>> tsaps;  // only this calling (local) and called (remote) TSAP
  std::vector<uint8_t> connectionTypes;  // the called TSAP's high bytes served (1 PG, 2 OP, 3 basic); empty: any
};

// Which telegrams a fault applies to.
enum class Exchange {
  kAny,       // every telegram below
  kCotp,      // COTP connection request
  kSetup,     // setup communication (PDU negotiation)
  kRead,      // read variable (single or multi-item)
  kWrite,     // write variable (single or multi-item)
  kUserData,  // SZL, block, clock and security functions
  kControl,   // PLC start and stop
};

// What the CPU does instead of its normal answer. The request itself is always carried out (a
// write lands in memory, a stop stops the CPU); a fault only changes what comes back.
enum class Answer {
  kNormal,         // the normal answer (with only the delay / leading TPKT of the fault)
  kSilence,        // read the request, never answer, keep the connection open
  kDrop,           // close the connection instead of answering
  kDropMidAnswer,  // send the first half of the answer, then close the connection
  kShort,          // the answer cut to short_length bytes, its TPKT length rewritten to match
  kGarbage,        // 16 bytes of 0xA5 instead of the answer
  kCustom,         // the bytes of `custom` instead of the answer
  kWrongCotp,      // kCotp: a 22-byte answer with PDU type 0xE0 instead of the confirm 0xD0
  kRefusePdu,      // kSetup: the 27-byte answer with error class/code 0x81 0x04
  kZeroPdu,        // kSetup: the 27-byte answer granting PDU size 0
  kErrorCode,      // the normal answer with `error` as its error class/code: bytes 17-18 of a job
                   // acknowledgement, bytes 27-28 of a user-data answer
};

struct Fault {
  Exchange on = Exchange::kAny;
  Answer answer = Answer::kNormal;
  std::chrono::milliseconds delay{0};  // wait this long before answering (or dropping)
  bool leading_tpkt7 = false;          // send a bare 7-byte TPKT (03 00 00 07 02 F0 00) first
  std::size_t short_length = 0;        // kShort: bytes kept; 0 keeps all but the last byte
  base::Bytes custom{};                // kCustom: sent instead of the answer
  uint16_t error = 0;                  // kErrorCode: class * 256 + code (e.g. 0x8500, 0xD605)
  int skip = 0;    // matching telegrams answered normally before the fault takes effect
  int times = -1;  // telegrams it takes effect on before it is spent; -1: until removed
};

// Connection-level faults, applied when a TCP connection arrives.
enum class AcceptFault {
  kNone,
  kRefuse,  // the listener is closed: connect fails with "connection refused"
  kReset,   // the connection is accepted and reset at once (RST)
};

// A chosen item return code for every read or write item touching [start, start + size) bytes of
// an area (for timers and counters, start and size count bytes: element n is bytes 2n and 2n+1).
struct ReturnCode {
  Area area = Area::kDB;
  uint16_t db = 0;  // only for Area::kDB
  std::size_t start = 0;
  std::size_t size = 1;
  uint8_t code = 0x05;  // e.g. 0x05 address out of range, 0x0A item not available, 0x03 access
};

// Counters since Start (telegrams are counted when they arrive, before any fault). A refused job
// counts in `telegrams` and `jobs_refused` only: it is not carried out.
struct Stats {
  uint64_t accepted = 0;  // TCP connections accepted (reset-at-accept ones included)
  uint64_t open = 0;      // connections open now
  uint64_t cotp = 0, setup = 0, reads = 0, writes = 0, user_data = 0, control = 0;
  uint64_t telegrams = 0;  // every telegram received
  uint64_t jobs_refused = 0;   // jobs that arrived while the granted number were in flight
  uint64_t max_in_flight = 0;  // the most jobs one connection ever had in flight at once
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving; the error when the address cannot be bound.
  base::Error Start();
  // Closes the listener and every connection; nothing of this server runs afterwards. Idempotent.
  void Stop();
  uint16_t Port() const;      // the bound port (valid after a successful Start)
  std::string Address() const;  // "host:port"

  // Memory, shared by all connections. Offsets and sizes count bytes of the area's image.
  // Write fails when the range is outside the image or the DB does not exist.
  base::Error Write(Area area, uint16_t db, std::size_t offset, std::span<const uint8_t> data);
  base::Result<base::Bytes> Read(Area area, uint16_t db, std::size_t offset, std::size_t size) const;
  // Creates (zeroed) or resizes (keeps the prefix) a data block; at most 65535 bytes.
  base::Error SetDB(uint16_t number, std::size_t size);
  void RemoveDB(uint16_t number);
  // Applies a seed text, one write per line: AREA OFFSET HEXBYTE... with AREA one of DB<n>, M, I/E,
  // Q/A, T, C/Z; '#' starts a comment (README.md). Lines before a bad one stay applied.
  base::Error Seed(std::string_view text);

  // CPU state.
  bool Running() const;
  void SetRunning(bool running);
  // The CPU clock, as the UTC calendar time it reports (it keeps running after a set).
  std::chrono::system_clock::time_point Clock() const;
  void SetClock(std::chrono::system_clock::time_point t);

  // Faults: thread-safe, effective for the next telegram of any connection.
  int AddFault(const Fault& fault);  // returns an id for RemoveFault
  void RemoveFault(int id);
  void SetAcceptFault(AcceptFault fault);  // kRefuse closes the listener, kNone reopens it
  void AddReturnCode(const ReturnCode& rc);
  void ClearFaults();  // every fault, accept fault and return code

  // Observation.
  Stats GetStats() const;
  // The last telegrams received (at most 1024, oldest first), complete with their TPKT header.
  std::vector<base::Bytes> Requests() const;
  void ClearRequests();
  // Closes every open connection now (as a CPU restart or a cable pull would).
  void DropConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace s7sim
