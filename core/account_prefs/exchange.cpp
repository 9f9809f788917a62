/*
 * Keeps the local preferences and the account's copy at the service in step. A local change marks
 * its key as dirty, raises that key's count and starts a push; the push sends the dirty keys and
 * clears those whose count did not move meanwhile. Preferences read from the service pass through
 * a snapshot taken before the request, so an outdated answer is dropped. One mutex guards the
 * counters, the running flag and the store updates made here, and it is released before each
 * await. Dirty keys carry an owner, which keeps one account's changes from being sent for another.
 */
#include "core/account_prefs/exchange.hpp"

#include <algorithm>

namespace vornu::notification_prefs {
namespace {

// Owns the sync-running flag of one push or first upload: cleared when it ends in any way,
// also when its caller stops waiting and the coroutine is destroyed.
class FlagGuard {
 public:
  explicit FlagGuard(std::shared_ptr<NotificationPrefsSync> s) : sync_(std::move(s)) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  ~FlagGuard() { release(); }
  // Dropping the pointer makes a second release do nothing, so the destructor cannot clear a flag
  // that a later push has set by then.
  void release() {
    if (sync_) clear_flag_locked(*sync_);
    sync_.reset();
  }

 private:
  std::shared_ptr<NotificationPrefsSync> sync_;
};

// A key that was never changed counts as 0, so its absence from both maps compares as unchanged.
std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

NotificationPrefsSync::NotificationPrefsSync(std::shared_ptr<AccountPrefsStore> s, PrefsRequest r, AccountKeyFn k,
                                             TaskStarter t)
    : store(std::move(s)), request(std::move(r)), account_key(std::move(k)), starter(std::move(t)) {}

std::shared_ptr<NotificationPrefsSync> notification_prefs_bundle(std::shared_ptr<AccountPrefsStore> store,
                                                                 PrefsRequest request, AccountKeyFn account_key,
                                                                 TaskStarter starter) {
  return std::make_shared<NotificationPrefsSync>(std::move(store), std::move(request), std::move(account_key),
                                                 std::move(starter));
}

// Settles whose the pending keys are before they are used or added to. Without an account they are
// left waiting; pending keys with no owner are adopted by the current account.
void reconcile_dirty_prefs_owner(AccountPrefsStore& store, const std::optional<std::string>& key) {
  if (store.dirty_pref_keys().empty() || !key) return;
  auto owner = store.dirty_prefs_owner();
  if (!owner) {
    store.set_dirty_prefs_owner(key);
    return;
  }
  if (*owner == *key) return;
  // Pending changes of another account are never sent in this account's name.
  store.set_dirty_pref_keys({});
  store.set_dirty_prefs_owner(std::nullopt);
}

// Carries over a locally switched-off autoFinishRecording once. Without an account it returns
// unmarked and is tried again later. It only marks the key as dirty; the push is left to the
// caller's flow.
void merge_account_prefs(NotificationPrefsSync& sync) {
  std::lock_guard lock(sync.mutex);
  auto key = sync.account_key();
  auto& store = *sync.store;
  if (store.auto_finish_migrated() || !key) return;
  // A service record without this key reads as on, so a local value that is on needs no upload.
  // One that is off must become dirty, or the next answer would replace it.
  if (store.local_account_prefs().auto_finish_recording) {
    store.mark_auto_finish_migrated();
    return;
  }
  // Must come before the owner is set below, or another account's pending keys would be relabelled
  // as this one's.
  reconcile_dirty_prefs_owner(store, key);
  ++sync.change_counter;
  ++sync.change_counts["autoFinishRecording"];
  store.set_dirty_prefs_owner(key);
  auto dirty = store.dirty_pref_keys();
  dirty.insert("autoFinishRecording");
  store.set_dirty_pref_keys(dirty);
  store.mark_auto_finish_migrated();
}

// Takes the mutex itself, so it must be called without it.
void clear_flag_locked(NotificationPrefsSync& sync) {
  std::lock_guard lock(sync.mutex);
  sync.sync_running = false;
}

void record_local_change(const std::shared_ptr<NotificationPrefsSync>& sync, const std::string& key,
                         const std::function<void(AccountPrefsStore&)>& write_value) {
  // Locks the mutex itself, hence before the block below and not inside it.
  merge_account_prefs(*sync);
  {
    std::lock_guard lock(sync->mutex);
    auto& store = *sync->store;
    auto account = sync->account_key();
    reconcile_dirty_prefs_owner(store, account);
    ++sync->change_counter;
    ++sync->change_counts[key];
    // While signed out the key still becomes dirty; if no owner is recorded, the next account to
    // sign in adopts it.
    if (account) store.set_dirty_prefs_owner(account);
    auto dirty = store.dirty_pref_keys();
    dirty.insert(key);
    store.set_dirty_pref_keys(dirty);
    // Runs under the mutex together with the dirty mark, so a push never sees the mark without the
    // new value. The callback must not lock the mutex.
    write_value(store);
  }
  start_notification_prefs_task(sync);
}

// Pushes dirty keys until none is left, one request at a time. A second caller returns at once;
// changes made while a request is out are found when its answer is handled.
boost::asio::awaitable<void> notification_prefs_sync(std::shared_ptr<NotificationPrefsSync> sync) {
  {
    std::lock_guard lock(sync->mutex);
    if (sync->sync_running) co_return;
    sync->sync_running = true;
  }
  FlagGuard guard(sync);
  auto& store = *sync->store;
  for (;;) {
    std::string owner;
    PrefKeySet sent;
    std::map<std::string, std::uint64_t> counts;
    AccountPrefsPatch patch;
    bool prepared = false;
    {
      std::lock_guard lock(sync->mutex);
      auto key = sync->account_key();
      reconcile_dirty_prefs_owner(store, key);
      sent = store.dirty_pref_keys();
      if (key && !sent.empty()) {
        patch = account_prefs_key_values(store.local_account_prefs(), sent);
        // The counts are copied under the same lock as the values, so they tell exactly which
        // version of each key was sent.
        counts = sync->change_counts;
        owner = *key;
        prepared = true;
      }
    }
    if (!prepared) co_return;

    auto op = sync->request(std::move(patch), false, owner);
    PrefsResult result = co_await std::move(op);
    // On failure the dirty keys stay stored and go out with a later push.
    if (!result) co_return;

    bool another_pass = false;
    bool account_changed = false;
    {
      std::lock_guard lock(sync->mutex);
      auto key = sync->account_key();
      PrefKeySet remaining;
      for (const auto& k : store.dirty_pref_keys()) {
        // A key is done only if it was sent and not changed since. Sent at count 3 and toggled
        // during the request, it stands at 4 and stays dirty.
        bool taken = sent.contains(k) && count_of(sync->change_counts, k) == count_of(counts, k);
        if (!taken) remaining.insert(k);
      }
      store.set_dirty_pref_keys(remaining);
      if (remaining.empty()) store.set_dirty_prefs_owner(std::nullopt);
      // Makes snapshots taken before this point outdated, so a read already under way cannot bring
      // back older values.
      ++sync->change_counter;
      if (key && *key == owner) {
        store.apply_account_prefs(result->prefs, remaining);
        remember_prefs_owner(store, key);
        another_pass = !remaining.empty();
      } else {
        account_changed = true;
      }
    }
    if (account_changed) {
      // The flag must be free before the new task starts, or that task could find it set and
      // return without sending the new account's changes.
      guard.release();
      start_notification_prefs_task(sync);
      co_return;
    }
    if (!another_pass) co_return;
  }
}

// Sends the whole local record for an account that has none at the service. The caller must have
// set the running flag already; the guard here only clears it.
boost::asio::awaitable<void> notification_prefs_first_upload(std::shared_ptr<NotificationPrefsSync> sync,
                                                             FirstUploadPayload payload) {
  FlagGuard guard(sync);
  auto& store = *sync->store;
  auto op = sync->request(full_patch(payload.local), true, payload.owner);
  PrefsResult result = co_await std::move(op);
  if (result) {
    std::lock_guard lock(sync->mutex);
    auto key = sync->account_key();
    if (key && *key == payload.owner) {
      // An absent value counts as applied. Only an explicit false leaves all dirty keys pending,
      // to be sent by the push below.
      if (result->applied != false) {
        PrefKeySet next;
        // Two groups stay dirty: keys first marked after the payload was taken, and keys of the
        // payload whose count has moved since.
        for (const auto& k : store.dirty_pref_keys())
          if (!payload.dirty.contains(k)) next.insert(k);
        for (const auto& k : payload.dirty)
          if (count_of(sync->change_counts, k) != count_of(payload.counts, k)) next.insert(k);
        store.set_dirty_pref_keys(next);
        if (next.empty()) store.set_dirty_prefs_owner(std::nullopt);
      }
      store.apply_account_prefs(result->prefs, store.dirty_pref_keys());
      remember_prefs_owner(store, key);
      ++sync->change_counter;
    }
  }
  // The push below returns at once while the flag is set, so it is cleared first. This also runs
  // after a failed upload.
  guard.release();
  bool dirty = false;
  {
    std::lock_guard lock(sync->mutex);
    dirty = !store.dirty_pref_keys().empty();
  }
  if (dirty) co_await notification_prefs_sync(sync);
}

boost::asio::awaitable<void> notification_prefs_task(std::shared_ptr<NotificationPrefsSync> sync) {
  co_await notification_prefs_sync(std::move(sync));
}

void start_notification_prefs_task(const std::shared_ptr<NotificationPrefsSync>& sync) {
  // Without a starter nothing is sent now; the keys stay dirty.
  if (sync->starter) sync->starter(notification_prefs_task(sync));
}

// Call this before asking the service and hand the result to take_service_prefs. The merge comes
// first because it can raise the counter, which would make the snapshot outdated at once.
PrefsSnapshot prefs_snapshot_before_request(NotificationPrefsSync& sync) {
  merge_account_prefs(sync);
  std::lock_guard lock(sync.mutex);
  return PrefsSnapshot{sync.account_key(), sync.change_counter};
}

boost::asio::awaitable<void> take_service_prefs(std::shared_ptr<NotificationPrefsSync> sync, PrefsSnapshot before,
                                                AccountPrefsState state) {
  enum class Then { Nothing, Push, FirstUpload } then = Then::Nothing;
  FirstUploadPayload payload;
  {
    std::lock_guard lock(sync->mutex);
    auto& store = *sync->store;
    auto key = sync->account_key();
    // Another account or any counted change since the snapshot makes the answer stale: taken at 7
    // and now at 8, it is dropped whole.
    if (key != before.key || sync->change_counter != before.counter) co_return;
    reconcile_dirty_prefs_owner(store, key);
    auto dirty = store.dirty_pref_keys();
    if (state.set) {
      store.apply_account_prefs(state.prefs, dirty);  // locally changed keys keep their values
      if (!dirty.empty()) then = Then::Push;
      else remember_prefs_owner(store, key);
    } else {
      auto owner = store.prefs_cache_owner();
      if (owner && owner != key) {
        // A copy left by another account is reset, never uploaded in this account's name.
        store.apply_account_prefs(default_account_prefs(), dirty);
        if (!dirty.empty()) then = Then::Push;
      } else if (key && !sync->sync_running) {
        // Claimed under the same lock that found it free, so no push can start before the upload
        // does.
        sync->sync_running = true;
        payload = FirstUploadPayload{*key, store.local_account_prefs(), sync->change_counts, dirty};
        then = Then::FirstUpload;
      }
    }
  }
  // Both run after the block has released the mutex, since they lock it themselves.
  if (then == Then::Push) co_await notification_prefs_sync(sync);
  if (then == Then::FirstUpload) co_await notification_prefs_first_upload(sync, std::move(payload));
}

// Sends one patch and reads back the resulting state. The credential checked against the owner is
// the same one put in the header, so a change of account in between cannot redirect the values.
boost::asio::awaitable<PrefsResult> notification_prefs_request(std::shared_ptr<api::ApiClient> client,
                                                               AccountPrefsPatch patch, bool first_upload,
                                                               std::string owner) {
  api::Credential cred = co_await client->credentials()->credential(false);
  auto key = api::account_key_of(cred);
  // Values are written only to the account they were taken for.
  if (!key || *key != owner) co_return std::unexpected(api::ApiError::not_signed_in());

  auto url = api::join_api_path(client->config().base_url, "/api/me/notification-prefs");
  if (!url) co_return std::unexpected(url.error());
  api::ApiRequest req;
  req.method = api::ApiMethod::Put;
  req.url = *url;
  req.headers.emplace_back("User-Agent", client->user_agent());
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.push_back(api::credential_header(cred));
  req.body = prefs_request_body(patch, first_upload);
  req.timeout = std::chrono::seconds(60);
  if (auto ok = api::check_headers(req.headers); !ok) co_return std::unexpected(ok.error());
  auto answer = co_await client->transport()->http_transport_send(std::move(req));
  if (!answer) co_return std::unexpected(api::ApiError::network(answer.error()));
  // Any status but 200 is an error, other 2xx codes included, because a state is expected in the
  // body.
  if (answer->status != 200) co_return std::unexpected(api::api_error_from_response(answer->body, answer->status));
  auto doc = json::parse(answer->body);
  if (!doc) co_return std::unexpected(api::ApiError::unexpected("notification prefs"));
  auto state = read_account_prefs_state(*doc);
  if (!state) co_return std::unexpected(api::ApiError::unexpected("notification prefs"));
  co_return std::move(*state);
}

}  // namespace vornu::notification_prefs
