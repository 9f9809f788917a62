/*
 * Gives no value and starts no process, so callers must handle nullopt.
 */
#include "core/system/version_command.hpp"

namespace vornu::system {

std::optional<std::string> version_command_output() { return std::nullopt; }

}  // namespace vornu::system
