// The s7 program against the simulated CPU: it runs as a child process, as an engineer runs it,
// and is judged by its output, its exit status and what the simulator's memory holds afterwards.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/s7sim/s7sim.h"

namespace {

using nlohmann::json;
using s7sim::Area;

// A status of -1 means the child was never started, because no scratch directory could be made.
// The program's own results here are 0, 1 or 2, so -1 fails every status check.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that is missing or empty gives an empty string, so a run that printed nothing and one
// that never opened its files look the same here; the status tells them apart.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs s7 with args; its output goes through files so that neither stream can block the other.
Outcome RunS7(const std::vector<std::string>& args) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal. Each run gets a directory of its own, which keeps parallel test
  // processes apart.
  char dir[] = "/tmp/s7-cli-test-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    // The redirection happens in the child, after fork, so the test's own streams stay as they
    // are. The reopened descriptors survive execv and become the program's output and error
    // streams.
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    // The pointers borrow the strings in args and are good only while args lives, which is long
    // enough since execv copies them. execv wants non-const pointers but does not write through
    // them, hence the casts.
    std::vector<char*> argv{const_cast<char*>(S7_CLI)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer, not by a count.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, so the test's pending output is not printed twice. 127 is the shell's
    // status for a command that could not be run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus the signal number, as in a shell: a segmentation
  // fault (11) becomes 139 and cannot be mistaken for a status the tests expect. The files are
  // read after waitpid, when the child can add nothing more.
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
  return o;
}

std::string Describe(const Outcome& o) { return "status " + std::to_string(o.status) + "\nout: " + o.out + "\nerr: " + o.err; }

// Gives each test a freshly seeded simulator in the test process, while s7 runs as a child and
// reaches it over its address. The tests can therefore compare what the program prints with the
// simulator's counters and memory. A test that needs other options calls Start again, which
// replaces the server and its counters.
class S7Cli : public testing::Test {
 protected:
  // The data block sizes are set here whatever the caller passes; the other options are kept. Each
  // seed line is an area, a byte offset and hex bytes. Timer and counter cells take two bytes
  // each, so offset 10 in T is T5 and offset 6 in C is C3. The ASSERTs leave only this helper, not
  // the test that called it.
  void Start(s7sim::Options o = {}) {
    o.dbs = {{1, 2048}, {2, 64}};
    sim = std::make_unique<s7sim::Server>(o);
    ASSERT_FALSE(sim->Start());
    ASSERT_FALSE(sim->Seed("DB1 0 08 00 12 34 AB CD 3F C0 00 00\n"
                           "DB2 0 14 03 41 42 43\n"
                           "M 0 02\nM 10 AB CD FF FF FF F9\n"
                           "I 0 08 7E\nQ 0 01 7F\n"
                           "T 10 21 23\nC 6 00 42\n"));
  }
  void SetUp() override { Start(); }

  // s7 SUBCOMMAND HOST:PORT args... --timeout 2
  Outcome Run(const std::string& command, std::vector<std::string> args) {
    // The subcommand and the address have to come before the caller's arguments, so they are
    // inserted at the front; the timeout goes to the end and bounds a run that gets no answer.
    args.insert(args.begin(), {command, sim->Address()});
    args.push_back("--timeout");
    args.push_back("2");
    return RunS7(args);
  }
  json RunJson(const std::string& command, std::vector<std::string> args) {
    args.push_back("--json");
    const Outcome o = Run(command, args);
    EXPECT_EQ(o.status, 0) << Describe(o);
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw, so the caller's own checks on the shape of the result report the failure.
    return json::parse(o.out, nullptr, false);
  }

  std::unique_ptr<s7sim::Server> sim;
};

TEST_F(S7Cli, EveryAddressFormReadsTheSeededValueInFewTelegrams) {
  // The expected values follow from the seed. DB1 byte 0 is 08, so bit 3 is set and bit 2 clear;
  // bytes 6 to 9 are 3F C0 00 00, which is 1.5 as REAL. T5 holds 0x2123: without a type it is the
  // raw word, as TIME it is 123 units of 1 s, or 123000 ms. E, A and Z address the same cells as
  // I, Q and C.
  const std::vector<std::pair<std::string, json>> cases = {
      {"DB1.DBX0.3", 1},        {"DB1.DBX0.2", 0},        {"DB1.DBB2", 0x12},
      {"DB1.DBW2", 0x1234},     {"DB1.DBW2:INT", 0x1234}, {"DB1.DBD4", 0xABCD3FC0u},
      {"DB1.DBD6:REAL", 1.5},   {"DB2.DBB0:STRING[20]", "ABC"},
      {"M0.1", 1},              {"MB10", 0xAB},           {"MW10", 0xABCD},
      {"MD12", 0xFFFFFFF9u},    {"MD12:DINT", -7},        {"I0.3", 1},
      {"E0.3", 1},              {"IB1", 0x7E},            {"EB1", 0x7E},
      {"Q0.0", 1},              {"A0.0", 1},              {"QB1", 0x7F},
      {"AB1", 0x7F},            {"T5", 0x2123},           {"T5:TIME", 123000},
      {"C3", 0x42},             {"Z3", 0x42},
  };
  std::vector<std::string> addresses;
  for (const auto& [address, value] : cases) addresses.push_back(address);
  const auto before = sim->GetStats().reads;
  const json rows = RunJson("read", addresses);
  ASSERT_TRUE(rows.is_array()) << rows;
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(rows[i]["error"], "");
    EXPECT_EQ(rows[i]["value"], cases[i].second);
  }
  // 25 small items: twenty in one multi-variable telegram, five in a second.
  EXPECT_EQ(sim->GetStats().reads - before, 2u);
}

TEST_F(S7Cli, PackingFollowsThePduThePlcGrants) {
  // Twenty bytes fill one telegram by item count (at 240 the request holds only 18); eight strings
  // of 100 bytes fill telegrams by answer size: two to a telegram at 240, four at 480, eight at 960.
  std::vector<std::string> addresses;
  // STRING[98] covers 100 bytes, 98 characters and two length bytes, so the strings lie end to end
  // from byte 100 to 899 of DB1. MB10 lands at index 10 of the rows, where its seeded 0xAB is
  // checked later.
  for (int i = 0; i < 20; ++i) addresses.push_back("MB" + std::to_string(i));
  for (int i = 1; i <= 8; ++i) addresses.push_back("DB1.DBB" + std::to_string(i * 100) + ":STRING[98]");
  struct Case {
    const char* why;
    uint16_t plcPdu;
    std::vector<std::string> ask;
    int64_t granted;
    uint64_t reads;
  };
  // An answer takes 14 bytes plus 4 and the filled data length per item. At 240 the second
  // telegram holds two bytes and two strings: 14 + 2 * 6 + 2 * 104 = 234. At 480 four strings take
  // 430, and at 960 all eight take 846. The twenty bytes fill a telegram by count at the two
  // larger sizes, so the strings start a new one.
  const std::vector<Case> cases = {
      {"the PLC grants less than the default asks", 240, {}, 240, 5},  // 18 bytes; 2 bytes + 2 strings; 2; 2; 2
      {"asked for less than the PLC holds", 960, {"--pdu", "240"}, 240, 5},
      {"the default asks for 480", 960, {}, 480, 3},
      {"asked for the most", 960, {"--pdu", "960"}, 960, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The old server is gone before the next is built, so two are never alive together here.
    sim.reset();
    s7sim::Options o;
    o.pdu = c.plcPdu;
    Start(o);
    EXPECT_EQ(RunJson("info", c.ask)["pdu"], c.granted);

    std::vector<std::string> args = addresses;
    args.insert(args.end(), c.ask.begin(), c.ask.end());
    const json rows = RunJson("read", args);
    ASSERT_EQ(rows.size(), addresses.size());
    for (const auto& row : rows) EXPECT_EQ(row["error"], "") << row;
    EXPECT_EQ(rows[10]["value"], 0xAB);
    // The count runs from the start of this server and includes the info run above, so it also
    // requires that info adds nothing to the read counter.
    EXPECT_EQ(sim->GetStats().reads, c.reads);
  }
}

TEST_F(S7Cli, AnAddressTooLargeForOneTelegramIsReadAcrossSeveral) {
  // A WSTRING of 300 characters covers 604 bytes, more than any answer at PDU 480 carries.
  // Maximum 300 and current length 2 characters, then "AB" in UTF-16.
  ASSERT_FALSE(sim->Seed("DB1 596 01 2C 00 02 00 41 00 42\n"));
  // The size is a 4-byte header plus 300 * 2 bytes. MW10 goes along to show that the large item
  // neither spoils its neighbour nor changes the order of the rows, although the two are read by
  // different requests.
  const json rows = RunJson("read", {"MW10", "DB1.DBB596:WSTRING[300]"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["value"], 0xABCD);
  EXPECT_EQ(rows[1]["error"], "") << rows[1];
  EXPECT_EQ(rows[1]["value"], "AB");
  EXPECT_EQ(sim->GetStats().reads, 3u);  // one multi-read, then the large one in two parts
}

TEST_F(S7Cli, WriteThenReadReturnsTheWrittenValue) {
  // The value is the text given on the command line and readBack the JSON printed afterwards. They
  // are kept apart because the form can change: "true" comes back as 1, and a DTL comes back with
  // nine decimals.
  struct Case {
    std::string address, value;
    json readBack;
  };
  // No two entries share a byte, so all can be written in one run and then read in another without
  // one spoiling the next. A new entry needs free bytes: LREAL at 100, for example, covers 100 to
  // 107, and the WSTRING[3] at DB2 byte 50 covers 10 of the block's 64 bytes.
  const std::vector<Case> cases = {
      {"DB1.DBX0.1", "true", 1},   // bit 3 of the same byte must survive: checked below
      {"DB1.DBB20", "200", 200},   {"DB1.DBW22:INT", "-2", -2},
      {"DB1.DBD24:REAL", "2.5", 2.5}, {"DB1.DBD28:DINT", "-70000", -70000},
      {"MW40", "4660", 4660},      {"M50.7", "1", 1},
      {"QB5", "9", 9},             {"IB5", "17", 17},
      {"T7", "4660", 4660},        {"T8:TIME", "123000", 120000},  // S5TIME keeps whole 10 s units
      {"C4", "513", 513},
      {"DB2.DBB40:STRING[4]", "ab", "ab"},  {"DB2.DBB50:WSTRING[3]", "中文", "中文"},
      // The S7-1200/1500 types.
      {"DB1.DBD100:LREAL", "-123.456", -123.456},  {"DB1.DBB110:CHAR", "A", "A"},
      {"DB1.DBW112:WCHAR", "€", "€"},               {"DB1.DBW114:DATE", "2023-01-15", "2023-01-15"},
      {"DB1.DBD116:TOD", "13:45:30.250", "13:45:30.250"},
      {"DB1.DBB120:DTL", "2023-01-15T13:45:30", "2023-01-15T13:45:30.000000000"},
      {"DB1.DBD140:IEC_TIME", "-1500", -1500},     {"DB1.DBD144:LTIME", "1500000000", 1500000000},
      {"DB1.DBD152:LDT", "2023-01-15 13:45:30.5", "2023-01-15T13:45:30.500000000"},
      {"DB1.DBD160:LTOD", "00:00:01", "00:00:01.000000000"}, {"DB1.DBW170:S5TIME", "2000", 2000},
  };
  std::vector<std::string> writes, reads;
  for (const auto& c : cases) {
    writes.push_back(c.address + "=" + c.value);
    reads.push_back(c.address);
  }
  const json written = RunJson("write", writes);
  ASSERT_EQ(written.size(), cases.size()) << written;
  for (const auto& row : written) EXPECT_EQ(row["error"], "") << row;

  const json rows = RunJson("read", reads);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].address);
    EXPECT_EQ(rows[i]["value"], cases[i].readBack);
  }
  EXPECT_EQ(sim->Read(Area::kDB, 1, 0, 1).value(), base::Bytes{0x0A});  // bit 3 kept, bit 1 set
  // A timer cell is written whole: both of its bytes.
  EXPECT_EQ(sim->Read(Area::kTimers, 0, 14, 2).value(), (base::Bytes{0x12, 0x34}));
}

TEST_F(S7Cli, InfoShowsTheIdentityRunStateAndGrantedPdu) {
  // Start leaves the identity options alone, so a default-built Identity holds the values the
  // simulator reports.
  const s7sim::Identity id;
  const json info = RunJson("info", {});
  EXPECT_EQ(info["orderCode"], id.order_code);
  EXPECT_EQ(info["version"], "V3.2.6");
  EXPECT_EQ(info["moduleTypeName"], id.module_type_name);
  EXPECT_EQ(info["serialNumber"], id.serial_number);
  EXPECT_EQ(info["asName"], id.as_name);
  EXPECT_EQ(info["moduleName"], id.module_name);
  EXPECT_EQ(info["copyright"], id.copyright);
  EXPECT_EQ(info["runState"], "RUN");
  EXPECT_EQ(info["pdu"], 480);
  EXPECT_EQ(info["maxConnections"], id.max_connections);

  // The state is switched on the running server, so the second run has to ask for it anew. The
  // search text includes the padding between label and value and thus fixes the column width of
  // the table.
  sim->SetRunning(false);
  const Outcome table = Run("info", {});
  EXPECT_EQ(table.status, 0) << Describe(table);
  EXPECT_NE(table.out.find("run state        STOP"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(id.order_code), std::string::npos) << table.out;
}

TEST_F(S7Cli, BlocksListTheDataBlocksTheSimulatorHolds) {
  const json blocks = RunJson("blocks", {});
  EXPECT_EQ(blocks["DB"], json::array({1, 2})) << blocks;
  const Outcome table = Run("blocks", {});
  EXPECT_EQ(table.status, 0) << Describe(table);
  EXPECT_NE(table.out.find("DB    2      1 2"), std::string::npos) << table.out;
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(table.out.rfind("TYPE", 0), 0u) << "nothing may come before the table: " << table.out;
}

TEST_F(S7Cli, SzlIsDumpedInHex) {
  const json szl = RunJson("szl", {"0x0011"});
  EXPECT_EQ(szl["id"], "0x0011");
  // The module identification record carries the order code as text.
  std::string orderHex;
  // The cast to int prints the character's code instead of the character. Codes from 0x10 up give
  // two digits without padding, so '6' becomes "36", and the result can be searched for in the
  // unbroken lower-case hex of the data field.
  for (const char ch : s7sim::Identity{}.order_code) orderHex += (std::stringstream() << std::hex << int(ch)).str();
  EXPECT_NE(szl["data"].get<std::string>().find(orderHex), std::string::npos) << szl;

  // An id without the 0x prefix is also read as hex, and the second argument is the index. The
  // expected text comes from the dump's character column, where two bytes before the name show as
  // dots.
  const Outcome dump = Run("szl", {"1C", "1"});
  EXPECT_EQ(dump.status, 0) << Describe(dump);
  EXPECT_NE(dump.out.find("|..S7SIM_STATION"), std::string::npos) << dump.out;
}

TEST_F(S7Cli, ClockReadsAndSetsThePlcClock) {
  // tm_year counts from 1900 and tm_mon from 0, so month 1 is February. timegm takes the fields as
  // UTC, whatever zone the test machine uses.
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  sim->SetClock(std::chrono::system_clock::from_time_t(timegm(&tm)));
  const json read = RunJson("clock", {});
  // The comparison stops before the seconds, since time may pass between setting the clock and
  // reading it.
  EXPECT_EQ(read["clock"].get<std::string>().substr(0, 17), "2031-02-03 04:05:") << read;

  // A time given on the command line is the PLC's own wall-clock time.
  const json set = RunJson("clock", {"--set", "2032-06-07 08:09:10"});
  EXPECT_EQ(set["clock"].get<std::string>().substr(0, 16), "2032-06-07 08:09") << set;
  // The simulator's clock is checked too, not just the printed answer. Read as UTC it must still
  // show hour 8; a conversion from the machine's local zone would shift it.
  const std::time_t held = std::chrono::system_clock::to_time_t(sim->Clock());
  std::tm utc{};
  gmtime_r(&held, &utc);
  EXPECT_EQ(utc.tm_year, 2032 - 1900);
  EXPECT_EQ(utc.tm_hour, 8);
  EXPECT_EQ(utc.tm_min, 9);
}

TEST_F(S7Cli, EachBadAddressIsRefusedWithStatusTwoBeforeConnecting) {
  const std::pair<const char*, const char*> cases[] = {
      {"X5", "unknown area"},
      {"DB0.DBW0", "data block number must be 1 to 65535"},
      {"DB1.DBQ0", "a data block address goes on with .DBX, .DBB, .DBW or .DBD"},
      {"DB1.DBX0", "bit number missing"},
      {"M0.8", "bit number must be 0 to 7"},
      {"MW10:FLOAT", "unknown type FLOAT"},
      {"DB1.DBW4:REAL", "REAL covers 4 bytes, the address 2"},
      {"MB0:BOOL", "BOOL needs a bit address"},
      {"T5:STRING[4]", "a timer or counter cell holds 2 bytes"},
  };
  for (const auto& [address, reason] : cases) {
    SCOPED_TRACE(address);
    // A good address comes first, so the test also shows that one bad address stops the whole run
    // and that nothing is printed for the good one.
    const Outcome o = Run("read", {"MW10", address});
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_NE(o.err.find(std::string("bad address \"") + address + "\": " + reason), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("accepted addresses:"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // One server serves all the cases, so a zero here covers every run of the loop.
  EXPECT_EQ(sim->GetStats().accepted, 0u);
}

// The connection type and TSAPs reach the wire: a CPU that serves only other ones refuses the
// connection request, one that serves them answers.
TEST_F(S7Cli, ConnectionTypeAndTsapsSelectWhatTheCpuAccepts) {
  // With tsaps unset or types empty the simulator does not restrict that part. The first row fails
  // because the default type is not 0x02, and the fourth because the default local TSAP is not
  // 0x1000. The dotted form is two hex bytes: 10.01 is 0x1001.
  const struct {
    std::optional<std::pair<uint16_t, uint16_t>> tsaps;
    std::vector<uint8_t> types;
    std::vector<std::string> flags;
    int status;
  } cases[] = {
      {std::nullopt, {0x02}, {}, 1},
      {std::nullopt, {0x02}, {"--type", "op"}, 0},
      {std::nullopt, {0x03}, {"--type", "basic"}, 0},
      {std::pair<uint16_t, uint16_t>{0x1000, 0x1001}, {}, {"--remote-tsap", "10.01"}, 1},
      {std::pair<uint16_t, uint16_t>{0x1000, 0x1001}, {}, {"--local-tsap", "10.00", "--remote-tsap", "0x1001"}, 0},
  };
  for (const auto& c : cases) {
    s7sim::Options o;
    o.tsaps = c.tsaps;
    o.connectionTypes = c.types;
    Start(o);
    std::vector<std::string> args{"MW0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome out = Run("read", args);
    SCOPED_TRACE(Describe(out));
    EXPECT_EQ(out.status, c.status);
    // A refused connection request is still counted, so cotp is 1 either way and also shows that
    // the request is not repeated. Setup follows only after the connection is accepted, which is
    // why its count depends on the expected status.
    EXPECT_EQ(sim->GetStats().cotp, 1u);
    EXPECT_EQ(sim->GetStats().setup, c.status == 0 ? 1u : 0u);
  }
}

TEST_F(S7Cli, ExitStatusTellsUsageFromPlcErrors) {
  // Flag bytes 100 and 101 now answer with code 0x05, so a read of MW100 is refused while MW0 in
  // the same run is fine; one refused item is enough for status 1.
  sim->AddReturnCode({.area = Area::kFlags, .start = 100, .size = 2, .code = 0x05});
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    const char* text;  // in the output or the error stream
  };
  // These go straight to RunS7, because Run would always add a subcommand, an address and a
  // timeout. Status 2 stands for command lines the program rejects itself, such as 40000 for an
  // INT that ends at 32767; status 1 stands for failures in reaching the PLC or in its answers.
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "Subcommands:"},
      {"a subcommand's help", {"read", "--help"}, 0, "accepted addresses:"},
      {"no subcommand", {}, 2, "A subcommand is required"},
      {"an unknown option", {"read", sim->Address(), "MW0", "--bogus"}, 2, "--bogus"},
      {"a PDU below 240", {"read", sim->Address(), "MW0", "--pdu", "100"}, 2, "--pdu: Value 100 not in range 240 to 960"},
      {"a PDU above 960", {"info", sim->Address(), "--pdu", "961"}, 2, "--pdu: Value 961 not in range 240 to 960"},
      {"a write without a value", {"write", sim->Address(), "MW0"}, 2, "want ADDR=VALUE"},
      {"a value the type cannot hold", {"write", sim->Address(), "MW0:INT=40000"}, 2, "写入类型转换失败:40000到INT"},
      {"a bad SZL id", {"szl", sim->Address(), "0x12345"}, 2, "bad SZL id"},
      {"an unknown connection type", {"info", sim->Address(), "--type", "hmi"}, 2, "--type"},
      {"a TSAP in neither form", {"info", sim->Address(), "--remote-tsap", "1001"}, 2,
       "a TSAP is written as 10.01 or 0x1001, not 1001"},
      {"a bad clock time", {"clock", sim->Address(), "--set", "tomorrow"}, 2, "bad time"},
      {"an address the PLC refuses", {"read", sim->Address(), "MW0", "MW100", "--timeout", "2"}, 1,
       "error: CPU : Address out of range"},
      {"a data block the PLC lacks", {"write", sim->Address(), "DB9.DBB0=1", "--timeout", "2"}, 1, "error: "},
      {"no PLC listening", {"info", "127.0.0.1:1", "--timeout", "2"}, 1, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome o = RunS7(c.args);
    EXPECT_EQ(o.status, c.status) << Describe(o);
    // Help and error text may go to different streams, so both are searched together.
    EXPECT_NE((o.out + o.err).find(c.text), std::string::npos) << Describe(o);
  }
  // Nothing of a refused write reaches the PLC.
  EXPECT_EQ(sim->Read(Area::kFlags, 0, 0, 2).value(), (base::Bytes{0x02, 0x00}));
}

TEST_F(S7Cli, WatchPrintsOnlyWhatChanged) {
  const Outcome o = Run("watch", {"MW10", "M0.1", "--interval", "0.05", "--count", "3", "--json"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  std::istringstream lines(o.out);
  std::vector<json> seen;
  // Watch prints one JSON object per line, not one array, so each line is parsed by itself. Here a
  // malformed line throws and fails the test.
  for (std::string line; std::getline(lines, line);) seen.push_back(json::parse(line));
  ASSERT_EQ(seen.size(), 2u) << o.out;  // the first poll shows both, the unchanged polls nothing
  EXPECT_EQ(seen[0]["address"], "MW10");
  EXPECT_EQ(seen[0]["value"], 0xABCD);
  EXPECT_EQ(seen[1]["address"], "M0.1");
  EXPECT_FALSE(seen[0]["time"].get<std::string>().empty());
}

}  // namespace
