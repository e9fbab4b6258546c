#pragma once
// Throw-away certificates for the TLS tests, made with openssl in a directory of the test's own.

#include <string>

#include <gtest/gtest.h>

namespace testcerts {

// Makes in `dir` (created if missing), all PEM, EC keys:
//   ca.crt            a CA that signs the rest
//   server.crt/.key   for localhost and 127.0.0.1
//   other.crt/.key    for another host, platform.plant.example
//   client.crt/.key   a client certificate, issued to "driver"
//   wrong-ca.crt      a CA that signs none of these
// False, with a test failure that shows openssl's output, when they cannot be made.
bool Make(const std::string& dir);

// A suite whose tests share one set of those certificates, made once per process; its tests are
// skipped (after the failure that says why) when openssl cannot make them.
class Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  // The certificates' directory, and a file in it ("ca.crt").
  static const std::string& Dir();
  static std::string File(const std::string& name) { return Dir() + "/" + name; }
};

}  // namespace testcerts
