/*
 * Turns a failed parse or connection into a message on stderr plus an empty result, so that a
 * subcommand only tests the result and returns the matching exit status.
 */
#include <iostream>

#include "tools/s7/commands.h"

namespace s7cli {

int UsageError(const std::string& text) {
  std::cerr << "s7: " << text << '\n';
  return kExitUsage;
}

int PlcError(const std::string& text) {
  std::cerr << "s7: " << text << '\n';
  return kExitPlc;
}

std::optional<std::vector<Address>> ParseAddresses(const std::vector<std::string>& texts) {
  std::vector<Address> out;
  for (const auto& text : texts) {
    auto a = ParseAddress(text);
    if (!a.ok()) {
      // The status returned here is dropped; callers see only nullopt and return kExitUsage
      // themselves.
      UsageError(a.error().Text() + "\n" + kAcceptedForms);
      return std::nullopt;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

std::unique_ptr<Plc> ConnectOrReport(const Common& common) {
  auto plc = Plc::Connect(common.connection);
  if (!plc.ok()) {
    PlcError(PlcAddress(common.connection) + ": " + plc.error().Text());
    return nullptr;
  }
  return std::move(*plc);
}

}  // namespace s7cli
