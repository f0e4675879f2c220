#pragma once
// A throw-away certificate authority and TLS server side for tests: a CA,
// a server certificate it signs for chosen DNS names and IP addresses, the
// CA's PEM file (point SSL_CERT_FILE at it), and the server end of a TLS
// session over an accepted socket (see loopback_server.h).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const {
    SSL_free(s);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

inline Pkey rsaKey() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!k) throw std::runtime_error("test key generation failed");
  return k;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with `key`, signed by (issuer, issuerKey), or self-signed when issuer is null.
inline Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                     const std::string& subjectAltNames) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames);
  }
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("test signing failed");
  return cert;
}

// A CA with one server certificate.
class TestCa {
 public:
  // `subjectAltNames` like "DNS:localhost,IP:127.0.0.1".
  explicit TestCa(const std::string& subjectAltNames)
      : caKey_(rsaKey()),
        caCert_(makeCert("Quorvane Test CA", caKey_.get(), nullptr, nullptr, true, "")),
        serverKey_(rsaKey()),
        serverCert_(makeCert("test server", serverKey_.get(), caCert_.get(), caKey_.get(), false, subjectAltNames)) {
    char path[] = "/tmp/qv-test-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, caCert_.get());
    std::fclose(f);
    caFile_ = path;
  }
  ~TestCa() { ::unlink(caFile_.c_str()); }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate as a PEM file.
  const std::string& caFile() const { return caFile_; }

  // A server context with the server certificate. `tls12Ciphers` non-empty
  // limits the server to TLS 1.2 with those suites.
  SslCtxPtr serverContext(const std::string& tls12Ciphers = "") const {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), serverCert_.get());
    SSL_CTX_use_PrivateKey(ctx.get(), serverKey_.get());
    if (!tls12Ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx.get(), tls12Ciphers.c_str());
    }
    return ctx;
  }

 private:
  Pkey caKey_;
  Cert caCert_;
  Pkey serverKey_;
  Cert serverCert_;
  std::string caFile_;
};

// The server end of a TLS session over an accepted socket; null when the
// handshake fails (a client that refused the certificate, for instance).
inline SslPtr acceptTls(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

// Reads once from the session: up to 64 KiB of application data, "" at the end.
inline std::string tlsReadSome(SSL* ssl) {
  char buf[65536];
  int n = SSL_read(ssl, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline void tlsWrite(SSL* ssl, const std::string& bytes) { SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }

}  // namespace testsupport
