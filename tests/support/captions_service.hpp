#pragma once
// The service's caption endpoints for tests: the caption token, the transcript PUT and the
// usage report, each answering from a script (then a default) and recording what it got.
// Hang it on a StandInServer with set_model(hook()), or call handle() directly.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace vornu::testing {

class CaptionsService {
 public:
  // Token replies, first in first out; when none is scripted, the default token answers.
  void push_token(Reply reply);
  void set_default_token(Reply reply);
  void push_transcript(Reply reply);  // default 200 {}
  void push_usage(Reply reply);       // default 200 {}

  // {"vendor":"mock"}; {"vendor":v,"wsUrl":u[,"sessionMaxSec":s]}.
  static Reply mock_token();
  static Reply vendor_token(std::string vendor, std::string ws_url, std::optional<double> session_max_sec = {});
  // A refusal with an optional body {"error":…,"code":…,"message":…}.
  static Reply refusal(std::uint16_t status, std::optional<std::string> error = {}, std::optional<std::string> code = {},
                       std::optional<std::string> message = {});

  struct Seen {
    std::string session_id;
    std::string body;
  };
  std::vector<Seen> token_requests() const;
  std::vector<Seen> transcripts() const;
  std::vector<Seen> usage_reports() const;

  std::optional<Reply> handle(const RecordedRequest& r);
  Model hook();

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> tokens_;
  std::optional<Reply> default_token_;
  std::deque<Reply> transcript_replies_;
  std::deque<Reply> usage_replies_;
  std::vector<Seen> token_requests_;
  std::vector<Seen> transcripts_;
  std::vector<Seen> usage_;
};

}  // namespace vornu::testing
