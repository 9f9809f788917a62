/*
 * Keeps a registry in memory: values stored by hive, key and value name, and beside them a set of
 * keys, so a key can exist without values. One mutex guards both, along with the failures set for
 * single keys. Calls of the Registry interface check for such a failure before they look at the
 * data, while the seeding and inspecting calls go straight to the data. Failures are found by the
 * whole key path, so one set for a key does not reach its subkeys.
 */
#include "platform/registry.hpp"

#include "core/base/text.hpp"

namespace vornu::platform {

// Builds the map key in lower case, which is what makes lookups ignore ASCII case: "Run" and "RUN"
// reach the same entry. Each path into values_ has to go through here.
MemoryRegistry::Name MemoryRegistry::name(Hive hive, std::string_view key, std::string_view value) {
  return {hive, text::ascii_lower(key), text::ascii_lower(value)};
}

void MemoryRegistry::set(Hive hive, std::string_view key, std::string_view value, Entry entry) {
  std::lock_guard lock(mutex_);
  // Keeps keys_ in step with values_; without it key_exists would deny a key that holds a value,
  // and write_binary would refuse it.
  keys_.emplace(hive, text::ascii_lower(key));
  values_.insert_or_assign(name(hive, key, value), std::move(entry));
}

void MemoryRegistry::create_key(Hive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  keys_.emplace(hive, text::ascii_lower(key));
}

std::optional<RegError> MemoryRegistry::failing(Hive hive, std::string_view key) const {
  if (auto f = failing_.find(std::pair{hive, text::ascii_lower(key)}); f != failing_.end()) return f->second;
  return std::nullopt;
}

// A failure set for the whole key comes first, so its error wins when the key also has one for
// writes only.
std::optional<RegError> MemoryRegistry::failing_write(Hive hive, std::string_view key) const {
  if (auto f = failing(hive, key)) return f;
  if (auto f = failing_writes_.find(std::pair{hive, text::ascii_lower(key)}); f != failing_writes_.end())
    return f->second;
  return std::nullopt;
}

void MemoryRegistry::fail_writes(Hive hive, std::string_view key, RegError error) {
  std::lock_guard lock(mutex_);
  auto k = std::pair{hive, text::ascii_lower(key)};
  // NotFound serves as the clearing word, so it cannot itself be set as a failure.
  if (error == RegError::NotFound)
    failing_writes_.erase(k);
  else
    failing_writes_.insert_or_assign(k, error);
}

std::expected<bool, RegError> MemoryRegistry::key_exists(Hive hive, std::string_view key) const {
  std::lock_guard lock(mutex_);
  // A failing key gives its error, not false, so callers can tell "no access" from "not there".
  if (auto f = failing(hive, key)) return std::unexpected(*f);
  return keys_.contains(std::pair{hive, text::ascii_lower(key)});
}

std::expected<void, RegError> MemoryRegistry::write_sz(Hive hive, std::string_view key, std::string_view value,
                                                       std::u16string data) {
  std::lock_guard lock(mutex_);
  if (auto f = failing_write(hive, key)) return std::unexpected(*f);
  keys_.emplace(hive, text::ascii_lower(key));
  values_.insert_or_assign(name(hive, key, value), Entry{RegType::Sz, std::move(data), {}});
  return {};
}

std::expected<void, RegError> MemoryRegistry::write_binary(Hive hive, std::string_view key,
                                                           std::string_view value, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (auto f = failing_write(hive, key)) return std::unexpected(*f);
  // Unlike write_sz, this does not create the key; a missing one is reported as NotFound.
  if (!keys_.contains(std::pair{hive, text::ascii_lower(key)})) return std::unexpected(RegError::NotFound);
  values_.insert_or_assign(name(hive, key, value), Entry{RegType::Binary, {}, std::move(data)});
  return {};
}

std::expected<void, RegError> MemoryRegistry::delete_value(Hive hive, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto f = failing_write(hive, key)) return std::unexpected(*f);
  // Only the value goes; its key stays in keys_ even when no values are left. Deleting a missing
  // value is an error here, while remove() ignores it.
  if (values_.erase(name(hive, key, value)) == 0) return std::unexpected(RegError::NotFound);
  return {};
}

std::expected<std::vector<std::uint8_t>, RegError> MemoryRegistry::read_binary(Hive hive, std::string_view key,
                                                                               std::string_view value) const {
  std::lock_guard lock(mutex_);
  if (auto f = failing(hive, key)) return std::unexpected(*f);
  auto it = values_.find(name(hive, key, value));
  if (it == values_.end()) return std::unexpected(RegError::NotFound);
  if (it->second.type != RegType::Binary) return std::unexpected(RegError::UnsupportedType);
  return it->second.bytes;
}

// Takes no lock itself: set() locks the mutex, which is not recursive, so locking here as well
// would deadlock.
void MemoryRegistry::set_sz(Hive hive, std::string_view key, std::string_view value, std::u16string data) {
  set(hive, key, value, Entry{RegType::Sz, std::move(data)});
}

void MemoryRegistry::remove(Hive hive, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  values_.erase(name(hive, key, value));
}

// Clearing with NotFound lifts only the failure set here; one set by fail_writes stays in force.
void MemoryRegistry::fail_key(Hive hive, std::string_view key, RegError error) {
  std::lock_guard lock(mutex_);
  auto k = std::pair{hive, text::ascii_lower(key)};
  if (error == RegError::NotFound)
    failing_.erase(k);
  else
    failing_.insert_or_assign(k, error);
}

// Skips the failure check, so the stored entry can be inspected while reads of its key are set to
// fail.
std::optional<MemoryRegistry::Entry> MemoryRegistry::get(Hive hive, std::string_view key,
                                                         std::string_view value) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name(hive, key, value));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::u16string, RegError> MemoryRegistry::read_sz(Hive hive, std::string_view key,
                                                                std::string_view value,
                                                                std::size_t buffer_bytes) const {
  std::lock_guard lock(mutex_);
  if (auto f = failing(hive, key)) return std::unexpected(*f);
  auto it = values_.find(name(hive, key, value));
  if (it == values_.end()) return std::unexpected(RegError::NotFound);
  const Entry& e = it->second;
  // The type is checked before the size, so a value of another type gives UnsupportedType however
  // small the buffer is.
  if (e.type != RegType::Sz) return std::unexpected(RegError::UnsupportedType);
  std::u16string out = e.data;
  // The size check must come after the NUL is added. "ab" stored without one becomes 3 units, or 6
  // bytes: a 6-byte buffer is enough, a 5-byte one gives MoreData. Empty data still needs 2 bytes.
  if (out.empty() || out.back() != u'\0') out.push_back(u'\0');
  if (out.size() * sizeof(char16_t) > buffer_bytes) return std::unexpected(RegError::MoreData);
  return out;
}

MemoryRegistry& system_registry() {
  // Created on the first call and shared by all callers, so what one writes the others see.
  static MemoryRegistry registry;
  return registry;
}

}  // namespace vornu::platform
