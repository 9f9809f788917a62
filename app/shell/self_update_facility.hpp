#pragma once
// The shell's updater facility seen through the self-update core's narrow interface.
#include <memory>

#include "core/updater/self_update.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::self_update {

std::shared_ptr<UpdaterFacility> shell_updater_facility(std::shared_ptr<shell::UpdaterFacility> facility);

}  // namespace vornu::self_update
