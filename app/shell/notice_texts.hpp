#pragma once
// The user texts that the core's tasks ask for, taken from the per-language tables.
#include <cstddef>
#include <string>

#include "core/background/resume.hpp"

namespace vornu::app {

std::string signed_out_notice(std::size_t unsent, bool english);
std::string resume_notice(background::ResumeNotice which, std::size_t count, bool english);
std::string processed_notice(bool english);
std::string installing_update_notice(bool english);

}  // namespace vornu::app
