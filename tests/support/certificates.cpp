/*
 * Makes the test certificates by writing a shell script into the target directory and running it,
 * with all output kept in a log there. Suite starts this when its first test suite is set up and
 * remembers the outcome for the rest of the process. Each test then checks that outcome in SetUp
 * and is skipped if there are no certificates.
 */
#include "tests/support/certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace testcerts {

bool Make(const std::string& dir) {
  // EC keys: made in milliseconds where RSA keys take a noticeable part of a second each.
  const std::string script = R"(set -e
cd ")" + dir + R"("
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $key -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt
openssl req -x509 $key -days 2 -subj /CN=wrong-ca -keyout wrong-ca.key -out wrong-ca.crt
signed() {  # name, subject[, extensions]
  openssl req $key -subj "$2" -keyout "$1.key" -out "$1.csr"
  ext=
  if [ -n "${3:-}" ]; then printf '%s\n' "$3" > "$1.ext"; ext="-extfile $1.ext"; fi
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 $ext -out "$1.crt"
}
signed server /CN=localhost 'subjectAltName=DNS:localhost,IP:127.0.0.1'
signed other /CN=platform.plant.example 'subjectAltName=DNS:platform.plant.example'
signed client /CN=driver
chmod 644 ./*.key
)";
  std::error_code ignored;  // a directory that cannot be made shows as openssl failing in it
  std::filesystem::create_directories(dir, ignored);
  std::ofstream(dir + "/make.sh") << script;
  const std::string log = dir + "/openssl.log";
  const int status = std::system(("sh " + dir + "/make.sh >" + log + " 2>&1").c_str());
  // client.crt is the last certificate the script makes, so its presence stands for the whole set.
  if (status != 0 || !std::ifstream(dir + "/client.crt")) {
    std::ostringstream out;
    out << std::ifstream(log).rdbuf();
    ADD_FAILURE() << "openssl made no certificates:\n" << out.str();
    return false;
  }
  return true;
}

namespace {
bool g_made = false;
}  // namespace

const std::string& Suite::Dir() {
  // The process id keeps test programs that run at the same time out of each other's directory.
  static const std::string dir = ::testing::TempDir() + "/certs_" + std::to_string(getpid());
  return dir;
}

void Suite::SetUpTestSuite() {
  // The static runs Make once, so a failure is also reported once and not tried again.
  static const bool made = Make(Dir());
  g_made = made;
}

void Suite::SetUp() {
  if (!g_made) GTEST_SKIP() << "no certificates";
}

}  // namespace testcerts
