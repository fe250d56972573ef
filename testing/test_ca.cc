/*
 * Generates three P-256 keys and certificates with OpenSSL and writes them as PEM files: a CA, a
 * server certificate signed by it, and a self-signed one with the same names, which a client
 * trusting only the CA rejects. The CA is made first, because its name and key go into the server
 * certificate. Smart pointers own the OpenSSL objects, and a step that fails throws with the text
 * of OpenSSL's error queue.
 */
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testing_fakes {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no pointer to
// be passed at construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr =
    std::unique_ptr<X509_EXTENSION,
                    Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr =
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using NamePtr =
    std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;

[[noreturn]] void fail(const std::string& what) {
  // Reading the errors also empties the queue, so a later failure does not repeat them.
  const std::string reason = openssl_errors();
  throw std::runtime_error("test certificates: " + what +
                           (reason.empty() ? "" : ": " + reason));
}

void check(int ok, const char* what) {
  // Compares with 1 because OpenSSL calls may report failure as 0 or as a negative number.
  if (ok != 1) fail(what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a P-256 key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells "hash" and "keyid" which certificates to read: the subject must already have
  // its public key, and the issuer its subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail(std::string("cannot build extension ") + value);
  check(X509_add_ext(cert, ext.get(), -1), "cannot add extension");
}

void add_alt_names(X509* cert, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ips) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) fail("out of memory");
  for (const auto& dns : dns_names) {
    NamePtr name(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || !text) fail("out of memory");
    // From here name owns text, so the failing paths below free both.
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    check(ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())),
          "cannot set a DNS name");
    if (!sk_GENERAL_NAME_push(names.get(), name.get())) fail("out of memory");
    // The stack keeps the bare pointer, so ownership is given up only after the push succeeded.
    // Releasing earlier would leak on failure, and not releasing would free the name twice.
    name.release();
  }
  for (const auto& ip : ips) {
    NamePtr name(GENERAL_NAME_new());
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (!name || !octets) fail("bad IP address '" + ip + "'");
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets);
    if (!sk_GENERAL_NAME_push(names.get(), name.get())) fail("out of memory");
    name.release();
  }
  // Encodes the names into the certificate, so the stack is still freed here.
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0,
                          X509V3_ADD_DEFAULT),
        "cannot add subjectAltName");
}

// issuer/issuer_key null: self-signed.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, bool is_ca,
                  X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ips) {
  CertPtr cert(X509_new());
  if (!cert) fail("out of memory");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "cannot set version");
  // Random serials keep clients that cache per issuer+serial from confusing
  // certificates of different test runs.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "no randomness");
  // With the top bit clear, the encoded serial needs no leading zero byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) fail("out of memory");
  // Writes into the certificate's own serial field, so number must not be freed.
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!number) fail("cannot set serial");
  // Valid from a day ago, which tolerates a client clock running somewhat behind, until 30 days
  // from now.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600)) {
    fail("cannot set validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(
            subject, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
            -1, 0),
        "cannot set common name");
  // The subject must be complete by now, since a self-signed certificate copies it as its issuer.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer)
                                                : subject),
        "cannot set issuer");
  check(X509_set_pubkey(cert.get(), key), "cannot set public key");

  X509* signer = issuer ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_alt_names(cert.get(), dns_names, ips);
  }
  // Copies the issuer's key identifier, which make_cert put there when it built the CA.
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  // Signing comes last, as the signature covers all the fields above. X509_sign returns the
  // signature's length on success, so check(), which wants 1, does not fit.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
    fail("cannot sign certificate");
  }
  return cert;
}

std::string write_cert(const std::string& path, X509* cert) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  if (!out) fail("cannot open " + path);
  check(PEM_write_bio_X509(out.get(), cert), "cannot write certificate");
  // File output is buffered, so a full disk may show only at the flush.
  if (BIO_flush(out.get()) != 1) fail("cannot write " + path);
  return path;
}

std::string write_key(const std::string& path, EVP_PKEY* key) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  if (!out) fail("cannot open " + path);
  // No cipher and no password: the key is stored unencrypted, and a server can load it without a
  // prompt.
  check(PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr,
                                 nullptr),
        "cannot write key");
  if (BIO_flush(out.get()) != 1) fail("cannot write " + path);
  return path;
}

}  // namespace

std::string openssl_errors() {
  std::string reason;
  // Takes the oldest error first and removes it, until 0 says the queue is empty. Two errors come
  // out as "first; second", none as "".
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason += reason.empty() ? "" : "; ";
    reason += text;
  }
  return reason;
}

TestCertificates make_test_certificates(const std::string& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ips) {
  // The first DNS name also serves as the common name. With no DNS names, as for a server reached
  // by IP address, a fixed text stands there.
  const std::string common_name =
      dns_names.empty() ? "ledbridge test server" : dns_names.front();
  TestCertificates paths;

  KeyPtr ca_key = new_key();
  CertPtr ca = make_cert(ca_key.get(), "ledbridge test CA", true, nullptr,
                         nullptr, {}, {});
  // File names are fixed, so a second call with the same directory replaces the first call's
  // files.
  paths.ca_cert = write_cert(dir + "/ca.pem", ca.get());
  paths.ca_key = write_key(dir + "/ca.key", ca_key.get());

  KeyPtr server_key = new_key();
  CertPtr server = make_cert(server_key.get(), common_name, false, ca.get(),
                             ca_key.get(), dns_names, ips);
  paths.server_cert = write_cert(dir + "/server.pem", server.get());
  paths.server_key = write_key(dir + "/server.key", server_key.get());

  KeyPtr untrusted_key = new_key();
  // No issuer is given, so it is signed with its own key and differs from the server certificate
  // in its chain, not in its names.
  CertPtr untrusted = make_cert(untrusted_key.get(), common_name, false,
                                nullptr, nullptr, dns_names, ips);
  paths.untrusted_cert = write_cert(dir + "/untrusted.pem", untrusted.get());
  paths.untrusted_key = write_key(dir + "/untrusted.key", untrusted_key.get());
  return paths;
}

}  // namespace testing_fakes
