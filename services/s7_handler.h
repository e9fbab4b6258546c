#pragma once
// One shared PLC connection: the engine's connection, the blocking S7 client over it that
// commands use, and a lock that a command's read-modify-write holds. Devices naming the same ip,
// rack and slot share one handler.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/siemens_configs.h"
#include "s7/client.h"
#include "s7/engine/connection.h"
#include "s7/packed_read.h"
#include "s7/read_plan.h"
#include "s7/tsap.h"

namespace services {

// The client's text for success; some operations return it as an error value.
extern const std::string kOK;

// The registry key of a device's connection: "ip$rack$slot", the ip exactly as configured.
std::string HandlerKey(const models::Settings& settings);

// What is needed to open one key.
struct s7HandlerConfig {
  std::string Ip;
  int64_t Rack = 0;
  int64_t Slot = 0;
  std::chrono::seconds Timeout{0};
  std::chrono::seconds IdleTimeout{0};
  int64_t Pdu = 0;      // the PDU size to ask for
  int64_t MaxJobs = 1;  // telegrams in flight to ask for
  s7::ConnectionType Type = s7::ConnectionType::kPg;
  std::optional<uint16_t> LocalTsap;   // none: 01.00
  std::optional<uint16_t> RemoteTsap;  // none: type, rack and slot

  static s7HandlerConfig From(const models::Settings& settings);
  // The engine's options for it: by default a PG connection by rack and slot (local TSAP 0x0100,
  // remote 0x0100 + rack × 32 + slot); the connection type replaces the remote TSAP's high byte,
  // and TSAPs given whole replace either. The time-outs always replace the engine's defaults; 0 or
  // less means none.
  s7::engine::ConnectionOptions Options(std::shared_ptr<s7::ExchangeStats> stats) const;
};

// One device's packed read program. Planning costs far more than a poll, so it is made once and
// kept for as long as the connection's PDU size stays the same. A device's requests never change
// (they are made at its first poll): every call must pass the same.
class PackedPlans {
 public:
  std::shared_ptr<const s7::PackedProgram> For(const std::vector<s7::ReadRequest>& requests, int64_t pdu);

 private:
  std::mutex mu_;
  std::shared_ptr<const s7::PackedProgram> program_;
};

class S7Handler {
 public:
  explicit S7Handler(std::shared_ptr<s7::engine::Connection> connection);

  // Holds the connection for a command's read-modify-write, so that no other command's exchanges
  // fall between.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }

  // Reads every item into its own buffer, item by item, waiting for the answers (never on a loop
  // thread). Returns an error for an item area the driver does not know (nothing is read then),
  // or the last connection-level error; per-item errors are left in the items.
  base::Error ReadHeld(const std::vector<s7::S7DataItem*>& items, const std::string& uid);
  // Closes the connection; a handler whose socket is already gone closes without error.
  base::Error close();
  // The PDU size requests are sized from: the smaller of the granted and the asked size.
  int64_t PduLength() const;

  const std::shared_ptr<s7::engine::Connection> Connection;
  const std::shared_ptr<s7::Client> Client;
  // The PLC refused multi-variable reads as such: this connection reads item by item from now on.
  std::atomic<bool> MultiReadRefused{false};

  // True the first time for a device: why the PLC refuses its reads is told once per device and
  // connection (a new connection, as after a PLC-side fix and reconnect, tells again).
  bool FirstRefusalOf(const std::string& deviceId);

 private:
  std::mutex mu_;
  std::mutex refusalsMu_;
  std::set<std::string> refusalsTold_;  // device ids
};

// Whether a read error means the connection is gone (rather than a refused tag or item).
bool ConnectionLost(const base::Error& err);

}  // namespace services
