// read, write and watch: PLC memory by Siemens address.

#include <signal.h>

#include <ctime>
#include <iostream>

#include "tools/s7/commands.h"
#include "tools/s7/output.h"

namespace s7cli {
namespace {

// Pairs the two lists by position, so results must hold one entry per address in the same order,
// as Plc::Read returns them.
std::vector<ValueRow> rowsOf(const std::vector<Address>& addresses, const std::vector<ReadResult>& results) {
  std::vector<ValueRow> rows;
  for (std::size_t i = 0; i < addresses.size(); ++i)
    rows.push_back({addresses[i].name, addresses[i].dataType, results[i].value, results[i].error});
  return rows;
}

bool anyFailed(const std::vector<ValueRow>& rows) {
  for (const auto& r : rows)
    if (!r.error.empty()) return true;
  return false;
}

void printRows(const Common& common, const std::vector<ValueRow>& rows, const std::string& valueHeader) {
  if (common.json) std::cout << ValueRowsJson(rows) << '\n';
  else PrintValueRows(std::cout, rows, valueHeader);
}

// Waits up to seconds; true when SIGINT or SIGTERM arrived (they are blocked and taken here, so
// Ctrl-C ends the watch between polls instead of killing it mid-line).
bool waitForStop(const sigset_t& stops, double seconds) {
  timespec wait{};
  // Splits the time into whole seconds and the rest in nanoseconds: 2.25 gives 2 and 250000000.
  // The rest must stay below one second, or sigtimedwait refuses it.
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  // Returns the signal's number, or -1 when the time runs out, so only a stop signal counts as
  // true.
  return sigtimedwait(&stops, nullptr, &wait) > 0;
}

}  // namespace

int RunRead(const Common& common, const std::vector<std::string>& texts) {
  const auto addresses = ParseAddresses(texts);
  if (!addresses) return kExitUsage;
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  const auto rows = rowsOf(*addresses, plc->Read(*addresses));
  printRows(common, rows, "VALUE");
  return anyFailed(rows) ? kExitPlc : kExitOk;
}

int RunWrite(const Common& common, const std::vector<std::string>& assignments) {
  struct Assignment {
    Address address;
    std::string value;
  };
  // Every assignment is checked, and its value encoded once, before anything is written.
  std::vector<Assignment> writes;
  for (const auto& text : assignments) {
    // Only the first = separates, so a text value may contain more of them: ADDR=a=b writes a=b.
    const auto eq = text.find('=');
    if (eq == std::string::npos) return UsageError("bad write \"" + text + "\": want ADDR=VALUE, e.g. DB1.DBW4=42");
    const auto parsed = ParseAddresses({text.substr(0, eq)});
    if (!parsed) return kExitUsage;
    Assignment w{parsed->front(), text.substr(eq + 1)};
    // The encoded bytes are discarded; this pass only finds values the type cannot take. The old
    // byte is 0 here because Plc::Write reads the real one for a BOOL later.
    if (auto bytes = Encode(w.address, w.value, 0, PlcAddress(common.connection)); !bytes.ok())
      return UsageError(bytes.error().Text());
    writes.push_back(std::move(w));
  }
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  std::vector<ValueRow> rows;
  // Writes go out in the order given. A failed one does not stop those after it, and earlier ones
  // are not undone.
  for (const auto& w : writes) {
    const base::Error err = plc->Write(w.address, w.value);
    rows.push_back({w.address.name, w.address.dataType, w.value, err ? err.Text() : ""});
  }
  printRows(common, rows, "WRITTEN");
  return anyFailed(rows) ? kExitPlc : kExitOk;
}

int RunWatch(const Common& common, const std::vector<std::string>& texts, double intervalSeconds, int64_t count) {
  const auto addresses = ParseAddresses(texts);
  if (!addresses) return kExitUsage;
  // Blocked before the connection starts any thread, so that every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;

  // The row last printed for each address. All are empty at first, so the first poll prints every
  // address.
  std::vector<std::optional<ValueRow>> last(addresses->size());
  for (int64_t poll = 0; count == 0 || poll < count; ++poll) {
    // Waits before each poll but the first, so a count of 3 waits twice and ends right after the
    // third.
    if (poll > 0 && waitForStop(stops, intervalSeconds)) break;
    std::vector<ValueRow> rows;
    // Does nothing while the connection holds. If reconnecting fails, every address gets the error
    // and the loop goes on, so the next poll tries again.
    if (auto err = plc->Reconnect()) {
      for (const auto& a : *addresses) rows.push_back({a.name, a.dataType, {}, err.Text()});
    } else {
      rows = rowsOf(*addresses, plc->Read(*addresses));
    }
    const std::string now = LocalNow();
    std::vector<std::vector<std::string>> changed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ValueRow& r = rows[i];
      // Comparing the error too means a lasting failure is printed once, and the value shows again
      // when it recovers.
      if (last[i] && last[i]->value == r.value && last[i]->error == r.error) continue;
      last[i] = r;
      if (common.json) std::cout << WatchLineJson(now, r) << '\n';
      else changed.push_back({now, r.address, r.type, r.error.empty() ? FormatValue(r.value) : "error: " + r.error});
    }
    PrintTable(std::cout, {}, changed);
    // Output to a pipe is buffered, so without this a script would get the changes late.
    std::cout.flush();
  }
  return kExitOk;
}

}  // namespace s7cli
