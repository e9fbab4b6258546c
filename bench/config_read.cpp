// Reading a large configuration document: how long parsing and expansion take and how much memory
// they hold at their peak, against the document's own size.
//
//   build/bench/config_read --devices 10000 --tags 20
//
// Not a test: it asserts nothing and is never registered in CTest.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/load_document.h"
#include "models/siemens_configs.h"
#include "services/expansion.h"

namespace {

using Clock = std::chrono::steady_clock;

// VmRSS or VmHWM of this process, in MiB.
double Memory(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size()) / 1024.0;
  }
  return 0;
}

// Lets VmHWM start again from the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int devices = 10000, tags = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--devices") devices = std::atoi(argv[i + 1]);
    else if (arg == "--tags") tags = std::atoi(argv[i + 1]);
  }
  const std::string doc = bench::LoadDocument(devices, tags, 1000, 1, "item", [](int) { return "127.0.0.1:102"; });
  const double docMiB = doc.size() / 1048576.0;

  const double base = Memory("VmRSS:");
  ResetPeak();
  auto start = Clock::now();
  auto parsed = models::ParseSiemensConfigs(doc);
  const double parseMs = Since(start);
  const double parsePeak = Memory("VmHWM:") - base, parseHeld = Memory("VmRSS:") - base;
  if (!parsed.ok()) {
    std::fprintf(stderr, "parse: %s\n", parsed.error().Text().c_str());
    return 1;
  }
  start = Clock::now();
  auto expanded = services::Models2Devices(std::move(*parsed));  // as the driver does: the tags move
  const double expandMs = Since(start);
  const double expandPeak = Memory("VmHWM:") - base, expandHeld = Memory("VmRSS:") - base;

  std::printf("document: %d devices x %d tags, %.2f MiB\n", devices, tags, docMiB);
  std::printf("  parse:   %.0f ms, peak +%.1f MiB (%.1fx the document), held +%.1f MiB\n", parseMs, parsePeak,
              parsePeak / docMiB, parseHeld);
  std::printf("  expand:  %.0f ms, peak +%.1f MiB (%.1fx), held +%.1f MiB (the devices)\n", expandMs,
              expandPeak, expandPeak / docMiB, expandHeld);
  return expanded.ok() ? 0 : 1;
}
