#pragma once
// Who may read the metrics endpoint: its TLS certificate and HTTP basic authentication.

#include <openssl/ssl.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sdk::metrics {

// Loads the certificate chain and its private key (PEM files) into ctx. An error names the settings
// key (metrics.tls.certFile or .keyFile) and OpenSSL's reason, never the content of a file; an
// encrypted key is refused instead of prompting for its pass phrase.
base::Error UseCertificate(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile);

// One user name and password, checked against a request's Authorization header without telling
// by its timing how much of a guess was right. Only a digest of the expected credentials is kept.
class BasicAuth {
 public:
  BasicAuth(const std::string& username, const std::string& password);
  bool Allows(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> want_{};
};

}  // namespace sdk::metrics
