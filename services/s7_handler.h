#pragma once
// One shared PLC connection: the transport handler, the S7 client over it, and a lock that a whole
// device read holds. Devices naming the same ip, rack and slot share one handler.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/siemens_configs.h"
#include "s7/client.h"
#include "s7/read_plan.h"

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
  int64_t Pdu = 0;  // the PDU size to ask for

  static s7HandlerConfig From(const models::Settings& settings);
};

// One device's packed read plan. Planning costs far more than a poll, so it is made once and kept
// for as long as the device's reads and the connection's PDU size stay the same.
class PackedPlans {
 public:
  std::shared_ptr<const s7::ReadPlan> For(const std::vector<s7::ReadRequest>& requests, int64_t pdu);

 private:
  std::mutex mu_;
  std::vector<s7::ReadRequest> requests_;
  std::shared_ptr<const s7::ReadPlan> plan_;
};

class S7Handler {
 public:
  S7Handler(std::shared_ptr<s7::Client> client, std::shared_ptr<s7::TCPClientHandler> handler)
      : Client(std::move(client)), Handler(std::move(handler)), packer_(std::dynamic_pointer_cast<s7::client>(Client)) {}

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }
  // Holds the connection for a read-modify-write, so that no other holder's exchanges fall between.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }

  // Reads every item into its own buffer under the handler's lock. Returns an error for an item
  // area the driver does not know (nothing is read then), or the last connection-level error;
  // per-item errors are left in the items.
  base::Error Read(const std::vector<s7::S7DataItem*>& items, const std::string& uid);
  // The same for a caller that holds the connection already.
  base::Error ReadHeld(const std::vector<s7::S7DataItem*>& items, const std::string& uid);
  // The same outcome as Read, through as few multi-variable telegrams as the plan allows. Once the
  // PLC refuses multi-variable reads as such, this connection reads item by item, as Read does.
  base::Error ReadPacked(const std::vector<s7::S7DataItem*>& items, const std::string& uid, PackedPlans& plans);
  // Closes the transport; a handler whose socket is already gone closes without error.
  base::Error close();

  const std::shared_ptr<s7::Client> Client;
  const std::shared_ptr<s7::TCPClientHandler> Handler;

 private:
  // The packed read, under the lock; nothing when the PLC refused the multi-variable telegram.
  std::optional<base::Error> tryPacked(const std::vector<s7::S7DataItem*>& items, const std::string& uid,
                                       PackedPlans& plans);

  std::mutex mu_;
  const std::shared_ptr<s7::client> packer_;  // null: the client cannot pack, every read is per item
  bool multiReadRefused_ = false;             // guarded by mu_
};

// Whether a read error means the connection is gone (rather than a refused tag or item).
bool ConnectionLost(const base::Error& err);

// Opens a connection (TCP, ISO connection request, PDU negotiation asking for pdu bytes). The given
// time-outs always replace the transport's defaults; 0 or less means none. stats, when given,
// counts its exchanges.
base::Result<std::shared_ptr<S7Handler>> NewS7Handler(const std::string& address, int64_t rack, int64_t slot,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      int64_t pdu, std::shared_ptr<s7::ExchangeStats> stats = nullptr);

}  // namespace services
