#pragma once
// The ISO-on-TCP session rules that do no I/O, shared by every carrier of telegrams.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace s7 {

inline constexpr uint16_t kIsoTcpPort = 102;

// The address with the ISO-on-TCP port appended when it names none (no colon).
std::string WithIsoPort(const std::string& address);

struct IsoAddress {
  std::string host;  // a host name or an IP literal, without brackets; never empty
  uint16_t port = kIsoTcpPort;
};

// Where a connection to address dials: the address as WithIsoPort makes it, split at its last
// colon. The port is decimal, 1 to 65535, nothing else; an IPv6 literal is written in brackets
// with its port ([fe80::1]:102). An empty host is the local one. Anything else is refused with a
// text that names the address ("dial tcp 10.0.0.5:70000: invalid port ...").
base::Result<IsoAddress> SplitIsoAddress(std::string_view address);

}  // namespace s7
