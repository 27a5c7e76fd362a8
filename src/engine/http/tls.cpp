/*
 * Builds TLS server contexts from PEM files, and makes the certificate and key itself when the
 * caller names neither. For such a caller ServerTLS takes the directory held under g_mu, has
 * GenerateSelfSigned fill it if either file is absent, then loads both files. SetDefaultKeyPairDir
 * only influences later ServerTLS calls, so it has to run before the listeners are set up.
 */
#include "engine/http/tls.h"

#include "engine/log/log.h"
#include "engine/util/process.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace engine::http {

namespace {
// Guards g_dir, which is copied in and out so that no reference to it outlives the lock.
std::mutex g_mu;
std::string g_dir = ".vexa";

// TLS 1.3 suites first, then TLS 1.2 ones, in the listeners' order of preference.
constexpr const char* kSuites13 = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// OpenSSL configures TLS 1.2 ciphers apart from the 1.3 suites, hence a second list. The generated
// P-256 key can only use the ECDSA entries; the RSA ones need an RSA certificate from the caller.
constexpr const char* kCiphers12 =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA";

// Takes the oldest entry off the calling thread's OpenSSL error queue; 0 means the queue was
// empty.
std::string OpenSSLError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}
}  // namespace

void SetDefaultKeyPairDir(std::string dir) {
  std::lock_guard lk(g_mu);
  g_dir = std::move(dir);
}

std::string DefaultKeyPairDir() {
  std::lock_guard lk(g_mu);
  return g_dir;
}

// Failures after the key and certificate objects exist are kept in err instead of returned, so
// that both are freed at the end. The key is written first, and the certificate only if that
// worked.
util::Error GenerateSelfSigned(const std::string& certfile, const std::string& keyfile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return util::Error("generate key: " + OpenSSLError());
  X509* x = X509_new();
  util::Error err;
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(time(nullptr)));
  // Valid from an hour ago, so that a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject marks it self-signed. The signature covers all fields, so they must be
  // set before X509_sign.
  X509_set_issuer_name(x, name);
  if (!X509_sign(x, key, EVP_sha256())) err = util::Error("sign certificate: " + OpenSSLError());
  if (!err) {
    std::error_code ec;
    auto parent = std::filesystem::path(keyfile).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // The private key is readable by the owner only.
    int fd = util::OpenOwnerOnly(keyfile);
    FILE* kf = fd < 0 ? nullptr : fdopen(fd, "w");
    // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here.
    // After success fclose closes it.
    if (fd >= 0 && !kf) ::close(fd);
    if (!kf) {
      err = util::Error("open " + keyfile + " failed");
    } else {
      if (!PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr)) err = util::Error("write key");
      std::fclose(kf);
    }
  }
  if (!err) {
    FILE* cf = std::fopen(certfile.c_str(), "w");
    if (!cf) {
      err = util::Error("open " + certfile + " failed");
    } else {
      if (!PEM_write_X509(cf, x)) err = util::Error("write certificate");
      std::fclose(cf);
    }
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return err;
}

util::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTLS(const std::string& certfile,
                                                                    const std::string& keyfile) {
  namespace ssl = boost::asio::ssl;
  std::string cert = certfile, key = keyfile;
  if (cert.empty() && key.empty()) {
    std::string dir = DefaultKeyPairDir();
    cert = (std::filesystem::path(dir) / "cert.pem").string();
    key = (std::filesystem::path(dir) / "key.pem").string();
    std::error_code ec;
    // One missing file regenerates both, since a key only works with its own certificate.
    if (!std::filesystem::exists(cert, ec) || !std::filesystem::exists(key, ec)) {
      if (auto e = GenerateSelfSigned(cert, key)) return e;
      log::LocaleLogger().Info("generated self-signed certificate", {log::Str("cert", cert), log::Str("key", key)});
    }
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Without this option OpenSSL follows the client's order of TLS 1.2 ciphers, not the list's.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_ciphersuites(ctx->native_handle(), kSuites13);
  SSL_CTX_set_cipher_list(ctx->native_handle(), kCiphers12);
  boost::system::error_code ec;
  // The certificate goes first: OpenSSL checks a key against the certificate of the same type
  // already loaded, so a mismatch is reported here.
  ctx->use_certificate_chain_file(cert, ec);
  if (!ec) ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return util::Error(ec.message() + " (" + cert + ", " + key + ")");
  return ctx;
}

}  // namespace engine::http
