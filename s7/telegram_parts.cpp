/*
 * Appends the single parts of a telegram, byte by byte in wire order, to the writer the caller
 * passes in. Where a length covers bytes written later by someone else, the function reserves the
 * field and returns it for the caller to fill; where the part is complete in itself, it fills its
 * own length before returning. The parts must therefore be called in the order they travel.
 * Stamping the reference differs, as it changes a telegram already built.
 */
#include "s7/telegram_parts.h"

#include <string_view>

namespace s7 {
namespace {

constexpr uint8_t kTpktVersion = 0x03;
constexpr uint8_t kLastDataUnit = 0x80;

constexpr uint8_t kVariableAddressItem = 0x12;
constexpr uint8_t kSyntaxAny = 0x10;

constexpr uint8_t kUserdataHead[] = {0x00, 0x01, 0x12};
constexpr uint8_t kUserdataRequest = 0x11;
constexpr uint8_t kUserdataFollowUp = 0x12;
constexpr uint8_t kUserdataOctets = 0x09;
constexpr uint8_t kReturnOk = 0xFF;
constexpr uint8_t kReturnNoData = 0x0A;

constexpr uint8_t kProgramCall = 0xFD;
constexpr std::string_view kProgramService = "P_PROGRAM";

constexpr uint8_t kCotpConnectionRequest = 0xE0;
constexpr uint16_t kSourceReference = 0x0001;
constexpr uint8_t kTpduSizeParameter = 0xC0;
constexpr uint8_t kCallingTsapParameter = 0xC1;
constexpr uint8_t kCalledTsapParameter = 0xC2;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One length byte and the nine characters without a terminating zero, 10 bytes in all; the start
// and stop sizes count on this.
void programService(TelegramWriter& w) {
  w.U8(static_cast<uint8_t>(kProgramService.size()));
  w.Bytes(bytesOf(kProgramService));
}

// The user-data parameters of a request of this kind, up to its sequence number; the caller writes
// what follows and then fills the returned length.
TelegramWriter::Field userdataParamsHead(TelegramWriter& w, uint8_t kind, UserdataFunction f, uint8_t sequence) {
  w.Bytes(kUserdataHead);
  const auto length = w.Reserve(1);
  w.U8(kind);
  w.U8(f.group);
  w.U8(f.subfunction);
  w.U8(sequence);
  return length;
}

}  // namespace

TelegramWriter::Field Tpkt(TelegramWriter& w) {
  w.U8(kTpktVersion);
  w.U8(0x00);
  return w.Reserve(2);
}

void CotpData(TelegramWriter& w) {
  w.U8(static_cast<uint8_t>(kCotpDataHeaderSize - 1));  // the length counts the bytes after itself
  w.U8(kCotpData);
  w.U8(kLastDataUnit);
}

S7Lengths S7Header(TelegramWriter& w, uint8_t messageType, uint16_t reference) {
  w.U8(kS7ProtocolId);
  w.U8(messageType);
  w.U16(0x0000);
  w.U16(reference);
  const auto parameters = w.Reserve(2);
  // Parameters are reserved before data because that is their order on the wire.
  return {parameters, w.Reserve(2)};
}

void ItemAddressPart(TelegramWriter& w, const ItemAddress& a) {
  w.U8(kVariableAddressItem);
  w.U8(static_cast<uint8_t>(kItemAddressSize - 2));  // the bytes after this one
  w.U8(kSyntaxAny);
  w.U8(a.transportSize);
  w.U16(a.count);
  w.U16(a.dbNumber);
  w.U8(a.area);
  // Only 24 bits travel. For a byte-based size, byte 10 bit 3 is address 10 * 8 + 3 = 83.
  w.U24(a.address);
}

void WriteDataHead(TelegramWriter& w, uint8_t transportSize, uint16_t length) {
  w.U8(0x00);
  w.U8(transportSize);
  w.U16(length);
}

void UserdataParams(TelegramWriter& w, UserdataFunction f, uint8_t sequence) {
  const auto length = userdataParamsHead(w, kUserdataRequest, f, sequence);
  // Starts after the one-byte length itself, leaving kind, group, subfunction and sequence: 4.
  w.FillWithSizeSince(length, length.at + 1);
}

void UserdataFollowUpParams(TelegramWriter& w, UserdataFunction f, uint8_t sequence) {
  const auto length = userdataParamsHead(w, kUserdataFollowUp, f, sequence);
  w.U8(0x00);     // data unit reference
  w.U8(0x00);     // last data unit
  w.U16(0x0000);  // error code
  // The four bytes above are counted too, so the length is 8 here and the whole part 12.
  w.FillWithSizeSince(length, length.at + 1);
}

TelegramWriter::Field UserdataDataHead(TelegramWriter& w) {
  w.U8(kReturnOk);
  w.U8(kUserdataOctets);
  return w.Reserve(2);
}

void UserdataNoData(TelegramWriter& w) {
  w.U8(kReturnNoData);
  w.U8(0x00);
  w.U16(0x0000);
}

void StartParams(TelegramWriter& w, std::span<const uint8_t> argument) {
  w.U8(kFunctionStart);
  w.Zeros(6);
  w.U8(kProgramCall);
  // Written even for an empty argument, as 0; the cold start's two characters give 2.
  w.U16(static_cast<uint16_t>(argument.size()));
  w.Bytes(argument);
  programService(w);
}

void StopParams(TelegramWriter& w) {
  w.U8(kFunctionStop);
  w.Zeros(5);
  programService(w);
}

void SetupParams(TelegramWriter& w, uint16_t pduLength, uint16_t jobs) {
  w.U8(kFunctionSetupCommunication);
  w.U8(0x00);
  w.U16(jobs);  // jobs in flight, calling
  w.U16(jobs);  // jobs in flight, called
  w.U16(pduLength);
}

void CotpConnectionRequest(TelegramWriter& w, uint8_t tpduSizeCode, uint16_t localTsap, uint16_t remoteTsap) {
  const auto length = w.Reserve(1);
  w.U8(kCotpConnectionRequest);
  w.U16(0x0000);  // destination reference: not known yet
  w.U16(kSourceReference);
  w.U8(0x00);  // class 0
  w.U8(kTpduSizeParameter);
  // Each parameter is a code, the size of its value, then the value: one byte here, two for each
  // TSAP.
  w.U8(1);
  w.U8(tpduSizeCode);
  w.U8(kCallingTsapParameter);
  w.U8(2);
  w.U16(localTsap);
  w.U8(kCalledTsapParameter);
  w.U8(2);
  w.U16(remoteTsap);
  // The length leaves itself out, so it is 17 of the part's 18 bytes.
  w.FillWithSizeSince(length, length.at + 1);
}

void StampPduReference(base::Bytes& telegram, uint16_t reference) {
  // Too short a telegram is left as it is. Only the size is checked, so the caller must pass a
  // data telegram.
  if (telegram.size() < kPduReferenceOffset + 2) return;
  // High byte first, as on the wire: 0x1234 is stored as 12 34. Overwriting in place leaves the
  // lengths valid.
  telegram[kPduReferenceOffset] = static_cast<uint8_t>(reference >> 8);
  telegram[kPduReferenceOffset + 1] = static_cast<uint8_t>(reference);
}

}  // namespace s7
