#pragma once
// An in-memory model of the service's endpoints that the API client's users call, to hang on
// a StandInServer with set_model(). Accounts are told apart by their credential: the bearer
// key, else the session token of the cookie; a request without either is answered 401.
//
// The recording endpoints keep what they received per recording (every chunk's bytes, every
// finish body) and any request can be failed by script: a list of faults for the next
// requests to an endpoint, or a seeded pattern that fails a share of them.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace vornu::testing {

enum class Endpoint : std::uint8_t {
  CreateMeeting,  // POST /api/meetings
  Register,       // POST /api/recordings
  ChunkPut,       // PUT /api/recordings/{id}/chunks/{track}/{n}
  Finish,         // POST /api/recordings/{id}/finish
  Status,         // GET /api/recordings/{id}
  Retry,          // POST /api/recordings/{id}/retry
  Other,
};
Endpoint endpoint_of(const RecordedRequest& r);

struct Fault {
  enum class Kind : std::uint8_t {
    Status,   // answer `status` with `body` (a JSON error when empty); the request is not applied
    Late,     // apply the request, answer only after `delay` (past the client's timeout)
    Reset,    // close the connection with a TCP reset, no answer; not applied
    CutBody,  // apply, then close the connection halfway through the answer's body
  };
  Kind kind = Kind::Status;
  std::uint16_t status = 503;
  std::string body;
  std::chrono::milliseconds delay{0};

  static Fault http(std::uint16_t status, std::string body = {});
  static Fault late(std::chrono::milliseconds delay);
  static Fault reset();
  static Fault cut_body();
};

// Fails each request to its endpoint with probability `rate`, the fault drawn from `choices`,
// from a generator seeded with `seed`: the same seed gives the same sequence.
struct FaultPattern {
  std::uint64_t seed = 1;
  double rate = 0.0;
  std::vector<Fault> choices;
};

// What one recording received.
struct RecordingLog {
  std::string id;
  std::string account;
  std::optional<std::string> registration;  // the registration body, when it was registered
  std::optional<std::string> meeting_id;
  // track word -> chunk number -> the bytes of the last accepted PUT
  std::map<std::string, std::map<std::uint32_t, std::string>> chunks;
  // track word -> chunk number -> how many PUTs were applied
  std::map<std::string, std::map<std::uint32_t, std::uint32_t>> puts;
  std::vector<std::string> finish_bodies;  // of the finishes that were applied
  std::string status = "recording";
  std::optional<std::string> run_id;
  std::uint32_t status_polls = 0;
  std::uint32_t retries = 0;
};

class ServiceModel {
 public:
  // GET /api/app/config answers this body (200).
  void set_app_config(std::string body);
  // GET /api/meetings/upcoming: {"meetings": <array>, "notificationPrefs": <the account's state>, <extra>}.
  void set_upcoming(std::string meetings_array, std::string extra_members = "");
  // The account's stored preferences (a JSON object), or none ("set": false).
  void set_account_prefs(const std::string& account, std::optional<std::string> prefs_object);
  std::optional<std::string> account_prefs(const std::string& account) const;
  // Every PUT /api/me/notification-prefs body, with the account it came from.
  std::vector<std::pair<std::string, std::string>> prefs_puts() const;
  // Every POST /api/app/logs body.
  std::vector<std::string> log_batches() const;
  // GET /api/recordings/{id} answers this body (200), ahead of the recording model.
  void set_recording(const std::string& id, std::string body);
  // GET /api/events answers {"cursor": n, "kinds": []} after holding it for `hold`, as the
  // feed does when nothing changed; without this call the path is unknown here (404).
  void set_change_events(std::chrono::milliseconds hold);

  // --- recordings ---
  // Makes a recording known without a registration (chunk PUTs to unknown ids are refused 404).
  void add_recording(const std::string& id);
  // Sets a known recording's status word ("failed" lets a retry through; anything else is
  // refused 409 "session is {status}").
  void set_recording_status(const std::string& id, std::string status);
  // After an accepted finish the status reads "processing" for this many polls, then `final_status`.
  void set_processing_polls(std::uint32_t polls);
  void set_final_status(std::string status, std::optional<std::string> error = {});
  // The reply to the registration: "capture" and "joining" members added when given.
  void set_registration_extra(std::string members);
  // Accepted chunks must begin with "fLaC"; anything else is refused 422 "invalid chunk".
  void set_check_chunks(bool on);
  // The next PUT of this chunk is accepted but not kept (the service lost it), so the finish
  // reports it missing.
  void forget_chunk(const std::string& id, const std::string& track, std::uint32_t number);
  // The service holds this chunk already, as if an earlier run's PUT had reached it; no PUT
  // is counted.
  void hold_chunk(const std::string& id, const std::string& track, std::uint32_t number, std::string bytes);

  std::optional<RecordingLog> recording(const std::string& id) const;
  std::vector<std::string> recording_ids() const;
  // A person-readable account: per recording chunks and seconds per track, finishes, status.
  std::string summary() const;

  // --- faults ---
  void script_faults(Endpoint endpoint, std::vector<Fault> faults);
  void set_fault_pattern(Endpoint endpoint, FaultPattern pattern);
  void clear_faults();
  std::uint64_t faults_served() const;

  std::optional<Reply> handle(const RecordedRequest& r);
  Model hook();

  // "key:vk_…" for a bearer key, "session:<token>" for a cookie, empty when neither.
  static std::string account_of(const RecordedRequest& r);

 private:
  std::optional<Fault> next_fault(Endpoint e);
  Reply recordings_reply(const RecordedRequest& r, Endpoint e, const std::string& account);
  RecordingLog* find_recording(const std::string& id);

  mutable std::mutex mutex_;
  std::string app_config_ = "{}";
  std::string meetings_ = "[]";
  std::string upcoming_extra_;
  std::map<std::string, std::string> prefs_;
  std::vector<std::pair<std::string, std::string>> prefs_puts_;
  std::vector<std::string> log_batches_;
  std::map<std::string, std::string> recordings_;
  int meeting_counter_ = 0;
  std::optional<std::chrono::milliseconds> events_hold_;
  std::uint64_t events_cursor_ = 0;

  std::map<std::string, RecordingLog> logs_;
  std::uint64_t recording_counter_ = 0;
  std::uint64_t run_counter_ = 0;
  std::uint32_t processing_polls_ = 1;
  std::string final_status_ = "done";
  std::optional<std::string> final_error_;
  std::string registration_extra_;
  bool check_chunks_ = true;
  std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>> forgotten_;

  std::map<Endpoint, std::vector<Fault>> scripted_;
  std::map<Endpoint, FaultPattern> patterns_;
  std::map<Endpoint, std::mt19937_64> generators_;
  std::uint64_t faults_served_ = 0;
};

}  // namespace vornu::testing
