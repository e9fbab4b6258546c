/*
 * Checks how the settings are put together from flags, environment, file and defaults, and which
 * error stage and text each bad input gives. Most tests write a config.yaml into a directory of
 * their own and call the loader in-process through Load or MustLoad, with a map in place of the
 * real environment. The tests of exit status and printed output start the probe program through
 * RunProbe instead, because the loader may end the process there. A file must be written before
 * the load that should see it, and a second Write of the same name replaces the first.
 */
#include "sdk/driver/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sdk::driver::Config;
using sdk::driver::SettingsError;
using sdk::driver::SettingsStage;

using Env = std::map<std::string, std::string>;

// A file that cannot be opened gives an empty string, so a child that never created its output
// files reads as one that printed nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A status of -1 covers a failed fork and a child killed by a signal, so neither can pass for a
// real exit status.
struct ChildResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Every test gets a new directory and loses it afterwards, so no settings file leaks from one test
// into the next.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next load starts.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  // Loads in-process with --config pointing at the test directory and the given environment.
  SettingsError Load(std::vector<std::string> args, const Env& env, Config& out) {
    // The program name takes the place of argv[0]. The directory flag goes before the test's own
    // arguments, so a test that passes --config again overrides it.
    args.insert(args.begin(), {"prog", "--config=" + dir_});
    std::vector<const char*> argv;
    // The pointers borrow from args, which must not change between here and the call.
    for (const auto& a : args) argv.push_back(a.c_str());
    return sdk::driver::LoadSettings(static_cast<int>(argv.size()), argv.data(), out,
                                     [&env](const std::string& name) -> std::optional<std::string> {
                                       auto it = env.find(name);
                                       // Only a missing name is reported as unset. A variable set
                                       // to empty is passed on as an empty string, which leaves it
                                       // to the loader to decide what empty means.
                                       if (it == env.end()) return std::nullopt;
                                       return it->second;
                                     });
  }

  Config MustLoad(const std::vector<std::string>& args, const Env& env = {}) {
    Config c;
    const auto err = Load(args, env, c);
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
    // After a failure the caller still gets the config as far as it was filled.
    EXPECT_FALSE(err) << err.text;
    return c;
  }

  // Runs the loader the way the entry does, in a child process with exactly this environment.
  ChildResult RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    // The macro must hold a path to the probe, because execve does not search PATH. It also
    // becomes the child's argv[0], the name its usage text shows.
    std::vector<std::string> all{SETTINGS_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // Both pointer lists are built only after their strings are complete, because growing the
    // string vectors would leave the pointers dangling. execve needs each list to end in a null
    // pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    // The child makes only plain system calls between fork and execve, with everything that
    // allocates done beforehand. Its output goes to files rather than pipes, so the parent can
    // wait first and read afterwards without a full pipe blocking the child.
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit leaves without flushing the stdio buffers copied from the parent, which would print
      // the test output twice. Status 127 tells a probe that could not start from the statuses 0,
      // 1 and 2 the tests expect.
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ChildResult r;
    int status = 0;
    // status is decoded only when waitpid returned this child and it exited by itself; otherwise
    // r.status keeps its -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  std::string dir_;
};

// "YYYY/MM/DD HH:MM:SS " followed by rest and a newline, nothing else.
void ExpectDatedLine(const std::string& line, const std::string& rest) {
  const std::string mask = "dddd/dd/dd dd:dd:dd ";
  // Stops here on a short line, because the loop below indexes the first 20 characters without a
  // further check.
  ASSERT_GE(line.size(), mask.size()) << line;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 'd') EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    else EXPECT_EQ(line[i], mask[i]) << line;
  }
  // Comparing the whole remainder also proves that nothing was printed after this one line.
  EXPECT_EQ(line.substr(mask.size()), rest + "\n");
}

// Each source is set against the next weaker one, with a different value in each, so the result
// tells which source won.
TEST_F(SettingsTest, FlagWinsOverEnvironmentOverFileOverDefault) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    Env env;
    const char* want;
  };
  // The last two rows have a file that does not name project: without a variable the default
  // stands, and with one the variable is taken although the file is silent, because project is
  // also a flag.
  const Case cases[] = {
      {"project: file-proj\n", {}, {}, "file-proj"},
      {"project: file-proj\n", {}, {{"PROJECT", "env-proj"}}, "env-proj"},
      {"project: file-proj\n", {}, {{"PROJECT", ""}}, "file-proj"},  // empty counts as unset
      {"project: file-proj\n", {"--project=flag-proj"}, {{"PROJECT", "env-proj"}}, "flag-proj"},
      {"project: file-proj\n", {"--project", "next-proj"}, {{"PROJECT", "env-proj"}}, "next-proj"},
      {"project: file-proj\n", {"--project="}, {{"PROJECT", "env-proj"}}, ""},  // given empty is given
      {"serviceId: s\n", {}, {}, "default"},
      {"serviceId: s\n", {}, {{"PROJECT", "env-proj"}}, "env-proj"},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.file);
    EXPECT_EQ(MustLoad(c.args, c.env).Project, c.want) << c.file << " " << testing::PrintToString(c.args);
  }
  // The same order for a key that is no flag: environment over file over default.
  Write("config.yaml", "log:\n  level: 6\n");
  // The file says 6 and wins over the default 4; the variable then lowers it to 2 over the same
  // file; with an empty file and no variable the 4 comes back.
  EXPECT_EQ(MustLoad({}, {}).Log.Level, 6);
  EXPECT_EQ(MustLoad({}, {{"LOG.LEVEL", "2"}}).Log.Level, 2);
  Write("config.yaml", "");
  EXPECT_EQ(MustLoad({}, {}).Log.Level, 4);
}

// An empty file is valid and is not the same as a missing one, which fails in the read stage. A
// changed default has to be changed here too.
TEST_F(SettingsTest, EmptyFileGivesTheDefaults) {
  Write("config.yaml", "");
  const Config c = MustLoad({});
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.Driver.ID, "");
  EXPECT_EQ(c.DriverGrpc.Host, "driver");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 0);  // NewApp's fall-back, not a settings default
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5);
  // 256 << 20 is 268435456.
  EXPECT_EQ(c.DriverGrpc.MaxMessageSize, 256 << 20);
  EXPECT_EQ(c.Log.Level, 4);
  EXPECT_EQ(c.Log.Format, "text");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.Log.RotationCount, 0u);
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbit");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(c.MQ.Rabbit.VHost, "");
  EXPECT_EQ(c.MQ.Spool.Dir, "");  // no spool
  EXPECT_EQ(c.MQ.Spool.Bytes, 1ull << 30);
  EXPECT_EQ(c.MQ.Spool.MaxAge, 604800u);
  EXPECT_EQ(c.MQ.Spool.Sync, 1.0);
  EXPECT_FALSE(c.MQ.Spool.Logs);
}

// Letter case is ignored at each level of nesting, in block maps as well as in maps written with
// braces.
TEST_F(SettingsTest, KeysMatchWithoutCase) {
  Write("config.yaml", "ServiceId: a\nDRIVERGRPC:\n  PORT: 1\n  Health: {RequestTime: 7}\nLog: {LEVEL: 5, outputfile: x}\n");
  Config c = MustLoad({});
  EXPECT_EQ(c.ServiceID, "a");
  EXPECT_EQ(c.DriverGrpc.Port, 1);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 7);
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.OutputFile, "x");
  Write("config.yaml", "SERVICEID: b\n");
  EXPECT_EQ(MustLoad({}).ServiceID, "b");
  // Two spellings of one key are one key; the later wins.
  Write("config.yaml", "serviceId: first\nSERVICEID: second\n");
  EXPECT_EQ(MustLoad({}).ServiceID, "second");
}

// A variable is named by the key's full dotted path in capitals. It counts only if the key is
// already known from a default, a flag or the settings file, so one that matches no known key is
// dropped without an error.
TEST_F(SettingsTest, EnvironmentOnlyForKnownKeys) {
  const Env env = {{"DRIVER.ID", "env-id"},         {"DRIVER.NAME", "env-name"}, {"LOG.LEVEL", "6"},
                   {"MQ.MQTT.PASSWORD", "secret"}, {"SERVICEID", "env-svc"},    {"MQ.RABBIT.QUEUE", "q"}};
  Write("config.yaml", "driver:\n  name: file-name\n");
  Config c = MustLoad({}, env);
  EXPECT_EQ(c.Driver.ID, "");  // the file does not name driver.id
  EXPECT_EQ(c.Driver.Name, "env-name");
  EXPECT_EQ(c.Log.Level, 6);  // known from its default
  EXPECT_EQ(c.ServiceID, "env-svc");  // known from its flag
  // The password and the queue have variables set, but no default, flag or file line makes these
  // keys known, so both stay empty.
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.Rabbit.Queue, "");

  // Now the file names driver.id and the password. The password has no value there, yet the key
  // alone is enough to let its variable in.
  Write("config.yaml", "driver:\n  id: file-id\nmq:\n  mqtt:\n    password:\n");
  c = MustLoad({}, env);
  EXPECT_EQ(c.Driver.ID, "env-id");
  EXPECT_EQ(c.MQ.MQTT.Password, "secret");  // named, though empty, in the file
}

// One broker gets its TLS settings from variables and the other from the file, so a mix-up between
// the two would show.
TEST_F(SettingsTest, BrokerTLSComesFromTheFileOrTheEnvironment) {
  Write("config.yaml", "mq:\n  rabbit:\n    tls: {caFile: /etc/ca.pem, certFile: /etc/c.pem, insecureSkipVerify: true}\n");
  Config c = MustLoad({}, {{"MQ.MQTT.TLS.CAFILE", "/env/ca.pem"}, {"MQ.MQTT.TLS.KEYFILE", "/env/k.pem"}});
  EXPECT_EQ(c.MQ.MQTT.TLS.CAFile, "/env/ca.pem");  // known from its default
  EXPECT_EQ(c.MQ.MQTT.TLS.KeyFile, "/env/k.pem");
  EXPECT_FALSE(c.MQ.MQTT.TLS.InsecureSkipVerify);
  EXPECT_EQ(c.MQ.Rabbit.TLS.CAFile, "/etc/ca.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.CertFile, "/etc/c.pem");
  EXPECT_TRUE(c.MQ.Rabbit.TLS.InsecureSkipVerify);
}

// File and variables fill different fields of the same TLS group here, so setting one field must
// not reset its neighbours.
TEST_F(SettingsTest, LinkTLSAndMetricsAccessComeFromTheFileOrTheEnvironment) {
  Write("config.yaml",
        "driverGrpc:\n  tls: {caFile: /etc/ca.pem, serverName: platform.plant}\n"
        "metrics:\n  listen: ':9102'\n  tls: {certFile: /etc/m.pem}\n  password: from-file\n");
  Config c = MustLoad({}, {{"DRIVERGRPC.TLS.CERTFILE", "/env/c.pem"}, {"DRIVERGRPC.TLS.KEYFILE", "/env/k.pem"},
                           {"METRICS.TLS.KEYFILE", "/env/mk.pem"}, {"METRICS.USERNAME", "scraper"},
                           {"METRICS.PASSWORD", "from-env"}});
  EXPECT_EQ(c.DriverGrpc.TLS.CAFile, "/etc/ca.pem");
  EXPECT_EQ(c.DriverGrpc.TLS.ServerName, "platform.plant");
  EXPECT_EQ(c.DriverGrpc.TLS.CertFile, "/env/c.pem");  // known from its default
  EXPECT_EQ(c.DriverGrpc.TLS.KeyFile, "/env/k.pem");
  EXPECT_EQ(c.Metrics.Listen, ":9102");
  EXPECT_EQ(c.Metrics.TLS.CertFile, "/etc/m.pem");
  EXPECT_EQ(c.Metrics.TLS.KeyFile, "/env/mk.pem");
  EXPECT_EQ(c.Metrics.Username, "scraper");
  EXPECT_EQ(c.Metrics.Password, "from-env");  // named in the file, as the broker passwords must be

  Write("config.yaml", "");
  // The variable is the same as before, but the empty file no longer names metrics.password, so it
  // is ignored.
  c = MustLoad({}, {{"METRICS.PASSWORD", "from-env"}});
  EXPECT_FALSE(c.DriverGrpc.TLS.On());
  EXPECT_EQ(c.Metrics.Password, "");
}

TEST_F(SettingsTest, TextValuesConvertToTheFieldType) {
  // Variables reach only known keys, so the file names these two to be sure that LOG.ENABLEHOOK
  // and LOG.HOOKLEVELS are looked at.
  Write("config.yaml", "log:\n  enableHook: false\n  hookLevels: [a]\n");
  struct Case {
    const char* var;
    const char* value;
    const char* err;  // empty: success
  };
  // The numbers sit at the edges of their types. 9223372036854775808 is 2^63, one more than int64
  // holds, and must be refused; 18446744073709551615 is 2^64 - 1, the largest uint64, and must
  // pass. A negative text for an unsigned field is an error and does not wrap round.
  const Case cases[] = {
      {"LOG.LEVEL", "0x10", ""},
      {"LOG.LEVEL", "-3", ""},
      {"LOG.LEVEL", "abc", "cannot parse 'log.Level' as int64: \"abc\""},
      {"LOG.LEVEL", "9223372036854775808", "cannot parse 'log.Level' as int64: \"9223372036854775808\""},
      {"LOG.ROTATIONCOUNT", "18446744073709551615", ""},
      {"LOG.ROTATIONCOUNT", "-1", "cannot parse 'log.RotationCount' as uint64: \"-1\""},
      {"LOG.ENABLEHOOK", "true", ""},
      {"LOG.ENABLEHOOK", "yes", "cannot parse 'log.EnableHook' as bool: \"yes\""},
      {"LOG.HOOKLEVELS", "x,y", ""},
      {"S7.STATEINTERVAL", "2.5", ""},
      {"S7.STATEINTERVAL", "1s", "cannot parse 's7.stateInterval' as float64: \"1s\""},
      {"S7.CONNECTIONTYPE", "op", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = Load({}, {{c.var, c.value}}, cfg);
    // The loop only separates success from failure; the converted values of the accepted texts are
    // checked after it.
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << c.var << "=" << c.value << ": " << err.text;
    } else {
      EXPECT_EQ(err.stage, SettingsStage::kDecode) << c.var << "=" << c.value;
      EXPECT_EQ(err.text, c.err);
    }
  }
  // 0x10 is read as hexadecimal, giving 16, and the comma splits x,y into two list items.
  Config cfg = MustLoad({}, {{"LOG.LEVEL", "0x10"}, {"LOG.ENABLEHOOK", "true"}, {"LOG.HOOKLEVELS", "x,y"}});
  EXPECT_EQ(cfg.Log.Level, 16);
  EXPECT_TRUE(cfg.Log.EnableHook);
  EXPECT_EQ(cfg.Log.HookLevels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(MustLoad({}, {{"LOG.ROTATIONCOUNT", "18446744073709551615"}}).Log.RotationCount,
            std::numeric_limits<uint64_t>::max());
  const Config s7 = MustLoad({}, {{"S7.STATEINTERVAL", "2.5"}, {"S7.CONNECTIONTYPE", "op"}});
  EXPECT_EQ(s7.S7.StateInterval, 2.5);
  EXPECT_EQ(s7.S7.ConnectionType, "op");
  EXPECT_EQ(MustLoad({}).S7.StateInterval, 0);  // off unless asked for
  EXPECT_EQ(MustLoad({}).S7.ConnectionType, "pg");
}

// A value of the wrong kind fails in the decode stage, not the read stage, since the file itself
// is valid YAML. The error names the key by its path, and a bad list element as an item of its
// list.
TEST_F(SettingsTest, FileValuesOfTheWrongShapeFailDecoding) {
  struct Case {
    const char* file;
    const char* err;
  };
  const Case cases[] = {
      {"serviceId: [a]\n", "'serviceId' expected a single value, got a list"},
      {"driver: x\n", "'driver' expected a map, got a text"},
      {"log:\n  hookLevels: [a, [b]]\n", "'log.HookLevels item' expected a text, got a list"},
      {"log:\n  rotationCount: -1\n", "cannot parse 'log.RotationCount' as uint64: \"-1\""},
      {"driverGrpc:\n  port: '90x'\n", "cannot parse 'driverGrpc.port' as int64: \"90x\""},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.file);
    Config cfg;
    const auto err = Load({}, {}, cfg);
    EXPECT_EQ(err.stage, SettingsStage::kDecode) << c.file;
    EXPECT_EQ(err.text, c.err);
  }
  // YAML numbers and booleans reach the fields the way the platform's decoding takes them.
  Write("config.yaml", "log:\n  level: 5.9\n  enableHook: 1\n  maxAge: true\n  hookLevels: a,b\ndriverGrpc:\n  port: '12'\n");
  // 5.9 loses its fraction and becomes 5, the number 1 becomes true, true becomes 1, the text a,b
  // becomes two items, and the quoted '12' becomes a number.
  const Config c = MustLoad({});
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_TRUE(c.Log.EnableHook);
  EXPECT_EQ(c.Log.MaxAge, 1);
  EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.DriverGrpc.Port, 12);
}

TEST_F(SettingsTest, SettingsFileFoundByExtensionOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // an empty text makes a directory
    const char* want;                                         // project, or nullptr: not found
  };
  // json goes before yaml and yml before ini, and a bare config file is accepted too. A directory
  // named config.json is passed over and the search goes on to config.env. config.txt alone counts
  // as not found, so the extension must be a known one.
  const Case cases[] = {
      {{{"config.yaml", "project: yaml"}, {"config.json", "project: json"}}, "json"},
      {{{"config.ini", "project: ini"}, {"config.yml", "project: yml"}}, "yml"},
      {{{"config", "project: bare"}, {"config.txt", "project: txt"}}, "bare"},
      {{{"config.json", ""}, {"config.env", "project: env"}}, "env"},
      {{{"config.txt", "project: txt"}}, nullptr},
  };
  for (const auto& c : cases) {
    // The directory is emptied for each case, since a config.json left from the first one would
    // win over the files of later ones.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const auto& [name, text] : c.files) {
      if (text.empty()) std::filesystem::create_directory(dir_ + "/" + name);
      else Write(name, text);
    }
    Config cfg;
    const auto err = Load({}, {}, cfg);
    if (c.want != nullptr) {
      EXPECT_FALSE(err) << err.text;
      EXPECT_EQ(cfg.Project, c.want);
    } else {
      EXPECT_EQ(err.stage, SettingsStage::kRead);
      EXPECT_EQ(err.text, "Config File \"config\" Not Found in \"[" + dir_ + "]\"");
    }
  }
}

TEST_F(SettingsTest, MalformedFileFailsReading) {
  // The texts fail for different reasons: broken syntax, a top level that is a list or plain text
  // instead of a map, nesting 100000 deep, an alias to itself, and aliases that multiply. In the
  // last text each anchor holds ten of the one before, so six levels make f stand for 10^6 values.
  const std::string cases[] = {
      "project: [unclosed\n",
      "- a\n- b\n",
      "just text",
      std::string(100000, '['),
      "a: &a [*a, *a]\n",  // an alias inside its own anchor
      // Each level doubles: far more values than any settings file has.
      "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
  };
  for (const auto& text : cases) {
    Config cfg;
    const auto err = sdk::driver::ReadSettingsText(text, cfg);
    EXPECT_EQ(err.stage, SettingsStage::kRead) << text.substr(0, 80);
    // Only the prefix is compared; the rest of the message depends on the text that failed.
    EXPECT_EQ(err.text.rfind("While parsing config: ", 0), 0u) << err.text;
  }
  std::string deep;
  // Line i is indented by i blanks, so each dash opens a list inside the list above it, 3000
  // levels in all. This reaches great depth by indentation, where the brackets above did it in one
  // line.
  for (int i = 0; i < 3000; ++i) deep += std::string(static_cast<size_t>(i), ' ') + "- \n";
  Config cfg;
  EXPECT_EQ(sdk::driver::ReadSettingsText(deep, cfg).stage, SettingsStage::kRead);
}

TEST_F(SettingsTest, FlagErrorsAskForUsage) {
  // A valid file is in place, so an error can come only from the flags.
  Write("config.yaml", "");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Asking for help is reported through the same stage as a wrong flag and differs only in its
  // text. --project fails here because it is the last argument and has no value after it.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--serviceid=a"}, "unknown flag: --serviceid"},  // flag names are exact
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--project"}, "flag needs an argument: --project"},
      {{"--help"}, "help requested"},
      {{"-h"}, "help requested"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = Load(c.args, {}, cfg);
    EXPECT_EQ(err.stage, SettingsStage::kUsage) << testing::PrintToString(c.args);
    EXPECT_EQ(err.text, c.err);
  }
  // Arguments that are not flags are ignored, "--" ends the flags, a value may start with a dash.
  const Config c = MustLoad({"run", "--serviceId", "-s1", "--", "--nope"});
  // "run" is skipped, --serviceId takes the next argument although it looks like a flag, and
  // --nope is not refused because it stands after the "--".
  EXPECT_EQ(c.ServiceID, "-s1");
}

// The variable CONFIG and a config key in the file both point back at the first directory, whose
// project is "here". Getting "other" shows that neither was followed, and that the later --config
// wins over the one Load puts in front.
TEST_F(SettingsTest, SettingsDirectoryComesFromTheFlagOnly) {
  std::filesystem::create_directory(dir_ + "/other");
  Write("config.yaml", "project: here\n");
  Write("other/config.yaml", "project: other\nconfig: " + dir_ + "\n");
  EXPECT_EQ(MustLoad({"--config", dir_ + "/other"}, {{"CONFIG", dir_}}).Project, "other");
}

// The program name is passed in and printed as given. serviceId shows no default because its
// default is empty.
TEST(SettingsUsage, ListsTheThreeFlags) {
  EXPECT_EQ(sdk::driver::SettingsUsage("s7-driver"),
            "Usage of s7-driver:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");
}

TEST_F(SettingsTest, ProcessLoadsFromItsEnvironment) {
  Write("config.yaml", "project: file-proj\ndriver:\n  id: file-id\n");
  // The variable beats the file for project and the default for log.level, while driver.id keeps
  // the file's value because no variable is set for it.
  ChildResult r = RunProbe({"--config=" + dir_, "--serviceId", "s1"}, {"PROJECT=env-proj", "LOG.LEVEL=5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "project=env-proj serviceId=s1 driver.id=file-id log.level=5\n");
  // The flag now beats the variable, and DRIVER.ID is taken because the file names that key.
  // LOG.LEVEL is gone from the environment, so the default 4 returns.
  r = RunProbe({"--config", dir_, "--project=flag-proj"}, {"PROJECT=env-proj", "DRIVER.ID=env-id"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "project=flag-proj serviceId= driver.id=env-id log.level=4\n");
}

TEST_F(SettingsTest, MissingSettingsFileEndsWithStatusOne) {
  // The path is given with a slash at its end, which the message leaves out. Empty output shows
  // that the probe ended before its own print.
  const ChildResult r = RunProbe({"--config=" + dir_ + "/none/"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ExpectDatedLine(r.err, "读取配置错误, Config File \"config\" Not Found in \"[" + dir_ + "/none]\"");
}

// A decode failure ends the process with the same status as a missing file; only the text on
// stderr tells them apart.
TEST_F(SettingsTest, UndecodableSettingsEndWithStatusOne) {
  Write("config.yaml", "log:\n  level: abc\n");
  const ChildResult r = RunProbe({"--config=" + dir_}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ExpectDatedLine(r.err, "配置解析错误:  cannot parse 'log.Level' as int64: \"abc\"");
}

TEST_F(SettingsTest, BadFlagEndsWithUsageAndStatusTwo) {
  Write("config.yaml", "");
  // --help ends like a wrong flag: status 2, with the message and the usage on stderr and nothing
  // on stdout.
  for (const char* flag : {"--nope", "--help"}) {
    const ChildResult r = RunProbe({"--config=" + dir_, flag}, {});
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "");
    const std::string error = std::string(flag) == "--nope" ? "unknown flag: --nope" : "help requested";
    EXPECT_EQ(r.err, error + "\n" + sdk::driver::SettingsUsage(SETTINGS_PROBE));
  }
}

}  // namespace
