#pragma once
// s7-driver check DOC.json [--json] [--config DIR]     (DOC.json may be - for standard input)
//
// Reads a configuration document as a start would and prints what it finds (report.h), without
// connecting to anything. --config names the settings directory whose s7.readPlan and s7.pdu fill
// in what the document leaves open, as they do for a start; without it the built-in defaults hold.

#include <string>
#include <vector>

namespace check {

inline constexpr int kUsable = 0;      // every device and tag would be read
inline constexpr int kRefused = 1;     // a start would refuse something of some device
inline constexpr int kUnreadable = 2;  // a start would refuse the document, or the command is wrong

inline constexpr char kUsage[] = "usage: s7-driver check DOC.json [--json] [--config DIR]\n";

// Runs the check on the arguments after "check"; what it prints goes to out, errors to err.
// Returns the exit status.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

// The command as the entry calls it: argv[0] is "check". Quietens the logger, writes to standard
// output and error, returns the exit status.
int Main(int argc, const char* const argv[]);

}  // namespace check
