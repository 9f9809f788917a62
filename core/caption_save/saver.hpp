#pragma once
// Keeps a recording's committed caption lines and saves the whole kept list to the service:
// every minute while lines arrive, and once more when the recording's captions close.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/client.hpp"
#include "core/captions/timer.hpp"
#include "core/base/track.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::caption_save {

struct TranscriptLine {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> speaker;
  double start = 0.0;
  double end = 0.0;
  Track side = Track::Ours;
  bool operator==(const TranscriptLine&) const = default;
};

struct SaveOutcome {
  enum class Kind : std::uint8_t { Saved = 0, RetryLater = 1, NotSaved = 2, SaveStopped = 3 };
  Kind kind = Kind::Saved;
  std::uint16_t status = 0;  // NotSaved, SaveStopped
  bool operator==(const SaveOutcome&) const = default;
};

struct SaverSettings {
  std::uint64_t max_lines = 5000;
  std::uint64_t max_line_chars = 2000;
  rt::Duration save_interval = std::chrono::seconds(60);
  rt::Duration retry_delay = std::chrono::seconds(2);
  rt::Duration final_attempt_limit = std::chrono::seconds(8);
  rt::Duration finish_wait = std::chrono::seconds(90);
};

using UploadFn = std::function<rt::Task<SaveOutcome>(std::vector<TranscriptLine>)>;

struct TranscriptSaver {
  TranscriptSaver(std::string session, SaverSettings s, UploadFn up, std::shared_ptr<captions::CaptionTimer> t)
      : session_id(std::move(session)), settings(s), upload(std::move(up)), timer(std::move(t)) {}
  const std::string session_id;
  const SaverSettings settings;
  const UploadFn upload;
  const std::shared_ptr<captions::CaptionTimer> timer;

  std::mutex mu;  // the saver lock
  std::deque<TranscriptLine> lines;
  std::uint64_t pushed = 0;
  std::uint64_t saved = 0;
  bool closed = false;
  bool finishing = false;
  bool final_taken = false;
  bool saving = false;

  std::mutex task_mu;  // the task lock
  std::optional<rt::TaskHandle> task;
  bool task_started = false;  // under task_mu: a task was started once
};

// The body: {"lines":[…]} with each line's keys in ascending order.
json::Value transcript_body(const std::vector<TranscriptLine>& lines);
// PUT /api/recordings/{id}/captions/transcript, 200 only.
rt::Task<SaveOutcome> upload_transcript(std::string session_id, std::shared_ptr<api::ApiClient> client,
                                        std::vector<TranscriptLine> lines);
SaveOutcome save_outcome_for(const api::ApiError& e);

void transcript_push(TranscriptSaver& s, TranscriptLine line);
rt::Task<void> caption_saver_loop(std::shared_ptr<TranscriptSaver> s);
// Starts the periodic task once, unless the saver is closed.
void caption_saver_start(const std::shared_ptr<TranscriptSaver>& s, rt::Runtime& runtime);
void caption_save_result(TranscriptSaver& s, SaveOutcome outcome, std::uint64_t snapshot_count,
                         std::size_t lines_sent);
void caption_saver_close(TranscriptSaver& s, std::string_view reason);
void caption_saver_finish(TranscriptSaver& s);
rt::Task<void> caption_saver_finish_and_wait(TranscriptSaver& s);
// The closing task's last save: up to two attempts of at most final_attempt_limit each.
rt::Task<void> caption_saver_final_save(TranscriptSaver& s);

}  // namespace vornu::caption_save
