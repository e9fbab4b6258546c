#pragma once
// One connection to one PLC and what the tool asks of it: packed reads of addresses, writes
// through the project's value encoder, and the PLC's service functions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/client.h"
#include "tools/s7/address.h"

namespace s7cli {

struct ConnectOptions {
  std::string host;
  int64_t port = s7::kIsoTcpPort;
  int64_t rack = 0;
  int64_t slot = 1;
  double timeoutSeconds = 5;  // connecting and each exchange
  int64_t pdu = s7::kRequestedPduLength;  // asked for at set-up; the PLC may grant less
  std::string type = "pg";                 // connection type: pg, op or basic
  std::string localTsap, remoteTsap;       // "10.01" or "0x1001"; given, they replace rack, slot and type
};

// One address's outcome: a decoded value, or the text of what failed.
struct ReadResult {
  base::Any value;
  std::string error;
};

struct PlcInfo {
  s7::S7OrderCode orderCode;
  s7::S7CpuInfo cpu;
  s7::S7CpInfo cp;
  int64_t status = 0;  // 0 unknown, 4 STOP, 8 RUN
  int64_t pdu = 0;     // granted at connection set-up
};

struct SzlAnswer {
  s7::SZLHeader header;
  base::Bytes data;
};

class Plc {
 public:
  static base::Result<std::unique_ptr<Plc>> Connect(const ConnectOptions& options);

  int64_t Pdu() const { return handler_->PduLength(); }

  // Every address, in order; multi-variable telegrams packed by the PDU where they fit.
  std::vector<ReadResult> Read(std::span<const Address> addresses);
  // Encodes value (text) for the address's type and writes it; a BOOL changes only its bit.
  base::Error Write(const Address& address, const std::string& value);
  // After a lost connection, sets it up again; a no-op while it stands.
  base::Error Reconnect();

  base::Result<PlcInfo> Info();
  base::Result<s7::S7BlocksList> Blocks();
  base::Result<SzlAnswer> Szl(uint16_t id, uint16_t index);
  base::Result<s7::TimePoint> Clock();
  base::Error SetClock(s7::TimePoint t);

 private:
  explicit Plc(std::shared_ptr<s7::TCPClientHandler> handler);
  void readTelegram(std::span<const Address> addresses, std::span<const std::size_t> which,
                    std::vector<ReadResult>& out);
  ReadResult readSingle(const Address& address);
  base::Error writeBytes(const Address& address, const base::Bytes& bytes);

  std::shared_ptr<s7::TCPClientHandler> handler_;
  s7::client client_;
  bool lost_ = false;
};

// "host:port" of the PLC, as the connection and the encoder's texts name it.
std::string PlcAddress(const ConnectOptions& options);

// The bytes value encodes to for the address's type; device names the PLC in the encoder's texts.
base::Result<base::Bytes> Encode(const Address& address, const std::string& value, uint8_t oldByte,
                                 const std::string& device);

}  // namespace s7cli
