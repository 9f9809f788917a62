// The update page's install command.
#include "app/bridge/families.hpp"
#include "app/shell/services.hpp"
#include "app/shell/updater.hpp"

namespace vornu::bridge {
namespace {

rt::Task<Reply> install(Call& call, const Args&) {
  if (!updater::updates_configured(call.app->context().plugins))
    co_return std::unexpected(std::string("updates are not configured in this build"));
  auto sv = call.app->try_state<app::Services>();
  if (!sv || !sv->self_update || !sv->self_update->downloaded)
    co_return std::unexpected(std::string("updates are not configured in this build"));
  const auto& deps = *sv->self_update;
  if (!deps.downloaded->holds()) {
    auto checked = co_await self_update::check_and_download_update(deps);
    if (!checked) co_return std::unexpected(checked.error());
    if (!deps.downloaded->holds()) co_return std::unexpected(std::string("no update is available"));
  }
  // The page is answered null only when the program really restarts into the new version;
  // every other outcome says why, so the page is not left waiting.
  auto outcome = self_update::install_update(deps);
  if (outcome.kind == self_update::InstallOutcome::Kind::Restarting) co_return null_reply();
  co_return std::unexpected(outcome.text);
}

}  // namespace

std::vector<Command> local_update_commands() {
  return {{"local_install_update", Gate::LocalPage, {}, install}};
}

}  // namespace vornu::bridge
