#include "core/system/tls_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vornu::system {

// OpenSSL finds no roots of its own on Windows: its default folder exists only where an
// administrator made one. What Windows trusts is in the ROOT store.
void add_system_roots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(roots, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused, harmlessly
      X509_free(cert);
    }
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
}

}  // namespace vornu::system
