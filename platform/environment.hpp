#pragma once
// Environment variable reads, behind an interface so tests can set their own.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's bytes when it exists.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
  // The variable when it exists and is valid Unicode (UTF-8 here).
  std::optional<std::string> get(std::string_view name) const;
};

// The process environment.
class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> raw(std::string_view name) const override;
};
const Environment& system_environment();

// A settable environment for tests; it starts empty.
class FakeEnvironment final : public Environment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;
  FakeEnvironment() = default;
  explicit FakeEnvironment(Vars vars) : vars_(std::move(vars)) {}
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  std::optional<std::string> raw(std::string_view name) const override;

 private:
  mutable std::mutex mutex_;
  Vars vars_;
};

}  // namespace vornu::platform
