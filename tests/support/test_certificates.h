#pragma once

#include <string>
#include <vector>

namespace qel::test {

// A throw-away certificate authority and one server certificate it signed,
// all PEM text. Made in memory at test time; never use outside tests.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Makes a fresh CA (EC P-256) and a server certificate valid for one day
// whose subject alternative names are the given DNS names and IP addresses.
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

// Certificates for "localhost", 127.0.0.1 and ::1, made once per process.
const TestCertificates& loopback_certificates();

// Writes ca.pem, server.pem and server.key into `dir` (which must exist).
// Returns an empty string on success, else what failed.
std::string write_certificate_files(const TestCertificates& certificates,
                                    const std::string& dir);

}  // namespace qel::test
