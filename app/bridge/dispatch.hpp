#pragma once
// The one dispatcher of every page command: it matches the name, hands the call to its
// command's task on the shared runtime and returns at once.
#include <map>
#include <string_view>

#include "app/bridge/command.hpp"

namespace vornu::bridge {

// Every command of the permission manifest, by name. A command whose subsystem is not built
// yet answers "{} is not available yet".
const std::map<std::string_view, Command, std::less<>>& command_table();

// The shell's invoke handler: true after the call went to its command's task, false (the call
// released unanswered, which the shell answers "Command {} not found") for an unknown name.
bool dispatch_command(shell::Invoke& call);

// Puts `dispatch_command` into the builder's dispatcher slot when it is empty.
void install_dispatcher();

}  // namespace vornu::bridge
