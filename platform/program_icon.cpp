/*
 * Answers each request for the window icon with a fixed error.
 */
#include "platform/program_icon.hpp"

namespace vornu::platform {

std::expected<shell::Icon, std::string> program_icon() {
  return std::unexpected(std::string("no icon resource on this platform"));
}

}  // namespace vornu::platform
