/*
 * Turns the build settings into string constants, with a default for each one the build leaves
 * undefined; constinit has them ready before any run-time initialiser reads them.
 */
#include "config/build.hpp"

#ifndef VORNU_BUILTIN_SERVER_URL
#define VORNU_BUILTIN_SERVER_URL "https://app.vornu.example"
#endif
#ifndef VORNU_SIGN_IN_HOST
#define VORNU_SIGN_IN_HOST "auth.vornu.example"
#endif
#ifndef VORNU_UPDATER_PUBKEY
#define VORNU_UPDATER_PUBKEY ""
#endif

namespace vornu::config {

constinit const std::string_view builtin_server_url = VORNU_BUILTIN_SERVER_URL;
constinit const std::string_view sign_in_host = VORNU_SIGN_IN_HOST;
constinit const std::string_view updater_pubkey = VORNU_UPDATER_PUBKEY;

}  // namespace vornu::config
