// s7sim: runs the simulated S7 CPU until SIGINT or SIGTERM.
//   s7sim [--host 127.0.0.1] [--port 102] [--pdu 480] [--max-jobs 1] [--delay 0] [--db N:SIZE ...]
//         [--seed FILE] [--write LINE ...] [--password P] [--stop] [--tsap LOCAL:REMOTE]
//         [--connection-types pg,op,basic]
// SIGUSR1 switches the CPU to RUN, SIGUSR2 to STOP.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "s7/tsap.h"
#include "tools/s7sim/s7sim.h"

namespace {

constexpr const char* kUsage =
    "usage: s7sim [--host ADDR] [--port N] [--pdu N] [--max-jobs N] [--delay MS] [--db NUMBER:SIZE]...\n"
    "             [--seed FILE] [--write LINE]... [--password P] [--stop] [--tsap LOCAL:REMOTE]\n"
    "             [--connection-types TYPE,...]\n"
    "  --host      IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port      TCP port, 0 for any free port (default 102)\n"
    "  --pdu       the CPU's PDU size; a client gets the smaller of it and what it asks for (default 480)\n"
    "  --max-jobs  the CPU's parallel jobs; a client gets the smaller of it and what it asks for, and a\n"
    "              job beyond the granted number is refused (default 1)\n"
    "  --delay     milliseconds every job waits before its answer (default 0)\n"
    "  --db        a data block of SIZE bytes, repeatable (e.g. --db 1:1024)\n"
    "  --seed      memory contents, one write per line (see README.md)\n"
    "  --write     one line in the seed file's format, repeatable, applied after --seed\n"
    "              (e.g. --write 'DB1 0 01 02 03 04')\n"
    "  --password  protect writes and CPU control with this session password\n"
    "  --stop      start in STOP instead of RUN; at run time SIGUSR1 switches to RUN, SIGUSR2 to STOP\n"
    "  --tsap      accept only connection requests naming these TSAPs, client's first\n"
    "              (e.g. --tsap 10.00:10.01); others get a COTP disconnect\n"
    "  --connection-types  accept only these connection types, by the remote TSAP's high byte\n"
    "              (pg 01, op 02, basic 03; e.g. --connection-types op,basic); others get a\n"
    "              COTP disconnect\n";

int Fail(const std::string& text) {
  std::fprintf(stderr, "s7sim: %s\n%s", text.c_str(), kUsage);
  return 2;
}

// The digit check comes first because strtoul alone would take leading blanks, a sign and trailing
// text. errno is cleared because strtoul sets it on overflow but does not reset it on success.
// "65536" with max 65535 returns false, yet out then holds 65536, so callers use out only after
// true.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoul(text.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

}  // namespace

// Exits with 2 for a bad command line or seed, 1 when the server cannot start, and 0 after --help
// or a signal that ends the run.
int main(int argc, char** argv) {
  s7sim::Options options;
  // Replaces the default of 0, which would bind any free port.
  options.port = 102;
  std::string seed_file;
  std::vector<std::string> writes;  // --write lines, in the order given
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Flags without a value are handled before the check below, so --stop may be the last
    // argument.
    if (flag == "--stop") {
      options.running = false;
      continue;
    }
    // From here on a flag consumes the next argument too, whatever it looks like.
    if (i + 1 >= argc) return Fail("missing value for " + flag);
    const std::string value = argv[++i];
    unsigned long n = 0, size = 0;
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      if (!ParseUnsigned(value, 65535, n)) return Fail("bad port " + value);
      options.port = static_cast<uint16_t>(n);
    } else if (flag == "--pdu") {
      // Only the 16-bit range is checked here; Server::Start refuses sizes below its own minimum,
      // which ends in exit code 1.
      if (!ParseUnsigned(value, 65535, n)) return Fail("bad PDU size " + value);
      options.pdu = static_cast<uint16_t>(n);
    } else if (flag == "--max-jobs") {
      if (!ParseUnsigned(value, 65535, n) || n == 0) return Fail("bad number of parallel jobs " + value + " (1 to 65535)");
      options.maxJobs = static_cast<uint16_t>(n);
    } else if (flag == "--delay") {
      if (!ParseUnsigned(value, 60000, n)) return Fail("bad delay " + value + " (milliseconds, up to 60000)");
      options.delay = std::chrono::milliseconds(n);
    } else if (flag == "--db") {
      const auto colon = value.find(':');
      // The test for a missing colon must stay first: npos + 1 is 0, so the second substr would
      // otherwise yield the whole value. "1:1024" gives n 1 and size 1024.
      if (colon == std::string::npos || !ParseUnsigned(value.substr(0, colon), 65535, n) ||
          !ParseUnsigned(value.substr(colon + 1), 65535, size)) {
        return Fail("bad data block " + value + " (want NUMBER:SIZE, both up to 65535)");
      }
      // A number given twice keeps the last size.
      options.dbs[static_cast<uint16_t>(n)] = size;
    } else if (flag == "--seed") {
      seed_file = value;
    } else if (flag == "--write") {
      // Seed splits its text at newlines, so a line break would turn one --write into several
      // writes.
      if (value.find_first_of("\r\n") != std::string::npos) return Fail("--write takes one line: " + value);
      writes.push_back(value);
    } else if (flag == "--password") {
      options.password = value;
    } else if (flag == "--tsap") {
      const auto colon = value.find(':');
      const auto local = s7::ParseTsap(value.substr(0, colon));
      // Without a colon the substr above returned the whole value as the local part; remote stays
      // empty and the pair is refused.
      const auto remote = colon == std::string::npos ? std::nullopt : s7::ParseTsap(value.substr(colon + 1));
      if (!local || !remote) return Fail("bad TSAP pair " + value + " (want LOCAL:REMOTE, e.g. 10.00:10.01 or 0x1000:0x1001)");
      options.tsaps = std::pair{*local, *remote};
    } else if (flag == "--connection-types") {
      std::stringstream names(value);
      // "op,basic" runs this twice. Types add up when the flag is repeated.
      for (std::string name; std::getline(names, name, ',');) {
        const auto type = s7::ParseConnectionType(name);
        if (!type) return Fail("bad connection type " + name + " (pg, op or basic)");
        options.connectionTypes.push_back(static_cast<uint8_t>(*type));
      }
    } else {
      return Fail("unknown flag " + flag);
    }
  }

  // Block the signals before any thread starts, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  // New threads inherit this mask. Left unblocked, SIGUSR1 or SIGUSR2 would by default end the
  // process instead of switching the CPU. A signal that arrives during seeding stays pending until
  // sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The seed file first, then the --write lines in order; an error names where its line came from.
  std::vector<std::pair<std::string, std::string>> seeds;  // text, source shown after an error
  if (!seed_file.empty()) {
    std::ifstream in(seed_file);
    if (!in) return Fail("cannot read seed file " + seed_file);
    std::stringstream text;
    text << in.rdbuf();
    // The file goes in as one text, so the line number in an error is the line in the file.
    seeds.emplace_back(text.str(), "");
  }
  for (const std::string& line : writes) seeds.emplace_back(line, " (--write " + line + ")");
  s7sim::Server server(options);
  // Seeding comes before Start opens the listener, so the first client already finds this memory.
  for (const auto& [text, source] : seeds) {
    if (base::Error err = server.Seed(text)) {
      std::fprintf(stderr, "%s%s\n", err.Text().c_str(), source.c_str());
      return 2;
    }
  }
  if (base::Error err = server.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  // Address() is read after Start because only then is the bound port known, which matters with
  // --port 0. The flush gets the line out at once when stdout is a pipe or file and therefore
  // block-buffered.
  std::printf("s7sim listening on %s (PDU %u)\n", server.Address().c_str(), static_cast<unsigned>(options.pdu));
  std::fflush(stdout);

  // sigwait takes one blocked signal per round on this thread, so the switch below is ordinary
  // code and not a signal handler with its limits. SIGINT, SIGTERM or a failing sigwait leaves the
  // loop.
  for (int received = 0; sigwait(&signals, &received) == 0;) {
    if (received == SIGUSR1 || received == SIGUSR2) {
      server.SetRunning(received == SIGUSR1);
      std::printf("s7sim: CPU in %s\n", received == SIGUSR1 ? "RUN" : "STOP");
      std::fflush(stdout);
      continue;
    }
    break;
  }
  server.Stop();
  return 0;
}
