/*
 * Turns numeric codes into error texts by searching three constant tables. An item's return code
 * goes through ItemError and CPUError to a client code, which ErrorText or ClientError then puts
 * into words. S7Error takes a second path: it looks up the header's class and code in a message
 * table of its own, so one code can read differently by path. 0xD209 becomes "CPU : Item not
 * available" by the first and "block doesn’t exist" by the second. The lookups change no shared
 * state.
 */
#include "s7/errors.h"

#include "base/sprintf.h"

namespace s7 {
namespace {

// A row of kClientTexts or kS7Messages. The code is signed because the client table holds -5. Both
// tables are searched from the top, so rows need no sorting, but a code entered twice would only
// ever show its first text.
struct CodeText {
  int64_t code;
  const char* text;
};
// A row of kCpuCodes. Each client value used there also has a row in kClientTexts; a new mapping
// needs one too, or ErrorText reports its code as unknown.
struct CodeMap {
  uint64_t s7;
  int64_t client;
};

// Client error code -> text.
constexpr CodeText kClientTexts[] = {
    {0, "OK"},
    {1, "SYS : Error creating the Socket"},
    {2, "TCP : Connection Timeout"},
    {3, "TCP : Connection Error"},
    {4, "TCP : Data receive Timeout"},
    {6, "TCP : Data send Timeout"},
    {7, "TCP : Error sending Data"},
    {8, "TCP : Connection reset by the Peer"},
    {9, "CLI : Client not connected"},
    {-5, "TCP : Error receiving Data"},
    {10065, "TCP : Unreachable host"},
    {0x10000, "ISO : Connection Error"},
    {0x30000, "ISO : Invalid PDU received"},
    {0x40000, "ISO : Invalid Buffer passed to Send/Receive"},
    {0x100000, "CLI : Error in PDU negotiation"},
    {0x200000, "CLI : invalid param(s) supplied"},
    {0x300000, "CLI : Job pending"},
    {0x400000, "CLI : too may items (>20) in multi read/write"},
    {0x500000, "CLI : invalid WordLength"},
    {0x600000, "CLI : Partial data written"},
    {0x700000, "CPU : total data exceeds the PDU size"},
    {0x800000, "CLI : invalid CPU answer"},
    {0x900000, "CPU : Address out of range"},
    {0xA00000, "CPU : Invalid Transport size"},
    {0xB00000, "CPU : Data size mismatch"},
    {0xC00000, "CPU : Item not available"},
    {0xD00000, "CPU : Invalid value supplied"},
    {0xE00000, "CPU : Cannot start PLC"},
    {0xF00000, "CPU : PLC already RUN"},
    {0x1000000, "CPU : Cannot stop PLC"},
    {0x1100000, "CPU : Cannot copy RAM to ROM"},
    {0x1200000, "CPU : Cannot compress"},
    {0x1300000, "CPU : PLC already STOP"},
    {0x1400000, "CPU : Function not available"},
    {0x1500000, "CPU : Upload sequence failed"},
    {0x1600000, "CLI : Invalid data size received"},
    {0x1700000, "CLI : Invalid block type"},
    {0x1800000, "CLI : Invalid block number"},
    {0x1900000, "CLI : Invalid block size"},
    {0x1D00000, "CPU : Function not authorized for current protection level"},
    {0x1E00000, "CPU : Invalid password"},
    {0x1F00000, "CPU : No password to set or clear"},
    {0x2000000, "CLI : Job Timeout"},
    {0x2100000, "CLI : Partial data read"},
    {0x2200000, "CLI : The buffer supplied is too small to accomplish the operation"},
    {0x2300000, "CLI : function refused by CPU (Unknown error)"},
    {0x2400000, "CLI : Cannot perform (destroying)"},
    {0x2500000, "CLI : Invalid Param Number"},
    {0x2600000, "CLI : Cannot change this param now"},
    {0x2700000, "CLI : Function not implemented"},
};
// S7 return code or class*256+code -> client code.
constexpr CodeMap kCpuCodes[] = {
    {0x0000, 0},
    {0x0005, 0x900000},
    {0x0006, 0xA00000},
    {0x0007, 0xB00000},
    {0x000A, 0},
    {0x8104, 0x1400000},
    {0x8500, 0x700000},
    {0xD209, 0xC00000},
    {0xD241, 0x1D00000},
    {0xD602, 0x1E00000},
    {0xD604, 0x1F00000},
    {0xD605, 0},
    {0xDC01, 0xD00000},
};
// S7 error class*256+code -> message.
constexpr CodeText kS7Messages[] = {
    {0x0001, "No data from I/O module"},
    {0x0003, "object access not allowed: occurs when access to timer and counter data type is set to signed integer and not BCD"},
    {0x0004, "Not context"},
    {0x0005, "the desired address is beyond limit for this PLC"},
    {0x0006, "the CPU does not support reading a bit block of length<>1"},
    {0x0007, "Write data size error"},
    {0x000A, "the desired item is not available in the PLC"},
    {0x0101, "communication link not available"},
    {0x010A, "negative acknowledge / time out error"},
    {0x010C, "data does not exist or is locked"},
    {0x0200, "unknown error"},
    {0x0201, "wrong interface specified"},
    {0x0202, "too many interfaces"},
    {0x0203, "interface already initialized"},
    {0x0204, "interface already initialized with another connection"},
    {0x0205, "interface not initialized; this may be due to an invalid MPI address (local or remote ID) or the PLC is not communicating on the MPI network"},
    {0x0206, "can’t set handle"},
    {0x0207, "data segment isn’t locked"},
    {0x0209, "data field incorrect"},
    {0x0302, "block size is too small"},
    {0x0303, "block boundary exceeded"},
    {0x0313, "wrong MPI baud rate selected"},
    {0x0314, "highest MPI address is wrong"},
    {0x0315, "address already exists"},
    {0x031A, "not connected to MPI network"},
    {0x031B, "-"},
    {0x0320, "hardware error"},
    {0x0381, "hardware error"},
    {0x4001, "communication link unknown"},
    {0x4002, "communication link not available"},
    {0x4003, "MPI communication in progress"},
    {0x4004, "MPI connection down; this may be due to an invalid MPI address (local or remote ID) or the PLC is not communicating on the MPI network"},
    {0x8000, "interface Is busy"},
    {0x8001, "not permitted in this mode"},
    {0x8101, "hardware error"},
    {0x8103, "access to object not permitted"},
    {0x8104, "Not context"},
    {0x8105, "address invalid. This may be due to a memory address that is not valid for the PLC"},
    {0x8106, "data type not supported"},
    {0x8107, "data type not consistent"},
    {0x810A, "object doesn’t exist. This may be due to a data block that doesn’t exist in the PLC"},
    {0x8301, "not enough memory on CPU"},
    {0x8402, "maybe CPU already in RUN or already in STOP"},
    {0x8404, "serious error"},
    {0x8500, "wrong PDU (response data) size"},
    {0x8702, "Not address"},
    {0xD002, "Step7: variant of command is illegal."},
    {0xD004, "Step7: status for this command is illegal."},
    {0xD0A1, "Step7: function is not allowed in the current protection level."},
    {0xD201, "syntax error: block name"},
    {0xD202, "syntax error: function parameter"},
    {0xD203, "syntax error: block type"},
    {0xD204, "no linked data block in CPU"},
    {0xD205, "object already exists"},
    {0xD206, "object already exists"},
    {0xD207, "data block in EPROM"},
    {0xD209, "block doesn’t exist"},
    {0xD20E, "no block available"},
    {0xD210, "block number too large"},
    {0xD240, "coordination rules were violated"},
    {0xD241, "protection level too low"},
    {0xD242, "protection violation while processing F-blocks; F-blocks can only be processed after password input"},
    {0xD401, "invalid SSL ID"},
    {0xD402, "invalid SSL index"},
    {0xD406, "information doesn’t exist"},
    {0xD409, "diagnosis: DP Error"},
    {0xD802, "this job does not exist"},
    {0xDC01, "maybe invalid BCD code or Invalid time format"},
    {0xEF01, "wrong ID2, cyclic job handle"},
    {0xFFCF, "API function called with an invalid parameter"},
    {0xFFFF, "timeout, check RS232 interface"},
};

}  // namespace

// Returns the text of the first row with this code. errNone has a row as well and gives "OK", so a
// caller must tell success from failure by the code before it builds an error from the text.
std::string ErrorText(int64_t code) {
  for (const auto& e : kClientTexts) {
    if (e.code == code) return e.text;
  }
  // Code 5 has no row, for example, and gives "CLI : Unknown error (5)".
  return base::Sprintf("CLI : Unknown error (%d)", code);
}

// Call it only for an item already known to be refused: 0xFF has no row in kCpuCodes and would
// come back as errCliFunctionRefused. Return code 0x05 maps straight to 0x900000, address out of
// range.
int64_t ItemError(uint8_t returnCode) {
  const int64_t code = CPUError(returnCode);
  return code == errNone ? CPUError(0xD209) : code;
}

// One table serves two kinds of code. Item return codes fit in a byte, while header codes carry
// their class in the high byte: class 0x85 with code 0x00 is looked up as 0x8500 and gives
// errCliSizeOverPDU. Some codes besides 0 map to errNone, 0xD605 among them, so a result of 0 does
// not prove that the PLC sent 0.
int64_t CPUError(uint64_t code) {
  for (const auto& e : kCpuCodes) {
    if (e.s7 == code) return e.client;
  }
  // A code without a row still counts as a failure; returning 0 here would let an unfamiliar
  // refusal pass as success.
  return errCliFunctionRefused;
}

// Keeps only the text, so whoever receives the error can no longer read the number from it, except
// where ErrorText prints an unknown code.
base::Error ClientError(int64_t code) { return base::Error(ErrorText(code)); }

// Only words the error; the caller does the comparison. The lower bound is fixed at 0 in the text,
// so a negative value reads well too: -1 with max 65535 ends in "-1 out of range 0-65535".
base::Error OutOfRange(const std::string& field, int64_t value, int64_t max) {
  return base::Error(base::Sprintf("%s %d out of range 0-%d", field, value, max));
}

// The one error built here with an explicit kind, kProtocol, which sets it apart without a look at
// its text. Both references print in decimal, so 0x0401 appears as 1025.
base::Error PduReferenceMismatch(uint16_t answer, uint16_t request) {
  return base::Error(base::Sprintf("s7: answer carries PDU reference %d, its request %d", answer, request),
                     base::ErrorKind::kProtocol);
}

// Meant for a header that reports an error: class 0 with code 0 has no row and would read "UNKNOWN
// ERROR: 0" instead of success.
std::string S7Error::Error() const {
  // High 0xD2 and Low 0x09 give 210 * 256 + 9 = 53769, the row 0xD209.
  const int64_t code = int64_t{High} * 256 + Low;
  for (const auto& e : kS7Messages) {
    if (e.code == code) return base::Sprintf("S7: exception (%s)'", e.text);
  }
  // The combined number is printed in decimal: class 0x12 with code 0x34 shows as 4660.
  return base::Sprintf("S7: exception (%s)'", base::Sprintf("UNKNOWN ERROR: %d", code));
}

}  // namespace s7
