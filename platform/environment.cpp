/*
 * Reads environment variables from the process or from an in-memory map. Both sources supply only
 * raw; get is built on it, so the Unicode check is the same for either.
 */
#include "platform/environment.hpp"

#include "core/base/text.hpp"
#include "core/system/environment_variable.hpp"

namespace vornu::platform {

std::optional<std::string> Environment::get(std::string_view name) const {
  auto v = raw(name);
  // Bytes that are not valid UTF-8 look like an unset variable here, while raw still returns them.
  if (!v || !text::utf8_valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> SystemEnvironment::raw(std::string_view name) const {
  return system::environment_variable(name);
}

const Environment& system_environment() {
  // Built on the first call and shared by all later ones.
  static const SystemEnvironment env;
  return env;
}

void FakeEnvironment::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void FakeEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> FakeEnvironment::raw(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later set or unset cannot change it.
  return it->second;
}

}  // namespace vornu::platform
