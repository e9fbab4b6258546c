#include "sdk/metrics/access.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"

namespace sdk::metrics {
namespace {

// Never asks for a pass phrase (the driver runs unattended): notes that one was wanted instead.
int NoPassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// Why OpenSSL refused: the first error of the queue is the cause ("No such file or directory",
// "no start line", "key values mismatch"), the later ones only say where it passed. The queue is
// left clean for whoever comes next.
std::string OpenSSLReason() {
  const unsigned long e = ERR_peek_error();
  const char* reason = ERR_SYSTEM_ERROR(e) ? std::strerror(ERR_GET_REASON(e)) : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

base::Error Unusable(const char* key, const std::string& path, const std::string& why) {
  return base::Errorf("metrics.tls.%s: cannot use %s: %s", key, path, why);
}

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

base::Error UseCertificate(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(&ctx, NoPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(&ctx, &asked);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1) {
    return Unusable("certFile", certFile, OpenSSLReason());
  }
  const bool used = SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(&ctx, nullptr);
  if (!used) {
    const std::string reason = OpenSSLReason();
    return Unusable("keyFile", keyFile, asked ? "the key is encrypted, and pass phrases are not supported" : reason);
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) return Unusable("keyFile", keyFile, OpenSSLReason());
  return {};
}

BasicAuth::BasicAuth(const std::string& username, const std::string& password) {
  std::string header = httplib::make_basic_authentication_header(username, password).second;  // "Basic <base64>"
  want_ = Digest(std::string_view(header).substr(header.find(' ') + 1));
  OPENSSL_cleanse(header.data(), header.size());
}

bool BasicAuth::Allows(std::string_view authorization) const {
  // "Basic <base64 of user:password>"; the scheme's name is not case-sensitive.
  constexpr std::string_view kScheme = "basic ";
  std::string_view token;
  if (authorization.size() > kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), authorization.begin(),
                 [](char want, char got) { return want == (got >= 'A' && got <= 'Z' ? got - 'A' + 'a' : got); })) {
    token = authorization.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  }
  // Digests of equal size, compared in full: the time taken says nothing about the guess.
  const auto got = Digest(token);
  return CRYPTO_memcmp(got.data(), want_.data(), want_.size()) == 0;
}

}  // namespace sdk::metrics
