#pragma once
// Why a PLC that accepted the connection refuses reads, in words an integrator can act on. An
// S7-1200/1500 answers every read with "access denied" while PUT/GET communication is not permitted
// in its protection settings, and "address out of range" or "object does not exist" for a data block
// with optimized block access, one too short, or one that is missing. The codes alone cannot tell
// these apart, so the text names the likely causes of each.

#include <optional>
#include <string_view>

namespace services {

// The record a device gets once per connection for the first refusal with a known cause: device,
// connection key, the refusal's own text, the likely cause.
inline constexpr char kRefusalExplained[] = "设备(%s)的读取在连接%s上被PLC拒绝:%s;可能的原因:%s";

// The likely cause of a read error's text; nullopt for any error that is no such refusal.
std::optional<std::string_view> LikelyRefusalCause(std::string_view error);

}  // namespace services
