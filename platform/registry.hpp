#pragma once
// Registry reads as the program needs them, behind an interface: the Windows backend calls
// RegGetValueW; on this machine a typed in-memory registry stands in, which tests seed.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <tuple>
#include <vector>

namespace vornu::platform {

enum class Hive : std::uint8_t { LocalMachine, CurrentUser, ClassesRoot };

enum class RegType : std::uint8_t { Sz, ExpandSz, MultiSz, Dword, Qword, Binary };

// The failures that matter to callers, with the Windows error codes they stand for.
enum class RegError : std::uint32_t {
  NotFound = 2,            // ERROR_FILE_NOT_FOUND: key or value missing
  PathNotFound = 3,        // ERROR_PATH_NOT_FOUND: a key on the way missing
  AccessDenied = 5,        // ERROR_ACCESS_DENIED
  MoreData = 234,          // ERROR_MORE_DATA: the value does not fit the buffer
  UnsupportedType = 1630,  // ERROR_UNSUPPORTED_TYPE: the value has another type
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A REG_SZ value read into a buffer of `buffer_bytes` bytes (RRF_RT_REG_SZ): the code
  // units written, the terminating NUL included (one is added when the stored data lacks
  // it, and must fit too). Key paths and value names ignore ASCII case.
  virtual std::expected<std::u16string, RegError> read_sz(Hive hive, std::string_view key,
                                                          std::string_view value,
                                                          std::size_t buffer_bytes) const = 0;

  // The writes of the open-at-login entry (RegCreateKeyExW, RegSetValueExW, RegDeleteValueW).
  virtual std::expected<bool, RegError> key_exists(Hive hive, std::string_view key) const = 0;
  // Creates the key (and its parents) when missing.
  virtual std::expected<void, RegError> write_sz(Hive hive, std::string_view key, std::string_view value,
                                                 std::u16string data) = 0;
  // The key must exist.
  virtual std::expected<void, RegError> write_binary(Hive hive, std::string_view key, std::string_view value,
                                                     std::vector<std::uint8_t> data) = 0;
  virtual std::expected<void, RegError> delete_value(Hive hive, std::string_view key, std::string_view value) = 0;
  virtual std::expected<std::vector<std::uint8_t>, RegError> read_binary(Hive hive, std::string_view key,
                                                                         std::string_view value) const = 0;
};

// The stand-in: values with their types, seeded and inspected by tests.
class MemoryRegistry final : public Registry {
 public:
  struct Entry {
    RegType type = RegType::Sz;
    std::u16string data;  // string types: the stored code units as written, NULs included
    std::vector<std::uint8_t> bytes;  // REG_BINARY
    bool operator==(const Entry&) const = default;
  };

  void set(Hive hive, std::string_view key, std::string_view value, Entry entry);
  void set_sz(Hive hive, std::string_view key, std::string_view value, std::u16string data);
  void remove(Hive hive, std::string_view key, std::string_view value);
  // Makes every read and write of this key fail with `error` (e.g. AccessDenied); NotFound
  // clears it.
  void fail_key(Hive hive, std::string_view key, RegError error);
  // Makes only the writes of this key fail (a user who may read the machine hive but not
  // change it); NotFound clears it.
  void fail_writes(Hive hive, std::string_view key, RegError error);
  void create_key(Hive hive, std::string_view key);
  std::optional<Entry> get(Hive hive, std::string_view key, std::string_view value) const;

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

 private:
  // Caller holds mutex_.
  std::optional<RegError> failing(Hive hive, std::string_view key) const;
  std::optional<RegError> failing_write(Hive hive, std::string_view key) const;
  using Name = std::tuple<Hive, std::string, std::string>;
  static Name name(Hive hive, std::string_view key, std::string_view value);
  mutable std::mutex mutex_;
  std::map<Name, Entry> values_;
  std::map<std::pair<Hive, std::string>, RegError> failing_;
  std::map<std::pair<Hive, std::string>, RegError> failing_writes_;
  std::set<std::pair<Hive, std::string>> keys_;
};

// The registry of this machine: on Linux an empty stand-in that lives for the process.
MemoryRegistry& system_registry();

}  // namespace vornu::platform
