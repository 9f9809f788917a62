#pragma once
// What the build generates from shell/ and config/: the program's pages and its resolved
// command permissions. Linked from the `vornu_embedded` library.
#include <string>
#include <vector>

#include "platform/shell/acl.hpp"
#include "platform/shell/assets.hpp"

namespace vornu::shell {

const AssetTable& builtin_assets();
// The program's manifest and the grants of the built-in capabilities.
void builtin_acl(Acl& acl);
const std::vector<std::string>& builtin_acl_commands();

}  // namespace vornu::shell
