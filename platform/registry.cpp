#include "platform/registry.hpp"

#include "core/base/text.hpp"

namespace vornu::platform {

MemoryRegistry::Name MemoryRegistry::name(Hive hive, std::string_view key, std::string_view value) {
  return {hive, text::ascii_lower(key), text::ascii_lower(value)};
}

void MemoryRegistry::set(Hive hive, std::string_view key, std::string_view value, Entry entry) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(name(hive, key, value), std::move(entry));
}

void MemoryRegistry::set_sz(Hive hive, std::string_view key, std::string_view value, std::u16string data) {
  set(hive, key, value, Entry{RegType::Sz, std::move(data)});
}

void MemoryRegistry::remove(Hive hive, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  values_.erase(name(hive, key, value));
}

void MemoryRegistry::fail_key(Hive hive, std::string_view key, RegError error) {
  std::lock_guard lock(mutex_);
  auto k = std::pair{hive, text::ascii_lower(key)};
  if (error == RegError::NotFound)
    failing_.erase(k);
  else
    failing_.insert_or_assign(k, error);
}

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
  if (auto f = failing_.find(std::pair{hive, text::ascii_lower(key)}); f != failing_.end())
    return std::unexpected(f->second);
  auto it = values_.find(name(hive, key, value));
  if (it == values_.end()) return std::unexpected(RegError::NotFound);
  const Entry& e = it->second;
  if (e.type != RegType::Sz) return std::unexpected(RegError::UnsupportedType);
  std::u16string out = e.data;
  if (out.empty() || out.back() != u'\0') out.push_back(u'\0');
  if (out.size() * sizeof(char16_t) > buffer_bytes) return std::unexpected(RegError::MoreData);
  return out;
}

MemoryRegistry& system_registry() {
  static MemoryRegistry registry;
  return registry;
}

}  // namespace vornu::platform
