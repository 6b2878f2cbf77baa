/*
 * Builds a throw-away CA and a server certificate signed by it with OpenSSL, and hands them out as
 * PEM text. make_test_certificates() runs the sequence: create a key, fill in a certificate, add
 * extensions, sign. Signing comes last because the signature covers everything set before it.
 * OpenSSL objects are held in owning pointers, and a failed check() throws, so an exception frees
 * what was built so far. write_certificate_files() reports failure through its returned text
 * instead.
 */
#include "tests/support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace qel::test {
namespace {

// One deleter with an overload per OpenSSL type, so the same class serves all the unique_ptr
// aliases and temporaries here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test_certificates: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that some values are computed from: "hash" reads the subject's public key, so
// the key must be set beforehand. X509_add_ext stores a copy, which is why `ext` still frees its
// own.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// Returns an unsigned certificate, so the caller can add more extensions before signing. A null
// issuer means a self-issued CA: it carries its own name as issuer and gets the CA extensions.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof(serial)) == 1, "RAND_bytes");
  // Clearing the top bit keeps the serial number within 16 bytes when encoded, since a set bit
  // would need a leading zero byte to stay positive. 127 random bits remain.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind. The
  // certificate expires 24 hours after it is made.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (!issuer) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied into the string before the BIO
  // is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted, so it can be loaded without
  // a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  KeyPtr ca_key = make_key();
  CertPtr ca = make_certificate(ca_key.get(), "QEL throw-away test CA", nullptr);
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign CA");

  KeyPtr server_key = make_key();
  const std::string common_name = dns_names.empty() ? "relay double" : dns_names.front();
  CertPtr server = make_certificate(server_key.get(), common_name, ca.get());
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  if (!alt_names.empty()) {
    add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  }
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key, not the server's, so a client that trusts the CA certificate accepts
  // this one.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign server");

  return TestCertificates{to_pem(ca.get()), to_pem(server.get()), to_pem(server_key.get())};
}

// Generated on the first call and shared for the rest of the process; C++ makes that
// initialization happen once even when threads race for it.
const TestCertificates& loopback_certificates() {
  static const TestCertificates certificates =
      make_test_certificates({"localhost"}, {"127.0.0.1", "::1"});
  return certificates;
}

std::string write_certificate_files(const TestCertificates& certificates,
                                    const std::string& dir) {
  const std::pair<const char*, const std::string*> files[] = {
      {"/ca.pem", &certificates.ca_pem},
      {"/server.pem", &certificates.server_cert_pem},
      {"/server.key", &certificates.server_key_pem}};
  for (const auto& [name, text] : files) {
    std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
    out << *text;
    // Closing flushes the buffered text, so the test below also catches a write that fails only at
    // that point, such as on a full disk. Files written before a failure stay in place.
    out.close();
    if (!out) return std::string("cannot write ") + dir + name;
  }
  ::chmod((dir + "/server.key").c_str(), 0600);
  return {};
}

}  // namespace qel::test
