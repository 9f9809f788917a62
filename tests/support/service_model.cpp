/*
 * Models the service's HTTP side in memory: configuration, meetings, notification preferences,
 * logs and recordings with their chunks. handle() names the endpoint, draws a fault for it, checks
 * who is asking and then builds the reply, with recording requests passed on to
 * recordings_reply(). A recording goes from "recording" through "processing" to a final status,
 * driven by the finish, status and retry requests themselves and not by a clock. One mutex guards
 * the state; the private helpers that touch it expect handle() or a setter to hold it already.
 */
#include "support/service_model.hpp"

#include <fmt/format.h>

#include "core/api/credential.hpp"
#include "core/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace vornu::testing {
namespace {

constexpr std::string_view default_prefs =
    R"({"remindBeforeMeetings":true,"notifyBeforeMeetings":true,"notifyOnCalls":true,"callApps":{},)"
    R"("autoStartRecording":false,"autoFinishRecording":true})";

}  // namespace

void ServiceModel::set_app_config(std::string body) {
  std::lock_guard lock(mutex_);
  app_config_ = std::move(body);
}

void ServiceModel::set_upcoming(std::string meetings_array, std::string extra_members) {
  std::lock_guard lock(mutex_);
  meetings_ = std::move(meetings_array);
  upcoming_extra_ = std::move(extra_members);
}

// Passing no object forgets the account's preferences, so it is served the defaults with
// "set":false again.
void ServiceModel::set_account_prefs(const std::string& account, std::optional<std::string> prefs_object) {
  std::lock_guard lock(mutex_);
  if (prefs_object) prefs_[account] = std::move(*prefs_object);
  else prefs_.erase(account);
}

std::optional<std::string> ServiceModel::account_prefs(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = prefs_.find(account);
  if (it == prefs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> ServiceModel::prefs_puts() const {
  std::lock_guard lock(mutex_);
  return prefs_puts_;
}

std::vector<std::string> ServiceModel::log_batches() const {
  std::lock_guard lock(mutex_);
  return log_batches_;
}

// This body is served as it stands for GET of that id and wins over a recording the model tracks
// under the same id.
void ServiceModel::set_recording(const std::string& id, std::string body) {
  std::lock_guard lock(mutex_);
  recordings_[id] = std::move(body);
}

void ServiceModel::set_change_events(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  events_hold_ = hold;
}

std::string ServiceModel::account_of(const RecordedRequest& r) {
  auto auth = r.header("Authorization");
  // The 7 is the length of "Bearer ", so "Bearer abc" gives "key:abc", and a header with nothing
  // after the space falls through to the cookie. The "key:" and "session:" prefixes keep equal
  // texts of the two kinds apart as accounts. An empty result means not signed in.
  if (auth.starts_with("Bearer ") && auth.size() > 7) return "key:" + auth.substr(7);
  if (auto token = api::session_token_from_cookies(r.header("Cookie"))) return "session:" + *token;
  return {};
}

std::optional<Reply> ServiceModel::handle(const RecordedRequest& r) {
  const bool known = r.path == "/api/app/config" || r.path == "/api/meetings/upcoming" ||
                     r.path == "/api/me/notification-prefs" || r.path == "/api/app/logs" ||
                     r.path == "/api/meetings" || r.path == "/api/recordings" || r.path.starts_with("/api/recordings/");
  if (r.method == "GET" && r.path == "/api/events") {
    std::lock_guard lock(mutex_);
    // Until a hold is set, the long poll is left to the caller. It is answered ahead of the fault
    // step, so scripted faults do not touch it.
    if (!events_hold_) return std::nullopt;
    if (account_of(r).empty()) return Reply::json(401, R"({"error":"unauthorized"})");
    auto reply = Reply::json(200, fmt::format(R"({{"cursor":{},"kinds":[]}})", ++events_cursor_));
    // The wait is handed over with the reply instead of slept here, where it would block other
    // requests on the mutex.
    reply.delay = *events_hold_;
    return reply;
  }
  if (!known) return std::nullopt;
  auto account = account_of(r);
  std::lock_guard lock(mutex_);
  const Endpoint endpoint = endpoint_of(r);
  // Drawn before the sign-in check, so a request without credentials uses up a scripted fault too.
  std::optional<Fault> fault = next_fault(endpoint);
  if (fault) {
    ++faults_served_;
    // Status and reset faults return before the handler runs, so the request changes nothing else
    // in the model. Late and cut replies are applied further down, after the handler has done its
    // work: there the service has acted, though the client may not learn of it.
    if (fault->kind == Fault::Kind::Status)
      return Reply::json(fault->status, fault->body.empty() ? R"({"error":"stand-in fault"})" : fault->body);
    if (fault->kind == Fault::Kind::Reset) {
      Reply reply;
      reply.reset = true;
      return reply;
    }
  }
  // Wrapped in a lambda so that its many returns all pass through the late and cut-body step
  // below.
  auto reply = [&]() -> Reply {
  if (account.empty()) return Reply::json(401, R"({"error":"unauthorized"})");
  auto state_of = [&](const std::string& who, bool first_upload_answer) {
    auto it = prefs_.find(who);
    // An account with nothing stored gets the defaults and "set":false, which tells the client
    // that they are not its own choice.
    if (it == prefs_.end()) return fmt::format(R"({{"prefs":{},"set":false}})", default_prefs);
    return fmt::format(R"({{"prefs":{},"set":true{}}})", it->second, first_upload_answer ? R"(,"applied":true)" : "");
  };
  if (r.method == "GET" && r.path == "/api/app/config") return Reply::json(200, app_config_);
  if (r.method == "GET" && r.path == "/api/meetings/upcoming") {
    auto body = fmt::format(R"({{"meetings":{},"notificationPrefs":{}{}{}}})", meetings_, state_of(account, false),
                            upcoming_extra_.empty() ? "" : ",", upcoming_extra_);
    return Reply::json(200, body);
  }
  if (r.method == "PUT" && r.path == "/api/me/notification-prefs") {
    // Kept before parsing, so a test also sees the bodies that are refused with 400.
    prefs_puts_.emplace_back(account, r.body);
    auto doc = json::parse(r.body);
    const json::Value* incoming = doc ? doc->find_first("prefs") : nullptr;
    if (!incoming || !incoming->is_object()) return Reply::json(400, R"({"error":"bad body"})");
    // A first push is merged into the defaults, so the members it leaves out are stored with
    // default values.
    auto stored = prefs_.contains(account) ? json::parse(prefs_[account]) : json::parse(default_prefs);
    json::Value merged = stored ? *stored : json::Value(json::Object{});
    // A push carries only what changed: of `callApps`, only the apps switched.
    auto put = [](json::Object& obj, const json::Member& m) {
      // Erasing before appending keeps each key single; a replaced member moves to the end.
      std::erase_if(obj, [&](const json::Member& x) { return x.key == m.key; });
      obj.push_back(m);
    };
    for (const auto& m : incoming->as_object()) {
      auto& obj = merged.as_object();
      auto kept = std::find_if(obj.begin(), obj.end(), [&](const json::Member& x) { return x.key == m.key; });
      // Merged one level deeper: stored {"a":true,"b":true} and a push of {"a":false} give
      // {"b":true,"a":false}. If either side is not an object, the pushed value replaces the
      // stored one whole.
      if (m.key == "callApps" && m.value.is_object() && kept != obj.end() && kept->value.is_object()) {
        for (const auto& app : m.value.as_object()) put(kept->value.as_object(), app);
        continue;
      }
      put(obj, m);
    }
    prefs_[account] = json::write(merged, json::Layout::Compact);
    // The mere presence of "firstUpload" counts, whatever its value.
    return Reply::json(200, state_of(account, doc->find_first("firstUpload") != nullptr));
  }
  if (r.method == "POST" && r.path == "/api/app/logs") {
    log_batches_.push_back(r.body);
    return Reply::text(202, "");
  }
  if (r.method == "POST" && r.path == "/api/meetings") {
    // The counter fills the last twelve digits, so the first meeting's id ends in 000000000001 and
    // a run is repeatable.
    return Reply::json(201, fmt::format(R"({{"id":"00000000-0000-4000-8000-{:012}"}})", ++meeting_counter_));
  }
  if (r.method == "GET" && r.path.starts_with("/api/recordings/")) {
    // An id with no fixed body falls through to the tracked recordings below.
    auto it = recordings_.find(r.path.substr(std::string_view("/api/recordings/").size()));
    if (it != recordings_.end()) return Reply::json(200, it->second);
  }
  if (endpoint != Endpoint::Other && endpoint != Endpoint::CreateMeeting) return recordings_reply(r, endpoint, account);
  return Reply::json(405, R"({"error":"method not allowed"})");
  }();
  if (fault && fault->kind == Fault::Kind::Late) reply.delay = fault->delay;
  if (fault && fault->kind == Fault::Kind::CutBody) {
    // A body needs at least two bytes to be cut partway; the empty 202 for logs, for one, gets
    // this text instead.
    if (reply.body.size() < 2) reply.body = R"({"ok":true})";
    reply.cut_body = true;
  }
  return reply;
}

// Captures this, so the model must outlive the server's use of the hook.
Model ServiceModel::hook() {
  return [this](const RecordedRequest& r) { return handle(r); };
}


Endpoint endpoint_of(const RecordedRequest& r) {
  std::string_view p = r.path;
  if (r.method == "POST" && p == "/api/meetings") return Endpoint::CreateMeeting;
  if (r.method == "POST" && p == "/api/recordings") return Endpoint::Register;
  constexpr std::string_view prefix = "/api/recordings/";
  if (!p.starts_with(prefix)) return Endpoint::Other;
  auto rest = p.substr(prefix.size());
  auto slash = rest.find('/');
  // With no further slash the path names the recording itself, and only GET has a meaning there.
  if (slash == std::string_view::npos) return r.method == "GET" ? Endpoint::Status : Endpoint::Other;
  auto tail = rest.substr(slash);
  // Only the prefix is matched, so a malformed track or number still counts as a chunk put and
  // takes that endpoint's faults before it is refused.
  if (r.method == "PUT" && tail.starts_with("/chunks/")) return Endpoint::ChunkPut;
  if (r.method == "POST" && tail == "/finish") return Endpoint::Finish;
  if (r.method == "POST" && tail == "/retry") return Endpoint::Retry;
  return Endpoint::Other;
}

Fault Fault::http(std::uint16_t status, std::string body) {
  Fault f;
  f.kind = Kind::Status;
  f.status = status;
  f.body = std::move(body);
  return f;
}
Fault Fault::late(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Kind::Late;
  f.delay = delay;
  return f;
}
Fault Fault::reset() {
  Fault f;
  f.kind = Kind::Reset;
  return f;
}
Fault Fault::cut_body() {
  Fault f;
  f.kind = Kind::CutBody;
  return f;
}

void ServiceModel::add_recording(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Creates the entry if it is new; one that exists keeps its chunks and status.
  logs_[id].id = id;
}

void ServiceModel::hold_chunk(const std::string& id, const std::string& track, std::uint32_t number,
                              std::string bytes) {
  std::lock_guard lock(mutex_);
  auto& rec = logs_[id];
  rec.id = id;
  // Stored without counting a put, so the summary does not show a later upload of this chunk as a
  // repeat.
  rec.chunks[track][number] = std::move(bytes);
}

void ServiceModel::set_processing_polls(std::uint32_t polls) {
  std::lock_guard lock(mutex_);
  processing_polls_ = polls;
}

void ServiceModel::set_recording_status(const std::string& id, std::string status) {
  std::lock_guard lock(mutex_);
  // An unknown id is ignored; no recording is created for it.
  if (auto* rec = find_recording(id)) rec->status = std::move(status);
}

void ServiceModel::set_final_status(std::string status, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  final_status_ = std::move(status);
  final_error_ = std::move(error);
}

void ServiceModel::set_registration_extra(std::string members) {
  std::lock_guard lock(mutex_);
  registration_extra_ = std::move(members);
}

void ServiceModel::set_check_chunks(bool on) {
  std::lock_guard lock(mutex_);
  check_chunks_ = on;
}

void ServiceModel::forget_chunk(const std::string& id, const std::string& track, std::uint32_t number) {
  std::lock_guard lock(mutex_);
  // Each call loses one put. Naming the same chunk twice loses its first two puts and keeps the
  // third.
  forgotten_[id][track].push_back(number);
}

std::optional<RecordingLog> ServiceModel::recording(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = logs_.find(id);
  if (it == logs_.end()) return std::nullopt;
  // A copy, taken under the lock, so it does not change while the test reads it.
  return it->second;
}

std::vector<std::string> ServiceModel::recording_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, _] : logs_) out.push_back(id);
  return out;
}

namespace {
// STREAMINFO's total samples of a FLAC file, 0 when it has none.
std::uint64_t flac_samples(std::string_view b) {
  // The marker, a 4-byte block header and the 34 bytes of STREAMINFO make 42, so the reads below
  // stay in range.
  if (b.size() < 42 || b.substr(0, 4) != "fLaC") return 0;
  // Goes through unsigned char, since a byte of 0x80 or more would otherwise extend its sign over
  // the higher bits.
  auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  // The count has 36 bits: the low half of byte 21, then bytes 22 to 25. With F0 00 00 3E 80 there
  // it is 0x3E80, or 16000 samples.
  return (u(21) & 0x0f) << 32 | u(22) << 24 | u(23) << 16 | u(24) << 8 | u(25);
}
}  // namespace

std::string ServiceModel::summary() const {
  std::lock_guard lock(mutex_);
  std::string out;
  if (logs_.empty()) return "no recordings\n";
  for (const auto& [id, rec] : logs_) {
    out += fmt::format("recording {} status={}{}\n", id, rec.status,
                       rec.meeting_id ? fmt::format(" meeting={}", *rec.meeting_id) : std::string());
    for (const char* word : {"ours", "theirs"}) {
      auto it = rec.chunks.find(word);
      std::size_t n = 0;
      std::uint64_t samples = 0, bytes = 0, repeats = 0;
      if (it != rec.chunks.end()) {
        n = it->second.size();
        for (const auto& [num, b] : it->second) {
          samples += flac_samples(b);
          bytes += b.size();
        }
      }
      // Counts the puts beyond the first of each chunk: one sent three times adds 2.
      if (auto p = rec.puts.find(word); p != rec.puts.end())
        for (const auto& [num, c] : p->second) repeats += c > 1 ? c - 1 : 0;
      // Seconds are taken at 16,000 samples each, so 48,000 samples print as 3.0 s. Chunks that
      // are not FLAC add bytes but no time.
      out += fmt::format("  {:<6} {} chunks, {:.1f} s, {} bytes, {} repeated puts\n", word, n,
                         static_cast<double>(samples) / 16000.0, bytes, repeats);
    }
    out += fmt::format("  finish: {} request(s){}\n", rec.finish_bodies.size(),
                       rec.run_id ? fmt::format(", run {}", *rec.run_id) : std::string());
    for (const auto& b : rec.finish_bodies) out += fmt::format("    {}\n", b);
    out += fmt::format("  status polls: {}, retries: {}\n", rec.status_polls, rec.retries);
  }
  return out;
}

void ServiceModel::script_faults(Endpoint endpoint, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  auto& q = scripted_[endpoint];
  // Added behind the faults still waiting, which are served first.
  q.insert(q.end(), faults.begin(), faults.end());
}

void ServiceModel::set_fault_pattern(Endpoint endpoint, FaultPattern pattern) {
  std::lock_guard lock(mutex_);
  // Seeding here restarts the sequence, so the same seed and the same order of requests give the
  // same faults.
  generators_[endpoint].seed(pattern.seed);
  patterns_[endpoint] = std::move(pattern);
}

void ServiceModel::clear_faults() {
  std::lock_guard lock(mutex_);
  scripted_.clear();
  patterns_.clear();
  generators_.clear();
}

std::uint64_t ServiceModel::faults_served() const {
  std::lock_guard lock(mutex_);
  return faults_served_;
}

std::optional<Fault> ServiceModel::next_fault(Endpoint e) {
  // The script goes first, and while it lasts the pattern makes no draws.
  if (auto it = scripted_.find(e); it != scripted_.end() && !it->second.empty()) {
    Fault f = it->second.front();
    it->second.erase(it->second.begin());
    return f;
  }
  auto it = patterns_.find(e);
  if (it == patterns_.end() || it->second.choices.empty() || it->second.rate <= 0) return std::nullopt;
  auto& gen = generators_[e];
  double draw = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  // Both draws come before the rate test, so a request that escapes moves the generator on just as
  // a faulted one does. At rate 0.25 a draw of 0.1 faults and one of 0.25 does not.
  std::size_t pick = std::uniform_int_distribution<std::size_t>(0, it->second.choices.size() - 1)(gen);
  if (draw >= it->second.rate) return std::nullopt;
  return it->second.choices[pick];
}

RecordingLog* ServiceModel::find_recording(const std::string& id) {
  // The pointer is good only while the mutex is held and the entry stays in the map.
  auto it = logs_.find(id);
  return it == logs_.end() ? nullptr : &it->second;
}

Reply ServiceModel::recordings_reply(const RecordedRequest& r, Endpoint e, const std::string& account) {
  const auto not_found = [] { return Reply::json(404, R"({"error":"not found"})"); };
  const auto closed = [](const std::string& status) {
    return Reply::json(409, fmt::format(R"({{"error":"session is {}","code":"session_closed"}})", status));
  };
  // Must come before the path is cut below: "/api/recordings" is shorter than the prefix with its
  // slash, and substr would throw.
  if (e == Endpoint::Register) {
    auto doc = json::parse(r.body);
    if (!doc || !doc->is_object()) return Reply::json(400, R"({"error":"bad body"})");
    const json::Value* meeting = doc->find_last("meetingId");
    ++recording_counter_;
    // The counter goes into both ends, so the first id is 5e550001-0000-4000-8000-000000000001.
    std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", 0x5e55'0000u + recording_counter_, recording_counter_);
    auto& rec = logs_[id];
    rec.id = id;
    rec.account = account;
    rec.registration = r.body;
    // A null or missing meetingId registers a recording without a meeting.
    if (meeting && meeting->is_string()) rec.meeting_id = meeting->as_string();
    return Reply::json(201, fmt::format(R"({{"sessionId":"{}"{}{}}})", id, registration_extra_.empty() ? "" : ",",
                                        registration_extra_));
  }
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/recordings/").size());
  // With no slash, find gives npos and the whole rest is the id.
  std::string id(rest.substr(0, rest.find('/')));
  RecordingLog* rec = find_recording(id);
  if (!rec) return not_found();

  if (e == Endpoint::ChunkPut) {
    // /chunks/{track}/{n}
    auto tail = rest.substr(id.size() + std::string_view("/chunks/").size());
    auto slash = tail.find('/');
    if (slash == std::string_view::npos) return Reply::json(400, R"({"error":"bad chunk path"})");
    std::string word(tail.substr(0, slash));
    auto digits = tail.substr(slash + 1);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Each chunk has one spelling: "07" is refused beside "7", as are "7x", an empty number and
    // 4294967296, which overflows 32 bits.
    if ((word != "ours" && word != "theirs") || ec != std::errc{} || end != digits.data() + digits.size() ||
        digits.empty() || (digits.size() > 1 && digits[0] == '0'))
      return Reply::json(400, R"({"error":"bad chunk path"})");
    if (rec->status == "abandoned") return closed("abandoned");
    if (rec->status != "recording") return closed(rec->status);
    if (check_chunks_ && !r.body.starts_with("fLaC"))
      return Reply::json(409, R"({"error":"invalid flac chunk","code":"invalid_chunk"})");
    // Counted before the loss below, so after a lost put the client's second try shows as a
    // repeat.
    ++rec->puts[word][number];
    auto& lost = forgotten_[id][word];
    if (auto it = std::find(lost.begin(), lost.end(), number); it != lost.end()) {
      // Removed from the list, so the next put of this number is kept.
      lost.erase(it);  // accepted, then lost by the service
      return Reply::json(200, R"({"ok":true})");
    }
    // A repeated put replaces the bytes, so sending a chunk again is harmless to the count.
    rec->chunks[word][number] = r.body;
    return Reply::json(200, R"({"ok":true})");
  }

  if (e == Endpoint::Finish) {
    if (rec->status == "abandoned") return closed("abandoned");
    if (rec->status != "recording") return closed(rec->status);
    // Kept before it is checked, so finishes refused with 400 or for missing chunks are in the
    // list as well.
    rec->finish_bodies.push_back(r.body);
    auto doc = json::parse(r.body);
    const json::Value* expected = doc && doc->is_object() ? doc->find_last("expectedChunks") : nullptr;
    if (!expected || !expected->is_object()) return Reply::json(400, R"({"error":"expectedChunks"})");
    std::string missing;
    bool any = false;
    for (const char* word : {"ours", "theirs"}) {
      const json::Value* count = expected->find_last(word);
      std::uint64_t n = 0;
      // A track whose count is absent, not a number or not convertible to 32 bits counts as
      // expecting 0 chunks.
      if (count && count->is_number())
        if (auto v = count->as_number().to_u32()) n = *v;
      std::vector<std::uint32_t> list;
      const auto& have = rec->chunks[word];
      // In 64 bits, and at most a thousand named: a count near 2^32 must neither wrap nor
      // make the model walk billions of numbers.
      for (std::uint64_t i = 0; i < n && list.size() < 1000; ++i) {
        auto k = static_cast<std::uint32_t>(i);
        if (!have.contains(k)) list.push_back(k);
      }
      if (!list.empty()) any = true;
      std::string items;
      for (auto k : list) items += (items.empty() ? "" : ",") + std::to_string(k);
      missing += fmt::format(R"({}"{}":[{}])", missing.empty() ? "" : ",", word, items);
    }
    // The status stays "recording", so the client can send the gaps and finish again. Expecting 3
    // of ours and holding 0 and 2 answers "ours":[1],"theirs":[].
    if (any) return Reply::json(409, fmt::format(R"({{"error":"chunks missing","missing":{{{}}}}})", missing));
    rec->status = "processing";
    rec->run_id = fmt::format("run-{}", ++run_counter_);
    rec->status_polls = 0;
    return Reply::json(202, fmt::format(R"({{"runId":"{}"}})", *rec->run_id));
  }

  if (e == Endpoint::Status) {
    ++rec->status_polls;
    // The poll is counted first: with processing_polls_ at 2, two polls answer "processing" and
    // the third the final status; at 0 the first poll already does.
    if (rec->status == "processing" && rec->status_polls > processing_polls_) rec->status = final_status_;
    std::string received;
    for (const char* word : {"ours", "theirs"}) {
      std::string items;
      for (const auto& [k, _] : rec->chunks[word]) items += (items.empty() ? "" : ",") + std::to_string(k);
      received += fmt::format(R"({}"{}":[{}])", received.empty() ? "" : ",", word, items);
    }
    // The outer brace stays open here for the optional members and is closed after them.
    std::string body = fmt::format(R"({{"status":"{}","received":{{{}}})", rec->status, received);
    if (rec->status == "done" && rec->meeting_id) body += fmt::format(R"(,"meetingId":"{}")", *rec->meeting_id);
    if (rec->status == "failed" && final_error_) body += fmt::format(R"(,"error":"{}")", *final_error_);
    body += "}";
    return Reply::json(200, body);
  }

  if (e == Endpoint::Retry) {
    // Only a recording whose processing failed can be processed again.
    if (rec->status != "failed") return Reply::json(409, fmt::format(R"({{"error":"session is {}"}})", rec->status));
    ++rec->retries;
    // Chunks and run id stay as they were; only the poll count starts over, so processing takes
    // its full number of polls again.
    rec->status = "processing";
    rec->status_polls = 0;
    return Reply::json(202, "{}");
  }
  return Reply::json(405, R"({"error":"method not allowed"})");
}

}  // namespace vornu::testing
