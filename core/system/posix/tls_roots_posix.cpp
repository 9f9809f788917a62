/*
 * Loads OpenSSL's default roots, then empties its error queue so later calls see no stale errors.
 */
#include "core/system/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vornu::system {

void add_system_roots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace vornu::system
