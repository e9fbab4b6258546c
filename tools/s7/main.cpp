// s7: asks one Siemens S7 PLC a question from the shell. The command line is parsed here; each
// subcommand is one function of commands.h.

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "s7/tsap.h"
#include "tools/s7/commands.h"

namespace {

// Repeats the values of kExitOk, kExitPlc and kExitUsage as text, so it has to change with them.
constexpr const char* kExitStatuses =
    "exit status: 0 success, 1 a PLC or connection error, 2 a usage error (nothing was sent)";

// All subcommands bind their options to one shared instance, which is enough because exactly one
// of them runs per call. The options hold references to these fields, so the instance has to
// outlive both the parse and the run.
struct Arguments {
  s7cli::Common common;
  std::vector<std::string> items;  // addresses, or ADDR=VALUE assignments
  double interval = 1;
  int64_t count = 0;
  std::string szlId, szlIndex = "0";
  std::optional<std::string> clockSet;
};

// HOST and the options every subcommand takes, so each subcommand's help is complete on its own.
void addConnection(CLI::App* sub, Arguments& args) {
  auto& c = args.common.connection;
  sub->add_option("HOST", c.host, "the PLC: host name or IPv4 address (HOST:PORT also works)")->required();
  sub->add_option("--rack", c.rack, "rack of the CPU")->default_val(0)->check(CLI::Range(0, 7));
  sub->add_option("--slot", c.slot, "slot of the CPU (S7-300/400: usually 2; S7-1200/1500: 1)")
      ->default_val(1)
      ->check(CLI::Range(0, 31));
  sub->add_option("--port", c.port, "TCP port of ISO-on-TCP")->default_val(102)->check(CLI::Range(1, 65535));
  sub->add_option("--timeout", c.timeoutSeconds, "seconds allowed for connecting and for each exchange")
      ->default_val(5)
      ->check(CLI::PositiveNumber);
  sub->add_option("--pdu", c.pdu,
                  "PDU size to ask for; the PLC may grant less, and reads are packed\n"
                  "by the size it grants (`s7 info` shows it)")
      ->default_val(s7::kRequestedPduLength)
      ->check(CLI::Range(s7::kMinRequestedPduLength, s7::kMaxRequestedPduLength));
  // Plc::Connect takes pg for a type it cannot parse, so without this check a misspelt type would
  // connect as pg and say nothing.
  sub->add_option("--type", c.type,
                  "connection type: pg (engineering), op (HMI) or basic; a CPU whose PG\n"
                  "connections are taken may still accept op or basic")
      ->default_val("pg")
      ->check(CLI::IsMember({"pg", "op", "basic"}));
  // CLI11 reads an empty string as valid and any other text as the error to show. Plc::Connect
  // falls back to its defaults when a TSAP does not parse, so this check is what keeps a mistyped
  // one from being quietly replaced.
  const CLI::Validator tsap(
      [](std::string& text) {
        return s7::ParseTsap(text) ? std::string() : "a TSAP is written as 10.01 or 0x1001, not " + text;
      },
      "TSAP");
  sub->add_option("--local-tsap", c.localTsap, "this client's TSAP (default 01.00), e.g. 10.00 for a LOGO!")
      ->check(tsap);
  sub->add_option("--remote-tsap", c.remoteTsap,
                  "the PLC's TSAP, replacing --type, --rack and --slot (e.g. 10.01 for a\n"
                  "CP 243-1 or a LOGO!)")
      ->check(tsap);
  sub->add_flag("--json", args.common.json, "print JSON for scripts instead of a table");
}

}  // namespace

// Parsing and running are kept apart: a subcommand's callback only stores the call in run, and run
// is called after app.parse has returned. No connection is opened until the whole command line has
// been accepted.
int main(int argc, char** argv) {
  CLI::App app{"s7: ask one Siemens S7 PLC a question from the shell (ISO-on-TCP, TCP port 102)"};
  // Exactly one subcommand must be named. That guarantees run is set once parse returns normally;
  // calling an empty std::function would throw.
  app.require_subcommand(1, 1);
  app.footer(kExitStatuses);
  Arguments args;
  std::function<int()> run;
  const std::string addressHelp = std::string(s7cli::kAcceptedForms) + kExitStatuses;

  CLI::App* read = app.add_subcommand("read", "read addresses; many go in one packed telegram\n"
                                              "  e.g. s7 read 192.168.0.1 DB1.DBD6:REAL MW10 I0.3");
  addConnection(read, args);
  read->add_option("ADDR", args.items, "Siemens addresses, each with an optional :TYPE")->required();
  read->footer(addressHelp);
  // Both lambdas capture args by reference, so the values are looked up when run is called; args
  // lives in main and is still there then.
  read->callback([&] { run = [&] { return s7cli::RunRead(args.common, args.items); }; });

  CLI::App* write = app.add_subcommand("write", "write values, encoded as the driver's commands encode them\n"
                                                "  e.g. s7 write 192.168.0.1 DB1.DBW4=42 DB1.DBX0.3=true M0.1=0");
  addConnection(write, args);
  write->add_option("ADDR=VALUE", args.items, "an address and the value to write; every value is "
                                              "checked before the first write")
      ->required();
  write->footer(addressHelp);
  write->callback([&] { run = [&] { return s7cli::RunWrite(args.common, args.items); }; });

  CLI::App* watch = app.add_subcommand("watch", "poll addresses and print each change with the time; "
                                                "Ctrl-C ends it\n  e.g. s7 watch 192.168.0.1 MW10 DB1.DBX0.3 --interval 0.5");
  addConnection(watch, args);
  watch->add_option("ADDR", args.items, "Siemens addresses, each with an optional :TYPE")->required();
  // Fractions are allowed. Zero is refused because the wait would return at once and the polls
  // would follow each other without a pause.
  watch->add_option("--interval", args.interval, "seconds between polls")
      ->default_val(1)
      ->check(CLI::PositiveNumber);
  // A negative count would end RunWatch before its first poll, with status 0 and no output, so it
  // is refused here; 0 passes and means no limit.
  watch->add_option("--count", args.count, "stop after this many polls (0: until Ctrl-C)")
      ->default_val(0)
      ->check(CLI::NonNegativeNumber);
  watch->footer(addressHelp);
  watch->callback([&] {
    run = [&] { return s7cli::RunWatch(args.common, args.items, args.interval, args.count); };
  });

  CLI::App* info = app.add_subcommand("info", "order code, CPU and module information, run state, granted PDU");
  addConnection(info, args);
  info->footer(kExitStatuses);
  info->callback([&] { run = [&] { return s7cli::RunInfo(args.common); }; });

  CLI::App* blocks = app.add_subcommand("blocks", "the numbers of the program blocks, by type (OB FB FC DB SDB SFB SFC)");
  addConnection(blocks, args);
  blocks->footer(kExitStatuses);
  blocks->callback([&] { run = [&] { return s7cli::RunBlocks(args.common); }; });

  CLI::App* szl = app.add_subcommand("szl", "read a system status list (SZL) as a hex dump\n"
                                            "  e.g. s7 szl 192.168.0.1 0x0011 (module identification)");
  addConnection(szl, args);
  // Kept as text because the id is hexadecimal with or without 0x; bound to an integer, CLI11
  // would read 11 as eleven and refuse 1C.
  szl->add_option("ID", args.szlId, "SZL id, hexadecimal (0x001C or 1C)")->required();
  szl->add_option("INDEX", args.szlIndex, "SZL index, hexadecimal")->default_val("0");
  szl->footer(kExitStatuses);
  szl->callback([&] { run = [&] { return s7cli::RunSzl(args.common, args.szlId, args.szlIndex); }; });

  CLI::App* clock = app.add_subcommand("clock", "read the PLC clock (as the PLC holds it); --set sets it first\n"
                                                "  e.g. s7 clock 192.168.0.1 --set now");
  addConnection(clock, args);
  // The value is optional: a bare --set yields the default string "now". Unlike default_val,
  // default_str does not write to the bound field, so clockSet stays empty without --set and the
  // clock is only read.
  clock->add_option("--set", args.clockSet, "set the clock to now, or to \"YYYY-MM-DD HH:MM:SS\" (local time)")
      ->expected(0, 1)
      ->default_str("now");
  clock->footer(kExitStatuses);
  clock->callback([&] { run = [&] { return s7cli::RunClock(args.common, args.clockSet); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error message and returns CLI11's own code, 0 for help and
    // nonzero for an error. Those codes are mapped so that the process ends with the statuses
    // listed in the help.
    return app.exit(e) == 0 ? s7cli::kExitOk : s7cli::kExitUsage;  // help asked for, or a usage error
  }
  return run();
}
