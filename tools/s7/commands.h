#pragma once
// The subcommands of s7. Each returns the process's exit status: 0 success, 1 a PLC or connection
// error, 2 a usage error (found before anything is sent to the PLC).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/s7/address.h"
#include "tools/s7/plc.h"

namespace s7cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitPlc = 1;
inline constexpr int kExitUsage = 2;

// What every subcommand takes: where the PLC is and how to print.
struct Common {
  ConnectOptions connection;
  bool json = false;
};

int RunRead(const Common& common, const std::vector<std::string>& addresses);
int RunWrite(const Common& common, const std::vector<std::string>& assignments);
// Polls every intervalSeconds and prints what changed; count polls (0: until SIGINT or SIGTERM).
int RunWatch(const Common& common, const std::vector<std::string>& addresses, double intervalSeconds,
             int64_t count);
int RunInfo(const Common& common);
int RunBlocks(const Common& common);
int RunSzl(const Common& common, const std::string& id, const std::string& index);
// Reads the clock; with set ("now" or "YYYY-MM-DD HH:MM:SS" local time) sets it first.
int RunClock(const Common& common, const std::optional<std::string>& set);

// Shared by the subcommands: each prints its text to stderr and returns the matching status.
int UsageError(const std::string& text);
int PlcError(const std::string& text);
// The addresses, or the first refusal (with the accepted forms) printed.
std::optional<std::vector<Address>> ParseAddresses(const std::vector<std::string>& texts);
// The connected PLC, or the error printed.
std::unique_ptr<Plc> ConnectOrReport(const Common& common);

}  // namespace s7cli
