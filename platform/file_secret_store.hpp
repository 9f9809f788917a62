#pragma once
// Stand-in for the platform credential store: entries live in one file, readable by this user
// only, in the user's private runtime folder, which lasts as long as the user's session (as a
// session keyring does), so a program started again finds what an earlier run stored. The
// folder must be this user's and closed to group and others, the file this user's with mode
// 0600; anything else is refused, never used. Every change replaces the file whole.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/api/credential.hpp"

namespace vornu::platform {

class FileSecretStore final : public api::SecretStore {
 public:
  // `folder` empty: there is no private folder, and every call fails.
  FileSecretStore(std::filesystem::path folder, std::string file_name);

  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view user) override;
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view user,
                                                std::string_view secret) override;
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view user) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace vornu::platform
