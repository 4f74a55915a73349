// Throwaway certificates for the translator's TLS tests, made with OpenSSL
// at run time: a CA, and server certificates it signs for given names.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace translator_test {

// The deleters below let a key or certificate be freed on its own when check() throws while a
// certificate is half built.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL call into an exception that names the step. OpenSSL's own error queue is
// not read.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

inline Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The context tells OpenSSL whose data an extension is computed from: "hash" digests the subject's
// public key, "keyid" copies the issuer's subject key identifier. Both must therefore be in place
// before the call. The certificate stores a copy of the extension, so the one made here is freed.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key, valid from an hour ago for a day, named
// as issued by issuer (by itself when issuer is null).
inline Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // Versions are numbered from zero: 2 means X.509 v3, the version that may carry extensions.
  check(X509_set_version(c, 2) == 1, "set version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "set serial");
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 86400) != nullptr, "not after");
  check(X509_set_pubkey(c, key) == 1, "set public key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // Without an issuer this takes the name filled in just above, so the subject entry has to be
  // added first.
  check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL: copy by length, and
  // before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the key comes out unencrypted.
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

class TestCa {
 public:
  TestCa() : key_(make_key()), cert_(make_cert(key_.get(), "brinewick test CA", nullptr, 1)) {
    // Extensions go in before X509_sign, since the signature covers them; one added later would
    // invalidate it.
    add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign CA");
  }

  std::string pem() const { return pem_of(cert_.get()); }

  // A server certificate and its key, both PEM, for the subject alternative
  // names given as OpenSSL writes them ("DNS:localhost,IP:127.0.0.1").
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };
  Issued issue(const std::string& common_name, const std::string& alt_names) {
    Pkey key = make_key();
    // The CA itself has serial 1, so the first certificate issued gets 2 and no two from this CA
    // share a number.
    Cert cert = make_cert(key.get(), common_name, cert_.get(), ++serial_);
    add_extension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), cert_.get(), NID_subject_alt_name, alt_names.c_str());
    // Refers to the subject key identifier that the constructor gave the CA certificate.
    add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "sign server certificate");
    return {pem_of(cert.get()), pem_of(key.get())};
  }

 private:
  // Declared before cert_ because members are initialised in this order and the certificate is
  // made from the key.
  Pkey key_;
  Cert cert_;
  long serial_ = 1;
};

}  // namespace translator_test
