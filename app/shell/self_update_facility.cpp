/*
 * Wraps the shell's updater objects so that the self-update core can drive them through its own
 * interfaces. Control goes down a chain: the facility gives a builder, the builder takes the
 * credential header and builds the updater, and the updater checks, downloads and installs. Each
 * wrapper holds the shell object of its own level and forwards to it. Errors pass up as the
 * shell's text, unchanged.
 */
#include "app/shell/self_update_facility.hpp"

namespace vornu::self_update {
namespace {

shell::Update to_shell(const Update& u) {
  shell::Update s;
  s.version = u.version;
  s.download_url = u.download_url;
  s.signature = u.signature;
  return s;
}

class ShellUpdater final : public Updater {
 public:
  explicit ShellUpdater(std::unique_ptr<shell::Updater> u) : u_(std::move(u)) {}
  // Three outcomes stay apart: an error, a success holding no update, and a success holding one.
  // `*r` is itself an optional, so it is tested before its fields are read.
  boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check() override {
    auto r = co_await u_->check();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::optional<Update>();
    co_return std::optional<Update>(Update{(*r)->version, (*r)->download_url, (*r)->signature});
  }
  // `update` is a reference that is read when the coroutine first runs, so the caller keeps it
  // alive until then.
  boost::asio::awaitable<std::expected<std::string, std::string>> download(const Update& update) override {
    auto r = co_await u_->download(to_shell(update));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
  }
  std::expected<void, std::string> install(const Update& update, const std::string& bytes) override {
    return u_->install(to_shell(update), bytes);
  }

 private:
  std::unique_ptr<shell::Updater> u_;
};

class ShellBuilder final : public UpdaterBuilder {
 public:
  explicit ShellBuilder(std::unique_ptr<shell::UpdaterBuilder> b) : b_(std::move(b)) {}
  std::expected<void, std::string> credential_header(std::string name, std::string value, url::Origin origin) override {
    return b_->credential_header(std::move(name), std::move(value), std::move(origin));
  }
  std::expected<std::unique_ptr<Updater>, std::string> build() override {
    auto u = b_->build();
    if (!u) return std::unexpected(u.error());
    return std::make_unique<ShellUpdater>(std::move(*u));
  }

 private:
  std::unique_ptr<shell::UpdaterBuilder> b_;
};

class ShellFacility final : public UpdaterFacility {
 public:
  explicit ShellFacility(std::shared_ptr<shell::UpdaterFacility> f) : f_(std::move(f)) {}
  std::expected<std::unique_ptr<UpdaterBuilder>, std::string> builder() override {
    auto b = f_->builder();
    if (!b) return std::unexpected(b.error());
    return std::make_unique<ShellBuilder>(std::move(*b));
  }

 private:
  std::shared_ptr<shell::UpdaterFacility> f_;
};

}  // namespace

std::shared_ptr<UpdaterFacility> shell_updater_facility(std::shared_ptr<shell::UpdaterFacility> facility) {
  return std::make_shared<ShellFacility>(std::move(facility));
}

}  // namespace vornu::self_update
