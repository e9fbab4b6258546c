/*
 * Turns the TLS settings into gRPC channel credentials, or into an error that names the settings
 * key at fault. CheckTLS and DialCredentials both rely on Read, which loads the PEM files and
 * tests them with OpenSSL before gRPC gets their text. Nothing is cached between calls, so each
 * dial with TLS on reads and checks the files again.
 */
#include "sdk/driver/grpc/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/sprintf.h"

namespace sdk::driver::grpc {
namespace {

// Certificates and keys are a few kilobytes; a path that names something endless (a device, a
// pipe) must not hold up the start.
constexpr size_t kMaxPemSize = 1 << 20;

base::Error Bad(const char* key, const std::string& why) { return base::Errorf("driverGrpc.tls.%s: %s", key, why); }

base::Result<std::string> ReadPem(const char* key, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Bad(key, base::Sprintf("cannot read %s: %s", path, std::strerror(errno)));
  std::string text;
  char buf[4096];
  size_t n = 0;
  while (text.size() <= kMaxPemSize && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return Bad(key, base::Sprintf("cannot read %s: %s", path, std::strerror(err)));
  // The loop stops once the text passes the limit, so an endless source costs at most one extra
  // 4096-byte chunk. A file of exactly 1048576 bytes is accepted; one byte more is refused.
  if (text.size() > kMaxPemSize) {
    return Bad(key, base::Sprintf("%s is larger than %d bytes, not a PEM file", path, static_cast<int64_t>(kMaxPemSize)));
  }
  return text;
}

// Never asks for a pass phrase: an encrypted key is refused rather than block the start on a prompt.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads pem in place without copying it, so pem must outlive the returned reader. The int
// cast cannot overflow for texts from ReadPem, which caps their size.
Bio Reader(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// The first certificate of pem (others, and blocks of other kinds, are skipped).
Certificate FirstCertificate(const std::string& pem) {
  Bio in = Reader(pem);
  Certificate cert(in ? PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could take them for its own failure.
  ERR_clear_error();
  return cert;
}

// Skips blocks that are not private keys, so it also finds a key stored after certificates in the
// same file. Null when there is none or it is encrypted.
PrivateKey FirstKey(const std::string& pem) {
  Bio in = Reader(pem);
  PrivateKey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// The PEM texts of the settings. The key is wiped from memory when they go.
struct Files {
  std::string roots, chain, key;
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  Files(Files&&) = default;
  ~Files() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Gives empty texts with TLS off, roots alone without a client certificate, and all three texts
// with one. The first failed check ends the reading.
base::Result<Files> Read(const TLS& tls) {
  if (!tls.On()) {
    // Without caFile the link would be plain text, so another TLS setting left filled in is
    // reported instead of being ignored.
    const std::pair<const char*, const std::string*> needCA[] = {
        {"certFile", &tls.CertFile}, {"keyFile", &tls.KeyFile}, {"serverName", &tls.ServerName}};
    for (const auto& [key, value] : needCA) {
      if (!value->empty()) return Bad(key, "set without caFile, which turns TLS on");
    }
    return Files{};
  }
  if (!tls.KeyFile.empty() && tls.CertFile.empty()) return Bad("keyFile", "set without certFile");
  Files f;
  auto roots = ReadPem("caFile", tls.CAFile);
  if (!roots.ok()) return roots.error();
  f.roots = std::move(*roots);
  if (!FirstCertificate(f.roots)) return Bad("caFile", tls.CAFile + " holds no PEM certificate");
  if (tls.CertFile.empty()) return f;

  auto chain = ReadPem("certFile", tls.CertFile);
  if (!chain.ok()) return chain.error();
  f.chain = std::move(*chain);
  const Certificate cert = FirstCertificate(f.chain);
  if (!cert) return Bad("certFile", tls.CertFile + " holds no PEM certificate");
  // With no keyFile the key is looked for in certFile, and later errors then name certFile as the
  // key to correct.
  const bool separate = !tls.KeyFile.empty();
  const char* keyKey = separate ? "keyFile" : "certFile";
  const std::string& keyPath = separate ? tls.KeyFile : tls.CertFile;
  if (separate) {
    auto key = ReadPem("keyFile", tls.KeyFile);
    if (!key.ok()) return key.error();
    f.key = std::move(*key);
  } else {
    f.key = f.chain;
  }
  const PrivateKey key = FirstKey(f.key);
  if (!key) return Bad(keyKey, keyPath + " holds no unencrypted PEM private key");
  // Compares the key with the first certificate in the file, so the client's own certificate must
  // come before any intermediates.
  const bool belongs = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!belongs) return Bad(keyKey, base::Sprintf("the key in %s does not belong to the certificate in %s", keyPath, tls.CertFile));
  return f;
}

}  // namespace

base::Error CheckTLS(const TLS& tls) {
  auto files = Read(tls);
  return files.ok() ? base::Error() : files.error();
}

base::Result<std::shared_ptr<::grpc::ChannelCredentials>> DialCredentials(const TLS& tls, ::grpc::ChannelArguments& args) {
  if (!tls.On()) return ::grpc::InsecureChannelCredentials();
  auto files = Read(tls);
  if (!files.ok()) return files.error();
  ::grpc::SslCredentialsOptions options;
  // Chain and key stay empty when no client certificate is configured, and gRPC then presents
  // none.
  options.pem_root_certs = files->roots;
  options.pem_cert_chain = files->chain;
  options.pem_private_key = files->key;
  auto creds = ::grpc::SslCredentials(options);
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  if (!tls.ServerName.empty()) args.SetSslTargetNameOverride(tls.ServerName);
  return creds;
}

std::string PlatformName(const Config& cfg) {
  std::string how = !cfg.TLS.On()                ? "plain text"
                    : cfg.TLS.ServerName.empty() ? "TLS"
                                                 : "TLS, name " + cfg.TLS.ServerName;
  return base::Sprintf("%s:%d (%s)", cfg.Host, cfg.Port, how);
}

}  // namespace sdk::driver::grpc
