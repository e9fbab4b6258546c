#include "s7/iso_session.h"

#include <charconv>

namespace s7 {

std::string WithIsoPort(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kIsoTcpPort) : address;
}

base::Result<IsoAddress> SplitIsoAddress(std::string_view written) {
  const std::string address = WithIsoPort(std::string(written));
  const auto refused = [&](const std::string& why) {
    return base::Error("dial tcp " + address + ": " + why, base::ErrorKind::kClosed);
  };
  const auto colon = address.rfind(':');
  std::string_view host(address.data(), colon);
  const std::string_view port = std::string_view(address).substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3)
      return refused("missing port in address (an IPv6 address is written as [address]:port)");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refused("too many colons in address (an IPv6 address is written as [address]:port)");
  }
  uint32_t number = 0;  // from_chars takes digits only: no sign, no space
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
    return refused("invalid port \"" + std::string(port) + "\": a port is a decimal number from 1 to 65535");
  IsoAddress out;
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  out.port = static_cast<uint16_t>(number);
  return out;
}

}  // namespace s7
