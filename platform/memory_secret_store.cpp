/*
 * Keeps secrets in a map from service and user to secret, under one mutex. Reading, writing and
 * deleting first check for a set failure, and return its text without touching the map.
 */
#include "platform/memory_secret_store.hpp"

namespace vornu::platform {

std::expected<std::optional<std::string>, std::string> MemorySecretStore::read_secret(std::string_view service,
                                                                                      std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find({std::string(service), std::string(user)});
  // A missing entry is a success holding no value, so callers can tell it from a failure.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemorySecretStore::write_secret(std::string_view service, std::string_view user,
                                                                 std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemorySecretStore::delete_secret(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // Erasing an absent pair also succeeds, so deleting twice is fine.
  entries_.erase({std::string(service), std::string(user)});
  return {};
}

// Entries survive a failure and can be read again once it is cleared.
void MemorySecretStore::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace vornu::platform
