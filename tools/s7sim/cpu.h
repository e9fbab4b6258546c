#pragma once
// The CPU proper: memory images, run state, clock and password, and the answer to each telegram.
// No sockets here: Handle() takes one complete request telegram and returns the complete answer,
// so the protocol logic can be driven directly (and fuzzed) without a connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tools/s7sim/s7sim.h"

namespace s7sim {

// What one connection remembers between telegrams.
struct Session {
  uint16_t pdu = 0;         // granted by setup communication (0: not negotiated, the CPU's size is used)
  uint16_t jobs = 1;        // parallel jobs the client may have in flight, as setup communication granted
  bool authorized = false;  // the right password was given on this connection
  uint8_t last_seq = 0;     // sequence number of the last fragmented user-data answer

  // The rest of a user-data answer that did not fit one PDU, sent on follow-up requests.
  struct Pending {
    uint8_t group = 0, subfn = 0, seq = 0;
    bool szl = false;  // SZL fragments repeat the list id and index in front of their data
    uint16_t szl_id = 0, szl_index = 0;
    std::vector<uint8_t> rest;
  };
  bool has_pending = false;
  Pending pending;
};

struct Reply {
  Exchange kind = Exchange::kAny;
  std::vector<uint8_t> answer;  // empty: nothing to send
  bool close = false;           // drop the connection (after the answer, if there is one)
};

class Cpu {
 public:
  explicit Cpu(const Options& options);

  // One complete request telegram (TPKT header included, length already checked by the caller).
  Reply Handle(std::span<const uint8_t> telegram, Session& session);

  // Whether a complete telegram is a job or user data: what counts against the parallel jobs granted.
  static bool IsJob(std::span<const uint8_t> telegram);
  // The answer to a job beyond the granted number (IsJob holds): refused at once, not carried out.
  static std::vector<uint8_t> Busy(std::span<const uint8_t> job);

  base::Error Write(Area area, uint16_t db, std::size_t offset, std::span<const uint8_t> data);
  base::Result<base::Bytes> Read(Area area, uint16_t db, std::size_t offset, std::size_t size) const;
  base::Error SetDB(uint16_t number, std::size_t size);
  void RemoveDB(uint16_t number);
  bool Running() const;
  void SetRunning(bool running);
  std::chrono::system_clock::time_point Clock() const;
  void SetClock(std::chrono::system_clock::time_point t);
  void AddReturnCode(const ReturnCode& rc);
  void ClearReturnCodes();
  uint16_t Pdu() const { return pdu_; }

 private:
  using Bytes = std::vector<uint8_t>;

  Reply HandleCotpConnect(std::span<const uint8_t> t);
  Reply HandleJob(std::span<const uint8_t> s7, Session& session);
  Reply HandleUserData(std::span<const uint8_t> s7, Session& session);
  Bytes Setup(uint16_t ref, std::span<const uint8_t> param, Session& session);
  Bytes ReadVar(uint16_t ref, std::span<const uint8_t> param, Session& session);
  Bytes WriteVar(uint16_t ref, std::span<const uint8_t> param, std::span<const uint8_t> data, Session& session);
  Bytes Control(uint16_t ref, std::span<const uint8_t> param, Session& session);

  // User-data functions: fill the answer data or return an error code for bytes 27-28.
  uint16_t Szl(uint16_t id, uint16_t index, const Session& session, Bytes& records, uint16_t& record_len);
  uint16_t BlockList(uint8_t type, Bytes& out);
  uint16_t BlockCount(Bytes& out);
  uint16_t BlockInfo(std::span<const uint8_t> payload, Bytes& out);
  uint16_t ReadClock(Bytes& out);
  uint16_t SetClockFrom(std::span<const uint8_t> payload);
  uint16_t SetPassword(std::span<const uint8_t> payload, Session& session);

  Bytes* Image(Area area, uint16_t db);  // null: no such area or DB
  const Bytes* Image(Area area, uint16_t db) const;
  static base::Error NoImage(Area area, uint16_t db);
  const ReturnCode* RuleFor(uint8_t area, uint16_t db, std::size_t start, std::size_t size) const;
  bool WriteProtected(const Session& session) const { return !password_.empty() && !session.authorized; }

  // Whether a connection request naming these TSAPs reaches this CPU.
  bool Accepts(uint16_t calling, uint16_t called) const;

  const uint16_t pdu_;
  const std::optional<std::pair<uint16_t, uint16_t>> tsaps_;
  const std::vector<uint8_t> connection_types_;
  const uint16_t max_jobs_;
  const std::string password_;
  const Identity identity_;

  mutable std::mutex mu_;  // everything below
  std::map<uint16_t, Bytes> dbs_;
  Bytes inputs_, outputs_, flags_, timers_, counters_;
  bool running_;
  std::chrono::system_clock::duration clock_offset_{0};
  std::vector<ReturnCode> rules_;
};

}  // namespace s7sim
