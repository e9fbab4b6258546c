#pragma once
// The client's error vocabulary. Operations return base::Error values whose text other modules
// compare literally ("OK", "s7: response data is empty", "conn为Nil"), so every text lives here once.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace s7 {

// Client error codes (the ErrorText table). Operations never return the code, only its text.
inline constexpr int64_t errNone = 0;
inline constexpr int64_t errIsoInvalidPDU = 0x30000;
inline constexpr int64_t errIsoInvalidBuffer = 0x40000;
inline constexpr int64_t errCliNegotiatingPDU = 0x100000;
inline constexpr int64_t errCliInvalidParams = 0x200000;
inline constexpr int64_t errCliTooManyItems = 0x400000;
inline constexpr int64_t errCliSizeOverPDU = 0x700000;
inline constexpr int64_t errCliInvalidPlcAnswer = 0x800000;
inline constexpr int64_t errCliCannotStartPLC = 0xE00000;
inline constexpr int64_t errCliAlreadyRun = 0xF00000;
inline constexpr int64_t errCliCannotStopPLC = 0x1000000;
inline constexpr int64_t errCliAlreadyStop = 0x1300000;
inline constexpr int64_t errCliInvalidDataSizeRecvd = 0x1600000;
inline constexpr int64_t errCliBufferTooSmall = 0x2200000;
inline constexpr int64_t errCliFunctionRefused = 0x2300000;

// Texts of this client that are not in the code table.
inline constexpr const char* kResponseDataEmpty = "s7: response data is empty";
inline constexpr const char* kConnNil = "conn为Nil";
inline constexpr const char* kInvalidPdu = "s7: invalid pdu";
inline constexpr const char* kErrIsoConnect = "errIsoConnect";
inline constexpr const char* kReqAmountMismatch = "reqAmount!=resAmount";
// A request that did not fit the size its builder reserved, or a length beyond its field: a fault
// of this client, refused before anything is sent.
inline constexpr const char* kRequestOverrun = "s7: request telegram overruns its reserved size";
inline constexpr const char* kReadEmptyVariable = "input variable is empty, variable should be S7 syntax";
inline constexpr const char* kReadDbEmpty = "Db Area read variable should not be empty";
inline constexpr const char* kReadDbBitInvalid = "Db read bit is invalid";
inline constexpr const char* kReadDbType = "error when parsing dbtype";
inline constexpr const char* kReadArea = "error when parsing db area";

// A value the telegrams cannot carry, named by its field: "DB number 65537 out of range 0-65535".
base::Error OutOfRange(const std::string& field, int64_t value, int64_t max);

// An answer that belongs to another request than the one just sent.
base::Error PduReferenceMismatch(uint16_t answer, uint16_t request);

// ErrorText maps a client error code to its text; unknown codes give "CLI : Unknown error (N)".
std::string ErrorText(int64_t code);

// CPUError maps an item return code or an answer's error class × 256 + error code to a client code.
int64_t CPUError(uint64_t code);

// The error value of a client code's text.
base::Error ClientError(int64_t code);

// The client code of an item the PLC refused (return code other than 0xFF). Codes that map to 0
// (0x00, 0x0A: the object does not exist) would read "OK" and pass as success, so a missing data
// block would be read as zeros and written to without a word; they count as "item not available".
int64_t ItemError(uint8_t returnCode);

// An S7 error class and code taken from an answer's header.
struct S7Error {
  uint8_t High = 0;  // error class
  uint8_t Low = 0;   // error code
  std::string Error() const;
};

}  // namespace s7
