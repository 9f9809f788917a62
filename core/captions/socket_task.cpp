/*
 * Keeps one side of a recording captioned: each round asks the server for a token, runs one socket
 * with it through caption_socket_run, and lets reconnect_after choose the pause before the next
 * round. A refused token either leads to a wait and a retry or switches captions off for the
 * recording. Token failures and socket ends share one set of counters for the backoff, and ctx
 * carries the gate, the last shown state and the resend count from socket to socket. The stop
 * signal cuts the token request and the pauses.
 */
#include "core/captions/socket_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/captions/hub.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";
constexpr std::string_view kMockLine = "(mock) ライブ字幕のテスト";

using namespace boost::asio::experimental::awaitable_operators;

void emit(CaptionSideContext& ctx, CaptionState st, std::optional<std::string> message = std::nullopt) {
  ctx.last_state = st;
  emit_caption_state(*ctx.hub, *ctx.entry, ctx.side, st, std::move(message), false);
}

// Stands in for a socket: shows one fixed line, then takes frames and drops them so that the queue
// does not fill.
rt::Task<void> mock_session(CaptionSideContext& ctx) {
  publish_partial(ctx.hub, ctx.entry, ctx.side, kMockLine);
  emit(ctx, CaptionState::Mock);
  CaptionFrameQueue& q = ctx.entry->queue(ctx.side);
  for (;;) {
    if (stop_requested(ctx.stop)) co_return;
    auto which = co_await (caption_frame_next(q) || wait_stop(ctx.stop));
    if (which.index() == 1) co_return;
    // No further frame will come. Waiting for the stop keeps the mock state on show and the loop
    // from spinning on an empty queue.
    if (!std::get<0>(which)) {
      co_await wait_stop(ctx.stop);
      co_return;
    }
  }
}

std::optional<CaptionVendorByte> vendor_of(std::string_view word) {
  if (word == "elevenlabs") return kElevenLabs;
  if (word == "assemblyai") return kAssemblyAi;
  return std::nullopt;
}

// Logs, then turns captions off for the whole recording; the task then ends.
void switch_off(CaptionSideContext& ctx) {
  ctx.entry->enabled.store(false);
  captions_set_enabled(ctx.hub, ctx.entry->session_id, false);
}

}  // namespace

// Whole seconds print without decimals: 2000 ms gives "2s", 1500 ms gives "1.5s". Anything below a
// millisecond is cut off.
std::string duration_text(rt::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

// A vanished sender counts as a stop, because nobody could ask for one any more.
bool stop_requested(const rt::WatchReceiver<bool>& stop) { return stop.borrow() || !stop.sender_alive(); }

// Takes its own copy of the receiver, so a wait cancelled in a race does not touch the caller's.
// The value is read again after each change, since a change need not be to true.
rt::Task<void> wait_stop(rt::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop_requested(stop)) co_return;
    bool alive = co_await stop.changed();
    if (!alive) co_return;
  }
}

rt::Task<bool> sleep_unless_stopped(CaptionSideContext& ctx, rt::Duration d) {
  if (stop_requested(ctx.stop)) co_return true;
  auto which = co_await (ctx.hub->timer->sleep_for(d) || wait_stop(ctx.stop));
  if (which.index() == 1) co_return true;
  // Looks once more, for a stop that came just as the sleep ended.
  co_return stop_requested(ctx.stop);
}

rt::Task<void> caption_socket_task(CaptionSideContext ctx) {
  auto hub = ctx.hub;
  auto entry = ctx.entry;
  const CaptionSettings& s = hub->settings;
  const std::string& sid = entry->session_id;
  const std::string_view side = track_word(ctx.side);
  ReconnectCounters counters;
  std::optional<MonoTime> first_not_recording;
  std::optional<FailedVendor> failed;

  for (;;) {
    if (stop_requested(ctx.stop)) co_return;
    // The first round shows Connecting, and Reconnecting follows only a live state. After
    // Unavailable nothing is emitted, so that state stays on show through the retries.
    if (!ctx.last_state)
      emit(ctx, CaptionState::Connecting);
    else if (*ctx.last_state == CaptionState::Live)
      emit(ctx, CaptionState::Reconnecting);

    std::optional<FailedVendor> sent_failed = std::move(failed);
    // A moved-from optional still holds a value, so without the reset the next round would report
    // an emptied vendor. Each failure is named in one request only.
    failed.reset();
    // The stop comes first: asio flattens a variant result on the left of ||.
    auto which = co_await (wait_stop(ctx.stop) ||
                           request_caption_token(*hub->client, sid, ctx.side, std::move(sent_failed)));
    // Checked even when the token won the race, so that no socket is opened after a stop.
    if (which.index() == 0 || stop_requested(ctx.stop)) co_return;
    TokenResult result = std::get<1>(std::move(which));

    if (auto* err = std::get_if<CaptionTokenError>(&result)) {
      using K = CaptionTokenError::Kind;
      // The window below measures an unbroken run of these answers; any other error, or a token,
      // starts it afresh.
      if (err->kind != K::NotRecording) first_not_recording.reset();
      rt::Duration delay{0};
      switch (err->kind) {
        case K::Transient:
          // The backoff uses the count before it is raised, so the first failure waits for step
          // counters.n as it stands and the next one for the step after it.
          delay = std::min(s.backoff(counters.n), s.token_retry_cap);
          ++counters.n;
          log::info(kTarget, "session {}: captions {}: token unavailable; retrying in {}", sid, side, duration_text(delay));
          emit(ctx, CaptionState::Unavailable);
          break;
        case K::RateLimited:
          delay = s.token_wait;
          log::info(kTarget, "session {}: captions {}: rate limited; retrying in {}", sid, side, duration_text(delay));
          emit(ctx, CaptionState::Unavailable, err->message);
          break;
        case K::Rejected:
          delay = s.token_wait;
          log::warn(kTarget, "session {}: captions {}: token rejected ({}); retrying in {}", sid, side, err->text,
                    duration_text(delay));
          emit(ctx, CaptionState::Unavailable);
          break;
        case K::NotRecording: {
          MonoTime now = hub->timer->now();
          if (!first_not_recording) first_not_recording = now;
          std::optional<MonoTime> resumed;
          {
            // The time is copied out so that the lock is not held across the sleep further down.
            std::lock_guard lk(entry->resume_mu);
            resumed = entry->last_resume;
          }
          bool recent_resume = resumed && now - *resumed < s.not_recording_window;
          // Retrying needs a reason to believe that the recording is known to the server: an
          // earlier connection or a recent wake. With a window of 60 s, say, and a first refusal
          // at 100 s, a refusal at 159 s is retried and one at 160 s switches captions off.
          bool retry = (ctx.connections != 0 || recent_resume) && now - *first_not_recording < s.not_recording_window;
          if (!retry) {
            log::info(kTarget, "session {}: captions {}: server said 409 not_recording; captions off for this recording",
                      sid, side);
            switch_off(ctx);
            co_return;
          }
          // No state is emitted in this case, so the last one stays on show during the wait.
          delay = std::min(s.backoff(counters.n), s.retry_cap);
          ++counters.n;
          log::info(kTarget,
                    "session {}: captions {}: server has no recent chunk yet (409 not_recording); retrying in {}", sid,
                    side, duration_text(delay));
          break;
        }
        case K::CaptionsElsewhere:
          log::info(kTarget,
                    "session {}: captions {}: server said 409 captions_elsewhere; captions come from another "
                    "recording, off for this recording",
                    sid, side);
          // Of the three cases that switch captions off, this is the one that also closes the
          // saver.
          caption_save::caption_saver_close(*entry->saver, "captions elsewhere");
          switch_off(ctx);
          co_return;
        case K::Refused:
          log::info(kTarget, "session {}: captions {}: server said {}; captions off for this recording", sid, side,
                    err->status);
          switch_off(ctx);
          co_return;
      }
      bool stopped = co_await sleep_unless_stopped(ctx, delay);
      if (stopped) co_return;
      continue;
    }

    CaptionToken& token = std::get<CaptionToken>(result);
    first_not_recording.reset();
    {
      // Noted for each token, even one found unusable below; the vendor of the latest token
      // replaces the earlier one.
      std::lock_guard lk(entry->usage_mu);
      auto& tally = entry->usage[ctx.side];
      tally.vendor = token.vendor;
      tally.token_received = true;
    }
    // Must come before vendor_of, which does not know this word and would send the token down the
    // unusable path.
    if (token.vendor == "mock") {
      co_await mock_session(ctx);
      co_return;
    }
    auto vendor = vendor_of(token.vendor);
    if (!vendor || !token.ws_url) {
      log::warn(kTarget, "session {}: captions {}: token unusable (vendor={})", sid, side,
                text::utf8_cut(token.vendor, 120));
      emit(ctx, CaptionState::Unavailable);
      rt::Duration delay = std::min(s.backoff(counters.n), s.token_retry_cap);
      ++counters.n;
      bool stopped = co_await sleep_unless_stopped(ctx, delay);
      if (stopped) co_return;
      continue;
    }

    SocketEnd end = co_await caption_socket_run(ctx, token, *vendor);
    if (stop_requested(ctx.stop)) co_return;
    // Set after caption_socket_run has put the normal count back, so the next connection uses the
    // rotation's count.
    if (end.kind == EndKind::Rotated) ctx.resend_count = s.resend_frames_after_rotation;
    if (end.kind == EndKind::VendorFailed) {
      log::warn(kTarget, "session {}: captions {}: {} refused ({}); asking the server for the other vendor", sid, side,
                vendor_name(*vendor), end.reason);
      failed = FailedVendor{std::string(vendor_name(*vendor)), end.reason};
    }
    // The lifetime is 0 when the socket never connected, so a failed connect is not taken for a
    // socket that had been working.
    ReconnectStep step = reconnect_after(end.kind, ctx.last_lifetime, counters, s);
    if (step.end_task) co_return;
    if (step.show_unavailable) emit(ctx, CaptionState::Unavailable);
    if (step.log_backoff)
      log::info(kTarget, "session {}: captions {}: socket closed after {:.0f}s; backing off {}", sid, side,
                ctx.last_lifetime, duration_text(step.delay));
    // Without a delay the loop goes straight on to the next token request.
    if (step.delay > rt::Duration::zero()) {
      bool stopped = co_await sleep_unless_stopped(ctx, step.delay);
      if (stopped) co_return;
    }
  }
}

}  // namespace vornu::captions
