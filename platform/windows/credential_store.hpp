#pragma once
// Windows Credential Manager as the program's secret store: one generic credential per
// service, the service (the program's identifier) as its target, the user as its user name and
// the secret as UTF-16 text. An entry under the same target for another user is not this one.
#include "core/api/credential.hpp"

namespace vornu::platform::windows {

class CredentialManagerStore final : public api::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view user) override;
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view user,
                                                std::string_view secret) override;
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view user) override;
};

}  // namespace vornu::platform::windows
