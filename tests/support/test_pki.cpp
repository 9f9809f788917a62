/*
 * Builds a self-signed CA and a server certificate under it with OpenSSL, and returns both, with
 * the server key, as PEM text. The order matters: key, unsigned certificate, extensions, then
 * signature, because a signature covers what the certificate holds at that moment. The CA's
 * private key is dropped when make_test_pki returns, so nothing more can be signed with it. The
 * result owns its CA file on disk, and moving it hands over the duty of deleting that file.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/base/random.hpp"

namespace vornu::testing {

namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// The context tells OpenSSL which certificates to take key identifiers from, so a self-signed
// certificate is passed as its own issuer. X509_add_ext stores a copy, hence the free at the end.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned so that the caller can still add extensions. A null issuer
// makes the subject name the issuer name too, as a self-signed certificate needs.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return c;
}

std::string pem_of(X509* c) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), c);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied before bio is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki::TestPki(TestPki&& o) noexcept
    : ca_cert_pem(std::move(o.ca_cert_pem)),
      server_cert_pem(std::move(o.server_cert_pem)),
      server_key_pem(std::move(o.server_key_pem)),
      ca_file(std::move(o.ca_file)) {
  // A moved-from path may still hold its text; clearing it keeps o's destructor from deleting the
  // file this object now owns.
  o.ca_file.clear();
}

TestPki& TestPki::operator=(TestPki&& o) noexcept {
  if (this != &o) {
    if (!ca_file.empty()) std::filesystem::remove(ca_file);
    ca_cert_pem = std::move(o.ca_cert_pem);
    server_cert_pem = std::move(o.server_cert_pem);
    server_key_pem = std::move(o.server_key_pem);
    ca_file = std::move(o.ca_file);
    o.ca_file.clear();
  }
  return *this;
}

TestPki::~TestPki() {
  std::error_code ec;
  if (!ca_file.empty()) std::filesystem::remove(ca_file, ec);
}

TestPki make_test_pki(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
  static std::atomic<long> serial{1000};
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Vornu Test CA", nullptr, ca_key.get(), serial++);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the leaf's authority key identifier, which is taken from it.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key key = new_key();
  Cert leaf = new_cert(key.get(), dns_names.empty() ? "test server" : dns_names[0], ca.get(), ca_key.get(), serial++);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  TestPki pki;
  pki.ca_cert_pem = pem_of(ca.get());
  pki.server_cert_pem = pem_of(leaf.get());
  pki.server_key_pem = pem_of(key.get());
  static std::atomic<int> counter{0};
  pki.ca_file = std::filesystem::temp_directory_path() /
                ("vornu-test-ca-" + secure_random_hex(8).value_or("0") + "-" + std::to_string(counter++) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(pki.ca_file) << pki.ca_cert_pem;
  return pki;
}

}  // namespace vornu::testing
