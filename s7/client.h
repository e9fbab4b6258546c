#pragma once
// The S7 client: area reads and writes split to the negotiated PDU, multi-variable reads and
// writes, and the PLC's information, block, control and security functions. It holds no state of
// its own; every telegram goes through the handler's Transporter, and the PDU size comes from it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/answer_check.h"
#include "s7/area_read.h"
#include "s7/errors.h"
#include "s7/helper.h"
#include "s7/transport.h"

namespace s7 {

// Memory area codes.
inline constexpr int64_t s7areape = 0x81;  // process inputs
inline constexpr int64_t s7areapa = 0x82;  // process outputs
inline constexpr int64_t s7areamk = 0x83;  // flags
inline constexpr int64_t s7areadb = 0x84;  // data blocks
inline constexpr int64_t s7areact = 0x1C;  // counters
inline constexpr int64_t s7areatm = 0x1D;  // timers

// Word length codes (transport sizes of an item).
inline constexpr int64_t s7wlbit = 0x01;
inline constexpr int64_t s7wlbyte = 0x02;
inline constexpr int64_t s7wlchar = 0x03;
inline constexpr int64_t s7wlword = 0x04;
inline constexpr int64_t s7wlint = 0x05;
inline constexpr int64_t s7wldword = 0x06;
inline constexpr int64_t s7wldint = 0x07;
inline constexpr int64_t s7wlreal = 0x08;
inline constexpr int64_t s7wlcounter = 0x1C;
inline constexpr int64_t s7wltimer = 0x1D;

// Block type codes, as the PLC spells them.
inline constexpr int64_t blockOB = 0x38;
inline constexpr int64_t blockDB = 0x41;
inline constexpr int64_t blockSDB = 0x42;
inline constexpr int64_t blockFC = 0x43;
inline constexpr int64_t blockSFC = 0x44;
inline constexpr int64_t blockFB = 0x45;
inline constexpr int64_t blockSFB = 0x46;

// Most items one multi-variable telegram carries.
inline constexpr int64_t kMaxMultiItems = 20;

// Element size of a word length code; 0 for an invalid code.
int64_t dataSizeByte(int64_t wordLength);

// One variable of a multi-variable read or write. Its JSON keys are the field names.
struct S7DataItem {
  int64_t Area = 0;
  int64_t WordLen = 0;
  int64_t DBNumber = 0;
  int64_t Start = 0;  // copied into the address unscaled: a bit address for byte-based sizes
  int64_t Amount = 0;
  base::Bytes Data;
  std::string Error;
  bool ReadSuccess = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Area", s.Area);
    v("WordLen", s.WordLen);
    v("DBNumber", s.DBNumber);
    v("Start", s.Start);
    v("Amount", s.Amount);
    v("Data", s.Data);
    v("Error", s.Error);
    v("ReadSuccess", s.ReadSuccess);
  }
};

using S7DataItemList = std::vector<S7DataItem*>;

struct S7CpuInfo {
  std::string ModuleTypeName, SerialNumber, ASName, Copyright, ModuleName;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ModuleTypeName", s.ModuleTypeName);
    v("SerialNumber", s.SerialNumber);
    v("ASName", s.ASName);
    v("Copyright", s.Copyright);
    v("ModuleName", s.ModuleName);
  }
};

struct S7CpInfo {
  int64_t MaxPduLength = 0, MaxConnections = 0, MaxMpiRate = 0, MaxBusRate = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("MaxPduLength", s.MaxPduLength);
    v("MaxConnections", s.MaxConnections);
    v("MaxMpiRate", s.MaxMpiRate);
    v("MaxBusRate", s.MaxBusRate);
  }
};

struct S7OrderCode {
  std::string Code;
  uint8_t V1 = 0, V2 = 0, V3 = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Code", s.Code);
    v("V1", s.V1);
    v("V2", s.V2);
    v("V3", s.V3);
  }
};

struct S7Protection {
  uint64_t schSchal = 0, schPar = 0, schRel = 0, bartSch = 0, anlSch = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("schSchal", s.schSchal);
    v("schPar", s.schPar);
    v("schRel", s.schRel);
    v("bartSch", s.bartSch);
    v("anlSch", s.anlSch);
  }
};

struct S7BlocksList {
  std::vector<int64_t> OBList, FBList, FCList, SFBList, SFCList, DBList, SDBList;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("OBList", s.OBList);
    v("FBList", s.FBList);
    v("FCList", s.FCList);
    v("SFBList", s.SFBList);
    v("SFCList", s.SFCList);
    v("DBList", s.DBList);
    v("SDBList", s.SDBList);
  }
};

struct S7BlockInfo {
  int64_t BlkType = 0, BlkNumber = 0, BlkLang = 0, BlkFlags = 0, MC7Size = 0, LoadSize = 0, LocalData = 0,
          SBBLength = 0, CheckSum = 0, Version = 0;
  std::string CodeDate, IntfDate, Author, Family, Header;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("BlkType", s.BlkType);
    v("BlkNumber", s.BlkNumber);
    v("BlkLang", s.BlkLang);
    v("BlkFlags", s.BlkFlags);
    v("MC7Size", s.MC7Size);
    v("LoadSize", s.LoadSize);
    v("LocalData", s.LocalData);
    v("SBBLength", s.SBBLength);
    v("CheckSum", s.CheckSum);
    v("Version", s.Version);
    v("CodeDate", s.CodeDate);
    v("IntfDate", s.IntfDate);
    v("Author", s.Author);
    v("Family", s.Family);
    v("Header", s.Header);
  }
};

struct SZLHeader {
  uint16_t LengthHeader = 0;
  uint16_t NumberOfDataRecord = 0;
};

struct S7SZL {
  SZLHeader Header;
  base::Bytes Data;
};

// The result of AGReadMulti: the request as sent and the answer as received, for diagnosis.
struct MultiReadResult {
  base::Bytes Request;
  base::Bytes Answer;
  base::Error Err;
};

using TimePoint = std::chrono::system_clock::time_point;

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Error AGReadAB(int64_t start, int64_t size, std::span<uint8_t> buffer) = 0;
  virtual base::Error AGReadCT(int64_t start, int64_t amount, std::span<uint8_t> buffer) = 0;
  virtual base::Error AGReadDB(int64_t dbNumber, int64_t start, int64_t size, std::span<uint8_t> buffer) = 0;
  virtual base::Error AGReadEB(int64_t start, int64_t size, std::span<uint8_t> buffer) = 0;
  virtual base::Error AGReadMB(int64_t start, int64_t size, std::span<uint8_t> buffer) = 0;
  virtual MultiReadResult AGReadMulti(std::span<S7DataItem> items, int64_t itemsCount) = 0;
  virtual base::Error AGReadTM(int64_t start, int64_t amount, std::span<uint8_t> buffer) = 0;
  virtual base::Error AGWriteAB(int64_t start, int64_t size, std::span<const uint8_t> buffer) = 0;
  virtual base::Error AGWriteCT(int64_t start, int64_t amount, std::span<const uint8_t> buffer) = 0;
  virtual base::Error AGWriteDB(int64_t dbNumber, int64_t start, int64_t size, std::span<const uint8_t> buffer) = 0;
  virtual base::Error AGWriteEB(int64_t start, int64_t size, std::span<const uint8_t> buffer) = 0;
  virtual base::Error AGWriteMB(int64_t start, int64_t size, std::span<const uint8_t> buffer) = 0;
  virtual base::Error AGWriteMulti(std::span<S7DataItem> items, int64_t itemsCount) = 0;
  virtual base::Error AGWriteTM(int64_t start, int64_t amount, std::span<const uint8_t> buffer) = 0;
  virtual base::Error ClearSessionPassword() = 0;
  virtual base::Error DBFill(int64_t dbNumber, int64_t fillChar) = 0;
  virtual base::Error DBGet(int64_t dbNumber, std::span<uint8_t> buffer, int64_t size) = 0;
  virtual base::Result<S7BlockInfo> GetAgBlockInfo(int64_t blockType, int64_t blockNum) = 0;
  virtual base::Result<S7CpInfo> GetCPInfo() = 0;
  virtual base::Result<S7CpuInfo> GetCPUInfo() = 0;
  virtual base::Result<S7OrderCode> GetOrderCode() = 0;
  virtual base::Result<S7Protection> GetProtection() = 0;
  // Sets the PLC clock to t (written in the process's local time zone).
  virtual base::Error PGClockRead(TimePoint t) = 0;
  // Reads the PLC clock (as UTC).
  virtual base::Result<TimePoint> PGClockWrite() = 0;
  virtual base::Result<S7BlocksList> PGListBlocks() = 0;
  virtual base::Error PLCColdStart() = 0;
  virtual base::Result<int64_t> PLCGetStatus() = 0;
  virtual base::Error PLCHotStart() = 0;
  virtual base::Error PLCStop() = 0;
  virtual base::Result<base::Any> Read(const std::string& variable) = 0;
  virtual base::Error SetSessionPassword(const std::string& password) = 0;
};

// The client over one handler. The driver may build it directly from a handler it holds.
class client final : public Client {
 public:
  client(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter)
      : packager(std::move(packager)), transporter(std::move(transporter)) {}

  base::Error AGReadAB(int64_t start, int64_t size, std::span<uint8_t> buffer) override;
  base::Error AGReadCT(int64_t start, int64_t amount, std::span<uint8_t> buffer) override;
  base::Error AGReadDB(int64_t dbNumber, int64_t start, int64_t size, std::span<uint8_t> buffer) override;
  base::Error AGReadEB(int64_t start, int64_t size, std::span<uint8_t> buffer) override;
  base::Error AGReadMB(int64_t start, int64_t size, std::span<uint8_t> buffer) override;
  MultiReadResult AGReadMulti(std::span<S7DataItem> items, int64_t itemsCount) override;
  base::Error AGReadTM(int64_t start, int64_t amount, std::span<uint8_t> buffer) override;
  base::Error AGWriteAB(int64_t start, int64_t size, std::span<const uint8_t> buffer) override;
  base::Error AGWriteCT(int64_t start, int64_t amount, std::span<const uint8_t> buffer) override;
  base::Error AGWriteDB(int64_t dbNumber, int64_t start, int64_t size, std::span<const uint8_t> buffer) override;
  base::Error AGWriteEB(int64_t start, int64_t size, std::span<const uint8_t> buffer) override;
  base::Error AGWriteMB(int64_t start, int64_t size, std::span<const uint8_t> buffer) override;
  base::Error AGWriteMulti(std::span<S7DataItem> items, int64_t itemsCount) override;
  base::Error AGWriteTM(int64_t start, int64_t amount, std::span<const uint8_t> buffer) override;
  base::Error ClearSessionPassword() override;
  base::Error DBFill(int64_t dbNumber, int64_t fillChar) override;
  base::Error DBGet(int64_t dbNumber, std::span<uint8_t> buffer, int64_t size) override;
  base::Result<S7BlockInfo> GetAgBlockInfo(int64_t blockType, int64_t blockNum) override;
  base::Result<S7CpInfo> GetCPInfo() override;
  base::Result<S7CpuInfo> GetCPUInfo() override;
  base::Result<S7OrderCode> GetOrderCode() override;
  base::Result<S7Protection> GetProtection() override;
  base::Error PGClockRead(TimePoint t) override;
  base::Result<TimePoint> PGClockWrite() override;
  base::Result<S7BlocksList> PGListBlocks() override;
  base::Error PLCColdStart() override;
  base::Result<int64_t> PLCGetStatus() override;
  base::Error PLCHotStart() override;
  base::Error PLCStop() override;
  base::Result<base::Any> Read(const std::string& variable) override;
  base::Error SetSessionPassword(const std::string& password) override;

  // The one request/answer step: an answer, possibly with the S7Error its header announces.
  using sendResult = SendResult;
  sendResult send(const ProtocolDataUnit& request);
  base::Error runAreaRead(const AreaReadPlan& plan, std::span<uint8_t> buffer);
  base::Error readArea(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                       std::span<uint8_t> buffer);
  base::Error writeArea(int64_t area, int64_t dbNumber, int64_t start, int64_t amount, int64_t wordLen,
                        std::span<const uint8_t> buffer);
  base::Result<S7SZL> readSzl(uint16_t id, uint16_t index);
  base::Result<std::vector<int64_t>> pgBlockList(int64_t blockType);
  // One multi-variable read of every item, as many as fit the PDU in both directions (AGReadMulti
  // keeps its limit of 20 items and its check of the whole telegram against the PDU).
  MultiReadResult readVariables(std::span<S7DataItem> items);
  // The PDU size requests are sized from.
  int64_t pduLength() const;

  std::shared_ptr<Packager> packager;
  std::shared_ptr<Transporter> transporter;

 private:
  base::Error plcControl(base::Result<base::Bytes> request, uint8_t function, int64_t alreadyCode,
                         int64_t refusedCode);
};

// A client over handler (both its packager and its transporter).
std::shared_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler);

// Answer texts used by the security functions.
base::Error verifySecurityResponse(const base::Bytes& answer);

}  // namespace s7
