/*
 * Gives the HTTP method word for each ApiMethod, with "GET" as the fallback.
 */
#include "core/api/transport.hpp"

namespace vornu::api {

std::string_view method_text(ApiMethod m) {
  switch (m) {
    case ApiMethod::Get: return "GET";
    case ApiMethod::Post: return "POST";
    case ApiMethod::Put: return "PUT";
  }
  return "GET";
}

}  // namespace vornu::api
