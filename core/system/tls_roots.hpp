#pragma once
// The certificates the system trusts, added to an OpenSSL store.
struct x509_store_st;

namespace vornu::system {

// OpenSSL's default file and folder (SSL_CERT_FILE and SSL_CERT_DIR when set); on Windows also
// every certificate of the user's ROOT store (which shows the machine's roots too). Missing
// files and folders are not errors: the store then holds less.
void add_system_roots(x509_store_st* store);

}  // namespace vornu::system
