#pragma once
// What the system's `ver` command prints: the standard output and error of `cmd /C ver`, run
// without a console window and read to its end. None where there is no such command (anything
// but Windows) or it cannot be run.
#include <optional>
#include <string>

namespace vornu::system {

std::optional<std::string> version_command_output();

}  // namespace vornu::system
