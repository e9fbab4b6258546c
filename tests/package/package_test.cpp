// The Debian packages made from this build tree with cpack: what each holds, that each depends on
// the runtime list of scripts/deps (which docs/deploy.md shows) and on nothing else, and the
// driver unpacked into a scratch root running and telling its package's version.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the command could not be started or did not exit normally, so it never
// equals a real exit code (0 to 255).
struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs the command through the shell. The redirection is appended to the end of the text, so in a
// pipeline it covers only the last command, and the status is likewise that of the last command.
Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // The length is passed to append because fread adds no terminator; a count of 0 ends the loop at
  // end of output or on an error.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The set drops order and repetition, so two lists compare equal when they name the same packages,
// however they are laid out.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The package names of a Depends field: "libc6 (>= 2.34), libfoo1 | libbar1" gives libc6, libfoo1, libbar1.
std::set<std::string> DependedOn(const std::string& field) {
  // Each match becomes a space rather than nothing, so "a|b" falls into two words instead of
  // joining into "ab".
  const std::string names = std::regex_replace(field, std::regex(R"(\([^)]*\)|[,|])"), " ");
  return Words(names);
}

// Packing is slow, so it happens once for the suite: the tests share the two package paths through
// static members and do not change the packages.
class Packages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/s7-package-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const Ran packed = Shell("cpack --config " S7_BUILD_DIR "/CPackConfig.cmake -B " + dir_);
    ASSERT_EQ(packed.status, 0) << packed.out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      // rfind with position 0 is a prefix test. The underscore ends the package name in the file
      // name, so a package called s7-driver-extra would not be taken for the driver.
      if (name.rfind("s7-driver_", 0) == 0 && entry.path().extension() == ".deb") driver_ = entry.path();
      if (name.rfind("s7-tools_", 0) == 0 && entry.path().extension() == ".deb") tools_ = entry.path();
    }
    ASSERT_FALSE(driver_.empty() || tools_.empty()) << packed.out;
  }
  // This also removes the root directory that the unpacking test creates below dir_.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves a path empty; skipping here keeps the tests from
    // running dpkg-deb without a file.
    if (driver_.empty() || tools_.empty()) GTEST_SKIP() << "no packages were made";
  }

  // Reads one control field and cuts the trailing newlines. For "4.0.13\n" the last other
  // character is at 5, so 6 characters stay; for empty output npos + 1 wraps to 0 and gives an
  // empty string.
  static std::string Field(const std::string& deb, const std::string& name) {
    const Ran r = Shell("dpkg-deb -f " + deb + " " + name);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  static inline std::string dir_, driver_, tools_;
};

// A listing line ends with its path, so searching for the path plus a newline matches the whole
// end of the name: a file config.yaml.bak does not count as config.yaml.
TEST_F(Packages, EachHoldsItsProgramsUnitsSettingsAndDocumentation) {
  const std::string driver = Shell("dpkg-deb -c " + driver_).out;
  for (const char* path : {"./usr/bin/s7-driver", "./usr/lib/systemd/system/s7-driver.service",
                           "./usr/lib/systemd/system/s7-driver@.service", "./etc/s7-driver/config.yaml",
                           "./usr/share/doc/s7-driver/README.md", "./usr/share/doc/s7-driver/deploy.md",
                           "./usr/share/doc/s7-driver/conversion.md", "./usr/share/doc/s7-driver/upgrade.md",
                           "./usr/share/doc/s7-driver/CHANGELOG.md", "./usr/share/doc/s7-driver/copyright",
                           "./usr/share/doc/s7-driver/dashboard.png",
                           "./usr/share/s7-driver/prometheus/s7-driver.rules.yml",
                           "./usr/share/s7-driver/grafana/s7-driver.json"})
    EXPECT_NE(driver.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << driver;
  // The settings file holds broker passwords: not readable by others.
  EXPECT_TRUE(std::regex_search(driver, std::regex(R"(-rw-r----- \S+ +\d+ [-0-9 :]+\./etc/s7-driver/config\.yaml)")))
      << driver;
  // Without the newline this would also match ./usr/bin/s7-driver, which the package does hold.
  EXPECT_EQ(driver.find("./usr/bin/s7\n"), std::string::npos);

  const std::string tools = Shell("dpkg-deb -c " + tools_).out;
  for (const char* path : {"./usr/bin/s7", "./usr/bin/s7sim", "./usr/bin/gateway-sim", "./usr/share/doc/s7-tools/copyright"})
    EXPECT_NE(tools.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << tools;
  // Here the bare name is searched, so a directory or a documentation path of the driver in the
  // tools package fails as well.
  EXPECT_EQ(tools.find("s7-driver"), std::string::npos) << tools;

  // dpkg keeps the plant's edits of the settings file across upgrades.
  const Ran conffiles = Shell("dpkg-deb --info " + driver_ + " conffiles");
  // The comparison is exact: a second conffile, or a missing one, fails.
  EXPECT_EQ(conffiles.out, "/etc/s7-driver/config.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_EQ(Shell("dpkg-deb --info " + driver_ + " " + script).status, 0) << script;
}

TEST_F(Packages, DependOnTheRuntimeListOfScriptsDepsAndDeployGuideAndNothingElse) {
  const std::set<std::string> driver = DependedOn(Field(driver_, "Depends"));
  const std::set<std::string> tools = DependedOn(Field(tools_, "Depends"));
  // libc6 in both lists shows that the fields were really filled; otherwise empty lists could
  // agree with each other below.
  ASSERT_TRUE(driver.count("libc6") && tools.count("libc6")) << Field(driver_, "Depends");
  // The runtime list serves both packages, so it is compared with the union of their dependencies.
  std::set<std::string> both = driver;
  both.insert(tools.begin(), tools.end());

  const Ran listed = Shell(S7_SOURCE_DIR "/scripts/deps --runtime --list");
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(Words(listed.out), both) << "scripts/deps --runtime must list exactly what the packages depend on";

  // grep -A1 gives the marker line and the one after it, and tail keeps the latter. Without the
  // marker the output is empty, which cannot equal a set holding libc6.
  const Ran guide = Shell("grep -A1 '^<!-- runtime-packages' " S7_SOURCE_DIR "/docs/deploy.md | tail -1");
  EXPECT_EQ(Words(guide.out), both) << "docs/deploy.md must show the same list";

  // apt finds everything the packages need (on this machine: installed already).
  const Ran apt = Shell("apt-get -s install " + driver_ + " " + tools_);
  // With -s apt only simulates, so nothing is installed. The paths begin with a slash, which makes
  // apt read them as package files and not as names.
  EXPECT_EQ(apt.status, 0) << apt.out;

  // Build, test and broker packages never.
  const std::regex forbidden(
      R"(-dev$|^(g\+\+.*|gcc.*|clang.*|cmake|ninja-build|mosquitto.*|rabbitmq-server|dpkg-dev|prometheus|gnuplot.*)$|gtest|gmock|benchmark)");
  // The search is partial and only some alternatives are anchored: "-dev" must end the name, "gcc"
  // must begin it, and "gtest" may stand anywhere. So libgcc-s1 passes while gcc-12 does not.
  for (const auto& name : both) EXPECT_FALSE(std::regex_search(name, forbidden)) << name;
}

TEST_F(Packages, TheUnpackedDriverRunsAndTellsTheVersionOfItsPackage) {
  // Both packages go into one root, as on a real machine, and the steps below use programs and
  // files from it.
  const std::string root = dir_ + "/root";
  ASSERT_EQ(Shell("dpkg-deb -x " + driver_ + " " + root).status, 0);
  ASSERT_EQ(Shell("dpkg-deb -x " + tools_ + " " + root).status, 0);

  // 4.0.13+git<commits>.<revision>, "~dirty" for uncommitted changes; 4.0.13 outside a checkout.
  const std::string version = Field(driver_, "Version");
  EXPECT_EQ(Field(tools_, "Version"), version);
  std::smatch m;
  // Group 1 is the whole git suffix, group 2 the twelve hex digits, group 3 the dirty mark.
  // 4.0.13+git7.0123456789ab~dirty thus expects "s7-driver v4.0.13 (git 0123456789ab-dirty)".
  ASSERT_TRUE(std::regex_match(version, m, std::regex(std::string(S7_VERSION) + R"((\+git\d+\.([0-9a-f]{12})(~dirty)?)?)")))
      << version;
  const std::string expected = std::string("s7-driver v") + S7_VERSION +
                               (m[1].matched ? " (git " + m[2].str() + (m[3].matched ? "-dirty" : "") + ")" : "") + "\n";
  const Ran ran = Shell(root + "/usr/bin/s7-driver --version");
  EXPECT_EQ(ran.status, 0);
  // Shell joins both output streams, so a warning on standard error would also break this
  // equality.
  EXPECT_EQ(ran.out, expected);

  // The units start the program the package installed.
  const Ran unit = Shell("grep -h '^ExecStart=' " + root + "/usr/lib/systemd/system/s7-driver.service " + root +
                       "/usr/lib/systemd/system/s7-driver@.service");
  // grep -h leaves out the file names and keeps the order of its arguments: the plain unit first,
  // then the template, whose %i systemd replaces with the instance name.
  EXPECT_EQ(unit.out, "ExecStart=/usr/bin/s7-driver --config=/etc/s7-driver/\n"
                      "ExecStart=/usr/bin/s7-driver --config=/etc/s7-driver/%i/\n");
  // cmp exits with 0 only when the files are identical, so the installed settings are the example
  // file byte for byte.
  EXPECT_EQ(Shell("cmp " + root + "/etc/s7-driver/config.yaml " S7_SOURCE_DIR "/examples/etc/config.yaml").status, 0);
  EXPECT_EQ(Shell(root + "/usr/bin/s7 --help").status, 0);
}

}  // namespace
