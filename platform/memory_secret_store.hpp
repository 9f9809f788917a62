#pragma once
// Stand-in for the platform credential store on machines without one: entries live in memory
// only and are never written to disk. Tests seed it and can make it fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/api/credential.hpp"

namespace vornu::platform {

class MemorySecretStore final : public api::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view user) override;
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view user,
                                                std::string_view secret) override;
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view user) override;

  // Every later call fails with this text until cleared (none).
  void set_failure(std::optional<std::string> text);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> failure_;
};

}  // namespace vornu::platform
