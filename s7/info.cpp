// PLC information (system status lists), blocks, CPU control, clock and session password.
//
// All but the three CPU-control jobs are S7 user-data telegrams. In their answers the parameter
// part is 12 bytes long, so: 24 sequence number, 26 last-data-unit flag (00 = last), 27-28 error
// code, 29 return code, 30 transport size, 31-32 data length, 33... data.

#include <cstdio>

#include "s7/byte_reader.h"
#include "s7/client.h"
#include "s7/cpu_state.h"
#include "s7/requests.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

constexpr std::size_t kUdSequence = 24;
constexpr std::size_t kUdLastUnit = 26;
constexpr std::size_t kUdErrorCode = 27;
constexpr std::size_t kUdReturnCode = 29;
constexpr std::size_t kUdDataLength = 31;
constexpr std::size_t kUdData = 33;
constexpr std::size_t kSzlFirstRecords = 41;   // after SZL id, index, record length and count
constexpr std::size_t kSzlNextRecords = 37;
constexpr std::size_t kSzlRecordHeader = 8;
constexpr std::size_t kUdMinAnswer = 33;       // shorter answers are refused
constexpr std::size_t kShortUdAnswer = 31;     // clock, status and security answers
constexpr uint8_t kReturnOk = 0xFF;
// A PLC that keeps announcing more data units must not keep the client busy forever.
constexpr std::size_t kMaxDataUnits = 256;

// SZL 0x0011, module identification: 28-byte records of an index, the 20-character order number,
// the module type and two version words. Record 1 is the module's order number; record 7 is the
// firmware, whose version words read 'V' V1 and V2 V3.
constexpr uint16_t kSzlModuleId = 0x0011;
constexpr std::size_t kModuleIdRecordSize = 28;
constexpr uint16_t kOrderNumberRecord = 1;
constexpr uint16_t kFirmwareRecord = 7;
constexpr std::size_t kOrderNumberAt = 2, kOrderNumberSize = 20;
constexpr std::size_t kFirmwareVersionAt = 25;

// SZL 0x0131 index 1, communication capabilities: index, maximum PDU, connections (16-bit), then
// the MPI and communication-bus rates (32-bit, bit/s).
constexpr uint16_t kSzlCommCapabilities = 0x0131;
constexpr uint16_t kCommGeneralIndex = 1;

constexpr int64_t kBlockTypes[] = {blockOB, blockDB, blockSDB, blockFC, blockSFC, blockFB, blockSFB};

base::Error invalidPdu() { return ClientError(errIsoInvalidPDU); }

// ASCII white space at both ends removed.
std::string trimmed(std::span<const uint8_t> b) {
  auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t from = 0, to = b.size();
  while (from < to && space(b[from])) ++from;
  while (to > from && space(b[to - 1])) --to;
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The checks every SZL answer and every follow-up data unit passes.
base::Error checkUnitAnswer(const ByteReader& in) {
  if (in.size() < kUdMinAnswer) return invalidPdu();
  if (*in.U16BE(kUdErrorCode) != 0 && *in.U8(kUdReturnCode) != kReturnOk) return ClientError(errCliInvalidPlcAnswer);
  return {};
}

// Asks for the data units after `last` until the one flagged last, each with a follow-up of the
// job it continues (its reference and function). Every answer is checked before `append` takes it.
template <class Append>
base::Error followUps(client& c, uint16_t reference, UserdataFunction f, base::Bytes last, Append append) {
  for (std::size_t units = 1; *ByteReader(last).U8(kUdLastUnit) != 0; ++units) {
    if (units >= kMaxDataUnits) return ClientError(errCliInvalidDataSizeRecvd);
    auto next = FollowUpRequest(reference, f, *ByteReader(last).U8(kUdSequence));
    if (!next.ok()) return next.error();
    auto r = c.send(ProtocolDataUnit{std::move(*next)});
    if (r.err) return r.err;
    const ByteReader in(r.answer.Data);
    if (auto err = checkUnitAnswer(in)) return err;
    if (auto err = append(in)) return err;
    last = std::move(r.answer.Data);
  }
  return {};
}

}  // namespace

base::Result<S7SZL> client::readSzl(uint16_t id, uint16_t index) {
  auto first = SzlRequest(id, index);
  if (!first.ok()) return first.error();
  auto r = send(ProtocolDataUnit{std::move(*first)});
  if (r.err) return r.err;
  ByteReader in(r.answer.Data);
  if (auto err = checkUnitAnswer(in)) return err;

  S7SZL szl;
  const uint16_t dataLength = *in.U16BE(kUdDataLength);
  if (dataLength < kSzlRecordHeader) return invalidPdu();
  const auto records = in.Bytes(kSzlFirstRecords, dataLength - kSzlRecordHeader);
  const auto recordLength = in.U16BE(37);
  const auto recordCount = in.U16BE(39);
  if (!records || !recordLength || !recordCount) return invalidPdu();
  szl.Header.LengthHeader = static_cast<uint16_t>(*recordLength * 2);
  szl.Header.NumberOfDataRecord = *recordCount;
  szl.Data.assign(records->begin(), records->end());

  auto append = [&szl](const ByteReader& more) -> base::Error {
    const auto part = more.Bytes(kSzlNextRecords, *more.U16BE(kUdDataLength));
    if (!part) return invalidPdu();
    szl.Data.insert(szl.Data.end(), part->begin(), part->end());
    szl.Header.LengthHeader = static_cast<uint16_t>(szl.Header.LengthHeader * 2);
    return {};
  };
  if (auto err = followUps(*this, kSzlRequestReference, kReadSzl, std::move(r.answer.Data), append)) return err;
  return szl;
}

base::Result<S7CpuInfo> client::GetCPUInfo() {
  auto szl = readSzl(0x001C, 0);
  if (!szl.ok()) return szl.error();
  const ByteReader d(szl->Data);
  if (!d.Has(0, 204)) return invalidPdu();
  S7CpuInfo info;
  info.ASName = trimmed(*d.Bytes(2, 24));
  info.ModuleName = trimmed(*d.Bytes(36, 24));
  info.Copyright = trimmed(*d.Bytes(104, 26));
  info.SerialNumber = trimmed(*d.Bytes(138, 24));
  info.ModuleTypeName = trimmed(*d.Bytes(172, 32));
  return info;
}

base::Result<S7CpInfo> client::GetCPInfo() {
  auto szl = readSzl(kSzlCommCapabilities, kCommGeneralIndex);
  if (!szl.ok()) return szl.error();
  const ByteReader d(szl->Data);
  if (!d.Has(0, 14)) return invalidPdu();
  S7CpInfo info;
  info.MaxPduLength = *d.U16BE(2);
  info.MaxConnections = *d.U16BE(4);
  info.MaxMpiRate = *d.U32BE(6);
  info.MaxBusRate = *d.U32BE(10);
  return info;
}

// The order number from record 1 of the module identification (not trimmed: it is a fixed-width
// field), the firmware version from record 7. A CPU without record 7 reports version 0.0.0.
base::Result<S7OrderCode> client::GetOrderCode() {
  auto szl = readSzl(kSzlModuleId, 0);
  if (!szl.ok()) return szl.error();
  const ByteReader d(szl->Data);
  S7OrderCode code;
  bool named = false;
  for (std::size_t at = 0; d.Has(at, kModuleIdRecordSize); at += kModuleIdRecordSize) {
    const uint16_t index = *d.U16BE(at);
    if (index == kOrderNumberRecord) {
      code.Code = text(*d.Bytes(at + kOrderNumberAt, kOrderNumberSize));
      named = true;
    } else if (index == kFirmwareRecord) {
      code.V1 = *d.U8(at + kFirmwareVersionAt);
      code.V2 = *d.U8(at + kFirmwareVersionAt + 1);
      code.V3 = *d.U8(at + kFirmwareVersionAt + 2);
    }
  }
  if (!named) return invalidPdu();
  return code;
}

base::Result<S7Protection> client::GetProtection() {
  auto szl = readSzl(0x0232, 4);
  if (!szl.ok()) return szl.error();
  const ByteReader d(szl->Data);
  if (!d.Has(0, 12)) return invalidPdu();
  S7Protection p;
  p.schSchal = *d.U16BE(2);
  p.schPar = *d.U16BE(4);
  p.schRel = *d.U16BE(6);
  p.bartSch = *d.U16BE(8);
  p.anlSch = *d.U16BE(10);
  return p;
}

base::Result<std::vector<int64_t>> client::pgBlockList(int64_t blockType) {
  std::vector<int64_t> list;
  if (std::find(std::begin(kBlockTypes), std::end(kBlockTypes), blockType) == std::end(kBlockTypes)) return list;
  auto request = BlockListRequest(static_cast<uint8_t>(blockType));
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  if (r.answer.Data.size() < kUdData) return invalidPdu();
  // A long list comes in several data units; entries may only be whole across all of them.
  base::Bytes entries(r.answer.Data.begin() + kUdData, r.answer.Data.end());
  auto append = [&entries](const ByteReader& more) -> base::Error {
    const auto part = more.Bytes(kUdData, more.size() - kUdData);
    entries.insert(entries.end(), part->begin(), part->end());
    return {};
  };
  if (auto err = followUps(*this, kBlockRequestReference, kListBlocksOfType, std::move(r.answer.Data), append)) {
    return err;
  }
  // Entries of 4 bytes: block number, then two bytes we do not use; a partial tail is ignored.
  const ByteReader in(entries);
  for (std::size_t pos = 0; in.Has(pos, 4); pos += 4) list.push_back(*in.U16BE(pos));
  return list;
}

base::Result<S7BlocksList> client::PGListBlocks() {
  S7BlocksList blocks;
  base::Error last;
  auto fill = [&](int64_t type, std::vector<int64_t>& into) {
    auto list = pgBlockList(type);
    if (list.ok()) into = std::move(*list);
    else into.clear();
    last = list.ok() ? base::Error() : list.error();
  };
  fill(blockOB, blocks.OBList);
  // Required output: the DB list, still empty at this point ("[]"), on standard output without a
  // line end.
  std::fputs(base::Sprintf("%v", blocks.DBList).c_str(), stdout);
  std::fflush(stdout);
  fill(blockDB, blocks.DBList);
  fill(blockFC, blocks.FCList);
  fill(blockOB, blocks.OBList);
  fill(blockFB, blocks.FBList);
  fill(blockSDB, blocks.SDBList);
  fill(blockSFB, blocks.SFBList);
  fill(blockSFC, blocks.SFCList);
  if (last) return last;  // only the last list's failure is reported
  return blocks;
}

base::Result<S7BlockInfo> client::GetAgBlockInfo(int64_t blockType, int64_t blockNum) {
  auto request = BlockInfoRequest(static_cast<uint8_t>(blockType), static_cast<uint64_t>(blockNum));
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (in.size() < kUdMinAnswer) return invalidPdu();
  if (const uint16_t code = *in.U16BE(kUdErrorCode); code != 0) return ClientError(CPUError(code));
  if (!in.Has(0, 103)) return invalidPdu();
  S7BlockInfo info;
  info.BlkFlags = *in.U8(42);
  info.BlkLang = *in.U8(43);
  info.BlkType = *in.U8(44);
  info.BlkNumber = *in.U16BE(45);
  info.LoadSize = *in.U32BE(47);
  info.CodeDate = siemensTimestamp(*in.U16BE(59));
  info.IntfDate = siemensTimestamp(*in.U16BE(65));
  info.SBBLength = *in.U16BE(67);
  info.LocalData = *in.U16BE(71);
  info.MC7Size = *in.U16BE(73);
  info.Author = text(*in.Bytes(75, 8));
  info.Family = text(*in.Bytes(83, 8));
  info.Header = text(*in.Bytes(91, 8));
  info.Version = *in.U8(99);
  info.CheckSum = *in.U16BE(101);
  return info;
}

base::Error client::DBGet(int64_t dbNumber, std::span<uint8_t> buffer, int64_t /*size*/) {
  auto info = GetAgBlockInfo(blockDB, dbNumber);
  if (!info.ok()) return info.error();
  if (static_cast<int64_t>(buffer.size()) < info->MC7Size) return ClientError(errCliBufferTooSmall);
  return AGReadDB(dbNumber, 0, info->MC7Size, buffer);
}

base::Error client::DBFill(int64_t dbNumber, int64_t fillChar) {
  auto info = GetAgBlockInfo(blockDB, dbNumber);
  if (!info.ok()) return info.error();
  const base::Bytes data(static_cast<std::size_t>(info->MC7Size), static_cast<uint8_t>(fillChar));
  return AGWriteDB(dbNumber, 0, info->MC7Size, data);
}

// Start and stop: the acknowledgement echoes the function at 19; a 2 at 20 says the CPU already
// is in the asked-for state. Anything else that echoes the function with error class and code 0
// is success.
base::Error client::plcControl(base::Result<base::Bytes> request, uint8_t function, int64_t alreadyCode,
                               int64_t refusedCode) {
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (in.size() <= 18) return invalidPdu();
  const auto echoed = in.U8(19);
  if (!echoed) return invalidPdu();
  if (*echoed != function) return ClientError(refusedCode);
  const auto state = in.U8(20);
  if (!state) return invalidPdu();
  if (*state == 2) return ClientError(alreadyCode);
  if (*in.U16BE(kAckErrorClass) != 0) return ClientError(refusedCode);
  return {};
}

base::Error client::PLCHotStart() {
  return plcControl(HotStartRequest(), kFunctionStart, errCliAlreadyRun, errCliCannotStartPLC);
}
base::Error client::PLCColdStart() {
  return plcControl(ColdStartRequest(), kFunctionStart, errCliAlreadyRun, errCliCannotStartPLC);
}
base::Error client::PLCStop() { return plcControl(StopRequest(), kFunctionStop, errCliAlreadyStop, errCliCannotStopPLC); }

base::Result<uint8_t> CpuStatusByte(const base::Bytes& answer) {
  const ByteReader in(answer);
  if (in.size() < kShortUdAnswer) return invalidPdu();
  if (const uint16_t code = *in.U16BE(kUdErrorCode); code != 0) return ClientError(CPUError(code));
  const auto status = in.U8(44);  // fourth byte of the first SZL record
  if (!status) return invalidPdu();
  return *status;
}

base::Result<int64_t> client::PLCGetStatus() {
  auto request = StatusRequest();
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  auto status = CpuStatusByte(r.answer.Data);
  if (!status.ok()) return status.error();
  switch (*status) {
    case 0:
    case 4:
    case 8:
      return int64_t{*status};
    default:
      return int64_t{4};
  }
}

base::Result<TimePoint> client::PGClockWrite() {
  auto request = ReadClockRequest();
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (in.size() < kShortUdAnswer) return invalidPdu();
  if (*in.U16BE(kUdErrorCode) != 0 || *in.U8(kUdReturnCode) != kReturnOk) return ClientError(errCliInvalidPlcAnswer);
  if (!in.Has(35, 8)) return invalidPdu();
  return Helper{}.GetDateTimeAt(r.answer.Data, 35);
}

base::Error client::PGClockRead(TimePoint t) {
  auto request = SetClockRequest(t);
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  const ByteReader in(r.answer.Data);
  if (in.size() < kShortUdAnswer) return invalidPdu();
  if (*in.U16BE(kUdErrorCode) != 0) return ClientError(errCliInvalidPlcAnswer);
  return {};
}

base::Error verifySecurityResponse(const base::Bytes& answer) {
  const ByteReader in(answer);
  if (in.size() < kShortUdAnswer) return invalidPdu();
  const uint16_t code = *in.U16BE(kUdErrorCode);
  if (code == 0) return {};
  return ClientError(CPUError(code));
}

base::Error client::SetSessionPassword(const std::string& password) {
  // Eight bytes, blank-filled; each encoded byte from the third on also folds in the encoded byte
  // two places before it. The password never travels in clear.
  uint8_t pwd[8];
  for (std::size_t k = 0; k < 8; ++k) pwd[k] = k < password.size() ? static_cast<uint8_t>(password[k]) : 0x20;
  pwd[0] ^= 0x55;
  pwd[1] ^= 0x55;
  for (std::size_t k = 2; k < 8; ++k) pwd[k] = static_cast<uint8_t>(pwd[k] ^ 0x55 ^ pwd[k - 2]);
  auto request = SetPasswordRequest(pwd);
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  return verifySecurityResponse(r.answer.Data);
}

base::Error client::ClearSessionPassword() {
  auto request = ClearPasswordRequest();
  if (!request.ok()) return request.error();
  auto r = send(ProtocolDataUnit{std::move(*request)});
  if (r.err) return r.err;
  return verifySecurityResponse(r.answer.Data);
}

}  // namespace s7
