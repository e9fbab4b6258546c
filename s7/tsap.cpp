/*
 * Converts between TSAP values, their text forms and connection type names; text that doesn't
 * parse gives nullopt, never a default.
 */
#include "s7/tsap.h"

#include "base/sprintf.h"

namespace s7 {
namespace {

// Hexadecimal digits, at least one and at most maxDigits, as a number.
std::optional<uint16_t> Hex(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint16_t v = 0;
  for (char c : s) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // With maxDigits at most 4, as both callers keep it, no digit is shifted out of the 16 bits.
    v = static_cast<uint16_t>(v << 4 | digit);
  }
  return v;
}

}  // namespace

std::optional<ConnectionType> ParseConnectionType(std::string_view name) {
  if (name == "pg") return ConnectionType::kPg;
  if (name == "op") return ConnectionType::kOp;
  if (name == "basic") return ConnectionType::kBasic;
  return std::nullopt;
}

std::string_view ConnectionTypeName(ConnectionType type) {
  switch (type) {
    case ConnectionType::kPg: return "pg";
    case ConnectionType::kOp: return "op";
    case ConnectionType::kBasic: return "basic";
  }
  return "";
}

std::optional<uint16_t> ParseTsap(std::string_view text) {
  // The prefix settles the form: "0x10.01" fails on its dot.
  if (text.starts_with("0x") || text.starts_with("0X")) return Hex(text.substr(2), 4);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Splits at the first dot, so "1.2.3" fails on its low part "2.3", and ".01" on its empty high
  // part.
  const auto high = Hex(text.substr(0, dot), 2), low = Hex(text.substr(dot + 1), 2);
  if (!high || !low) return std::nullopt;
  return static_cast<uint16_t>(*high << 8 | *low);
}

std::string TsapText(uint16_t tsap) { return base::Sprintf("%02X.%02X", tsap >> 8, tsap & 0xff); }

uint16_t RackSlotTsap(ConnectionType type, int64_t rack, int64_t slot) {
  // Rack 1, slot 2 as kOp gives 0x0222. A low part above 255 would spill into the type byte.
  return static_cast<uint16_t>(static_cast<unsigned>(type) << 8 | (rack * 32 + slot));
}

}  // namespace s7
