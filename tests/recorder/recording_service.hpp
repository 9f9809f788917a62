/*
 * The constructor registers handlers on the server, and each handler works under one mutex on a
 * map of recordings. Registration creates an entry under a fresh id; later requests find it by the
 * id in their path and store chunks, note a finish or report status. After a finish, status polls
 * themselves move the recording from "processing" to "done". Tests read copies, or force a status
 * to steer the next answers.
 */
#pragma once
// The recording endpoints of the stand-in service, as routes: meetings, registration, chunk
// PUTs, finish and status. Keeps what it received per recording; a hook can fail any request.
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "support/stand_in_server.hpp"

namespace vornu::testing {

// The routes capture `this`, so the object must stay in place for as long as the server can call
// them.
class RecordingService {
 public:
  struct Recording {
    std::map<std::string, std::map<std::uint32_t, std::string>> chunks;  // track word -> number -> bytes
    std::vector<std::string> finishes;
    std::string status = "recording";
    std::string meeting_id;
    int polls_after_finish = 0;
  };

  explicit RecordingService(StandInServer& server) {
    server.route("POST", "/api/meetings", [this](const RecordedRequest&) {
      std::lock_guard lk(m_);
      return Reply::json(201, fmt::format(R"({{"id":"{}"}})", next_uuid("aa")));
    });
    server.route("POST", "/api/recordings", [this](const RecordedRequest& r) {
      std::lock_guard lk(m_);
      // The hook runs with m_ held, so it must not call recordings(), recording() or set_status(),
      // which lock the same mutex. Being asked first, it can fail a registration without leaving
      // an entry behind.
      if (auto f = fault_locked(r)) return *f;
      registrations.push_back(r.body);
      std::string id = next_uuid("5e");
      // A body that doesn't parse, or has no string meetingId, is still registered, with an empty
      // meeting id.
      auto parsed = json::parse(r.body);
      const json::Value* meeting = parsed ? parsed->find_first("meetingId") : nullptr;
      recordings_[id].meeting_id = meeting && meeting->is_string() ? meeting->as_string() : "";
      return Reply::json(201, fmt::format(R"({{"sessionId":"{}"{}}})", id, registration_extra));
    });
    server.route("*", "/api/recordings/*", [this](const RecordedRequest& r) { return recording_request(r); });
  }

  // Consulted first for every recording request; a reply fails it.
  std::function<std::optional<Reply>(const RecordedRequest&)> fault;
  // The text lands straight after the sessionId value, so it must begin with a comma.
  std::string registration_extra;  // appended members of the registration reply, e.g. R"(,"capture":"mic")"
  std::vector<std::string> registrations;

  std::map<std::string, Recording> recordings() const {
    std::lock_guard lk(m_);
    return recordings_;
  }
  std::optional<Recording> recording(const std::string& id) const {
    std::lock_guard lk(m_);
    auto it = recordings_.find(id);
    if (it == recordings_.end()) return std::nullopt;
    return it->second;
  }
  void set_status(const std::string& id, std::string word) {
    std::lock_guard lk(m_);
    // An unknown id gets a new entry here, so later requests for it no longer answer 404.
    recordings_[id].status = std::move(word);
  }
  std::size_t chunk_puts() const { return puts_; }

 private:
  std::optional<Reply> fault_locked(const RecordedRequest& r) {
    if (!fault) return std::nullopt;
    return fault(r);
  }

  std::string next_uuid(const char* prefix) {
    // Callers hold m_. Meetings and recordings share the counter: if the second id handed out is a
    // recording's, it is 5e000002-0000-4000-8000-000000000002.
    int n = ++counter_;
    return fmt::format("{}{:06x}-0000-4000-8000-{:012x}", prefix, n, n);
  }

  Reply recording_request(const RecordedRequest& r) {
    std::lock_guard lk(m_);
    if (auto f = fault_locked(r)) return *f;
    // /api/recordings/{id}[/chunks/{track}/{n} | /finish]
    std::string rest = r.path.substr(std::string("/api/recordings/").size());
    // For "abc/chunks/ours/3" the id is "abc" and the tail "/chunks/ours/3"; without a slash the
    // whole rest is the id and the tail is empty.
    std::string id = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > id.size() ? rest.substr(id.size()) : "";
    auto it = recordings_.find(id);
    if (it == recordings_.end()) return Reply::json(404, R"({"error":"not found"})");
    Recording& rec = it->second;
    if (r.method == "PUT" && tail.rfind("/chunks/", 0) == 0) {
      std::string p = tail.substr(8);
      std::string track = p.substr(0, p.find('/'));
      std::uint32_t n = static_cast<std::uint32_t>(std::stoul(p.substr(track.size() + 1)));
      // A repeated PUT replaces the stored bytes but still adds to puts_, so the count reveals
      // resends.
      rec.chunks[track][n] = r.body;
      ++puts_;
      return Reply::json(200, "{}");
    }
    if (r.method == "POST" && tail == "/finish") {
      rec.finishes.push_back(r.body);
      // Only "recording" advances, so a status forced beforehand, such as "failed", survives the
      // finish.
      if (rec.status == "recording") rec.status = "processing";
      rec.polls_after_finish = 0;
      return Reply::json(200, "{}");
    }
    if (r.method == "GET" && tail.empty()) {
      // The first poll while processing still answers "processing" and the second answers "done".
      // Polls in other states are not counted.
      if (rec.status == "processing" && ++rec.polls_after_finish >= 2) rec.status = "done";
      std::string received;
      // Both maps are ordered, so the reply is stable: chunks 3, 0 and 1 of "ours" are listed as
      // "ours":[0,1,3].
      for (auto& [track, chunks] : rec.chunks) {
        std::string list;
        for (auto& [n, b] : chunks) list += (list.empty() ? "" : ",") + std::to_string(n);
        received += fmt::format("{}\"{}\":[{}]", received.empty() ? "" : ",", track, list);
      }
      return Reply::json(200, fmt::format(R"({{"status":"{}","meetingId":"{}","received":{{{}}}}})", rec.status,
                                          rec.meeting_id, received));
    }
    return Reply::json(404, R"({"error":"no route"})");
  }

  mutable std::mutex m_;
  std::map<std::string, Recording> recordings_;
  int counter_ = 0;
  std::atomic<std::size_t> puts_{0};
};

}  // namespace vornu::testing
