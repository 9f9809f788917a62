#pragma once
// Keeps the local copy of the account's preferences in step with the service: which keys were
// changed here and not yet taken, whose they are, and the pushes and first uploads that carry
// them. Nothing here logs; failures are dropped and the keys stay pending.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/api/client.hpp"
#include "core/account_prefs/account_prefs.hpp"
#include "core/settings/settings_interfaces.hpp"

namespace vornu::notification_prefs {

using PrefsResult = std::expected<AccountPrefsState, api::ApiError>;
// Sends one account-preference request: the patch, the first-upload flag, the owner's key.
using PrefsRequest = std::function<boost::asio::awaitable<PrefsResult>(AccountPrefsPatch, bool, std::string)>;
using AccountKeyFn = std::function<std::optional<std::string>()>;
// Starts a task on the shared runtime without waiting for it.
using TaskStarter = std::function<void(boost::asio::awaitable<void>)>;

class NotificationPrefsSync : public std::enable_shared_from_this<NotificationPrefsSync> {
 public:
  NotificationPrefsSync(std::shared_ptr<AccountPrefsStore> store, PrefsRequest request, AccountKeyFn account_key,
                        TaskStarter starter);

  const std::shared_ptr<AccountPrefsStore> store;
  const PrefsRequest request;
  const AccountKeyFn account_key;
  const TaskStarter starter;

  // Guards the three members below and every step over the bookkeeping in the settings.
  std::mutex mutex;
  std::uint64_t change_counter = 0;
  std::map<std::string, std::uint64_t> change_counts;
  bool sync_running = false;
};

std::shared_ptr<NotificationPrefsSync> notification_prefs_bundle(std::shared_ptr<AccountPrefsStore> store,
                                                                 PrefsRequest request, AccountKeyFn account_key,
                                                                 TaskStarter starter);

// The caller holds the sync's lock.
void reconcile_dirty_prefs_owner(AccountPrefsStore& store, const std::optional<std::string>& key);
// One-time migration of a locally disabled automatic finish into a pending change.
void merge_account_prefs(NotificationPrefsSync& sync);
void clear_flag_locked(NotificationPrefsSync& sync);

// A local change of one account preference (`key` one of the twelve); `write_value` stores the
// new value in the settings under the sync's lock. Starts a push afterwards.
void record_local_change(const std::shared_ptr<NotificationPrefsSync>& sync, const std::string& key,
                         const std::function<void(AccountPrefsStore&)>& write_value);

struct FirstUploadPayload {
  std::string owner;
  AccountPrefs local;
  std::map<std::string, std::uint64_t> counts;
  PrefKeySet dirty;
};

boost::asio::awaitable<void> notification_prefs_sync(std::shared_ptr<NotificationPrefsSync> sync);
// The caller has set `sync_running` under the lock.
boost::asio::awaitable<void> notification_prefs_first_upload(std::shared_ptr<NotificationPrefsSync> sync,
                                                             FirstUploadPayload payload);
boost::asio::awaitable<void> notification_prefs_task(std::shared_ptr<NotificationPrefsSync> sync);
void start_notification_prefs_task(const std::shared_ptr<NotificationPrefsSync>& sync);

// Taken before an upcoming-meetings request: the migration, then the key and the counter.
struct PrefsSnapshot {
  std::optional<std::string> key;
  std::uint64_t counter = 0;
};
PrefsSnapshot prefs_snapshot_before_request(NotificationPrefsSync& sync);

// Takes the service's state from an upcoming-meetings answer and runs (and awaits) the push or
// first upload it calls for. An answer for another account, or overtaken by a newer exchange
// or local change, is not taken.
boost::asio::awaitable<void> take_service_prefs(std::shared_ptr<NotificationPrefsSync> sync, PrefsSnapshot before,
                                                AccountPrefsState state);

// PUT /api/me/notification-prefs for the owner's account only; no resend after 401.
boost::asio::awaitable<PrefsResult> notification_prefs_request(std::shared_ptr<api::ApiClient> client,
                                                               AccountPrefsPatch patch, bool first_upload,
                                                               std::string owner);

}  // namespace vornu::notification_prefs
