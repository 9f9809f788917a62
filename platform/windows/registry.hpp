#pragma once
// The registry of Windows behind the program's registry interface (RegGetValueW,
// RegCreateKeyExW, RegSetValueExW, RegDeleteValueW). Key paths and value names are UTF-8.
#include "platform/registry.hpp"

namespace vornu::platform::windows {

class WindowsRegistry final : public Registry {
 public:
  std::expected<std::u16string, RegError> read_sz(Hive hive, std::string_view key, std::string_view value,
                                                  std::size_t buffer_bytes) const override;
  std::expected<bool, RegError> key_exists(Hive hive, std::string_view key) const override;
  std::expected<void, RegError> write_sz(Hive hive, std::string_view key, std::string_view value,
                                         std::u16string data) override;
  std::expected<void, RegError> write_binary(Hive hive, std::string_view key, std::string_view value,
                                             std::vector<std::uint8_t> data) override;
  std::expected<void, RegError> delete_value(Hive hive, std::string_view key, std::string_view value) override;
  std::expected<std::vector<std::uint8_t>, RegError> read_binary(Hive hive, std::string_view key,
                                                                 std::string_view value) const override;
  // Removes the key and everything under it (RegDeleteTreeW); a missing key is no error.
  std::expected<void, RegError> delete_tree(Hive hive, std::string_view key);
};

WindowsRegistry& system_registry();

}  // namespace vornu::platform::windows
