#pragma once
// Throw-away certificates for the TLS tests, made with openssl in a directory of the test's own.

#include <string>

namespace testcerts {

// Makes in `dir` (created if missing), all PEM, EC keys:
//   ca.crt            a CA that signs the rest
//   server.crt/.key   for localhost and 127.0.0.1
//   other.crt/.key    for another host, platform.plant.example
//   client.crt/.key   a client certificate, issued to "driver"
//   wrong-ca.crt      a CA that signs none of these
// False, with a test failure that shows openssl's output, when they cannot be made.
bool Make(const std::string& dir);

}  // namespace testcerts
