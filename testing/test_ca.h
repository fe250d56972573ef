// Throwaway X.509 material for TLS tests: a test CA, a server certificate it
// signed, and a self-signed certificate no client should trust.
#pragma once

#include <string>
#include <vector>

namespace testing_fakes {

// OpenSSL's queued errors as one line ("...; ..."), emptying the queue.
std::string openssl_errors();

// Paths of PEM files; every key is an unencrypted P-256 private key.
struct TestCertificates {
  std::string ca_cert;         // the file a client trusts (a one-entry bundle)
  std::string ca_key;
  std::string server_cert;     // signed by the CA, for the requested names
  std::string server_key;
  std::string untrusted_cert;  // self-signed, same names: must be rejected
  std::string untrusted_key;
};

// Writes a new CA and both server certificates into dir (which must exist),
// valid from a day ago for 30 days. dns_names and ips (IPv4 or IPv6 text) go
// into subjectAltName; the first DNS name, if any, is also the common name.
// Throws std::runtime_error with OpenSSL's reason on failure.
TestCertificates make_test_certificates(
    const std::string& dir,
    const std::vector<std::string>& dns_names = {"www.youtube.com",
                                                 "localhost"},
    const std::vector<std::string>& ips = {"127.0.0.1", "::1"});

}  // namespace testing_fakes
