// One caption socket of one side: connect, resend, then stream frames and read the vendor
// until something ends the socket.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <deque>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/captions/hub.hpp"
#include "core/captions/merge.hpp"
#include "core/captions/socket_task.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";
using namespace boost::asio::experimental::awaitable_operators;

double seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// What the vendor sent, read by a task of its own so that the socket loop can wait for it
// together with other things without losing a message that arrives as another event wins.
// Bounded, so that a vendor that sends faster than the loop reads is held back by the
// websocket's own bounds instead of piling up here.
struct Inbox {
  static constexpr std::size_t max_items = 64;
  static constexpr std::size_t max_bytes = 1024 * 1024;  // one larger message still goes in

  std::mutex mu;
  std::deque<SocketIncoming> items;
  std::size_t bytes = 0;  // of the texts and binaries in `items`
  rt::Notify notify;      // an item came
  rt::Notify room;        // an item went

  // Takes the oldest item; the caller has seen that there is one and holds `mu`.
  SocketIncoming take_locked() {
    // The size is taken from the moved-out item, which now holds the text; it must match what
    // read_into added, or the byte count would drift.
    SocketIncoming item = std::move(items.front());
    items.pop_front();
    bytes -= incoming_bytes(item);
    room.notify_one();
    return item;
  }
};

// Holds the stream too, so that a socket task torn down at exit never leaves it reading a
// freed stream.
rt::Task<void> read_into(std::shared_ptr<CaptionStream> stream, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard lk(inbox->mu);
        // Checked before reading, so the item read next may take the total past max_bytes. Only
        // this task adds items, so room seen here cannot be used up by another writer.
        if (inbox->items.size() < Inbox::max_items && inbox->bytes < Inbox::max_bytes) break;
      }
      co_await inbox->room.notified();
    }
    SocketIncoming item = co_await stream->next();
    // The end or failure is queued like any other item, behind the messages that came before it,
    // and the reader then stops because nothing can follow.
    bool last = std::holds_alternative<InFailed>(item) || std::holds_alternative<InEnded>(item);
    {
      std::lock_guard lk(inbox->mu);
      // Counted before the move below, while the item still holds its contents.
      inbox->bytes += incoming_bytes(item);
      inbox->items.push_back(std::move(item));
    }
    inbox->notify.notify_one();
    if (last) co_return;
  }
}

// The vendor's messages already read, then the socket itself: for the drain of a closing socket.
class BufferedStream final : public CaptionStream {
 public:
  // Keeps references only, so the inbox and the inner stream must outlive it. The reader task has
  // to be stopped first, or two callers would read the same stream and messages could be taken out
  // of order.
  BufferedStream(Inbox& inbox, CaptionStream& inner) : inbox_(inbox), inner_(inner) {}
  rt::Task<SocketIncoming> next() override {
    {
      std::lock_guard lk(inbox_.mu);
      if (!inbox_.items.empty()) co_return inbox_.take_locked();
    }
    co_return co_await inner_.next();
  }

 private:
  Inbox& inbox_;
  CaptionStream& inner_;
};

rt::Task<void> wait_frame_ready(CaptionFrameQueue& q) {
  for (;;) {
    {
      std::lock_guard lk(q.mu);
      if (!q.frames.empty()) co_return;
    }
    // Looked at after the frames, so a closed queue that still holds frames counts as ready either
    // way. The loop is needed because a wake-up alone does not prove that a frame is there.
    if (q.closed.load()) co_return;
    co_await q.notifier.notified();
  }
}

// Takes nothing out and may return with the inbox empty; the socket loop looks again before it
// acts.
rt::Task<void> wait_inbox(Inbox& inbox) {
  {
    std::lock_guard lk(inbox.mu);
    if (!inbox.items.empty()) co_return;
  }
  co_await inbox.notify.notified();
}

rt::Task<void> wait_resume(rt::WatchReceiver<std::uint64_t> resume) {
  // A copy, so that only the loop marks the change as seen.
  if (resume.has_changed()) co_return;
  co_await resume.changed();
  // A gone sender never changes again: keep waiting forever (the race ends it).
  if (!resume.sender_alive()) co_await rt::sleep_for(std::chrono::hours(24 * 365));
}

std::optional<CaptionFrame> take_frame(CaptionFrameQueue& q) {
  std::lock_guard lk(q.mu);
  if (q.frames.empty()) return std::nullopt;
  return q.frames.take_front();
}

}  // namespace

// Runs one connection from connect to close and reports why it ended. Failures before the
// connection stands return directly. After that, each end is put into `pending`, which the loop
// turns into the result, so reader, usage tally and sink are cleaned up in one place below the
// loop. Frames come from the side's queue through the gate to the sink; vendor messages come from
// the reader task through the inbox to the partial display or the merge. The gate and resend
// buffer live in ctx and survive the socket, while the time map and ping times belong to this
// connection.
rt::Task<SocketEnd> caption_socket_run(CaptionSideContext& ctx, const CaptionToken& token, CaptionVendorByte vendor) {
  CaptionHub& hub = *ctx.hub;
  CaptionEntry& entry = *ctx.entry;
  const CaptionSettings& s = hub.settings;
  CaptionTimer& timer = *hub.timer;
  const std::string& sid = entry.session_id;
  const std::string_view side = track_word(ctx.side);
  const std::string_view vname = vendor_name(vendor);

  // Reset first, so that an early return leaves 0 for the caller's choice of backoff and not the
  // previous socket's lifetime.
  ctx.last_lifetime = 0.0;
  if (!hub.connector || !token.ws_url) {
    log::warn(kTarget, "session {}: captions {}: cannot connect to {} ({})", sid, side, vname, "no websocket client");
    co_return SocketEnd{SocketEnd::Kind::ConnectFailed, {}};
  }
  // The index tells which wait won: 0 the connect, 1 the stop, 2 the time limit.
  auto connected = co_await (hub.connector->connect(*token.ws_url) || wait_stop(ctx.stop) ||
                             timer.sleep_for(s.connect_timeout));
  if (connected.index() == 1) co_return SocketEnd{SocketEnd::Kind::Stopped, {}};
  if (connected.index() == 2) {
    log::warn(kTarget, "session {}: captions {}: connect to {} timed out", sid, side, vname);
    co_return SocketEnd{SocketEnd::Kind::ConnectFailed, {}};
  }
  ConnectResult result = std::get<0>(std::move(connected));
  if (!result) {
    log::warn(kTarget, "session {}: captions {}: cannot connect to {} ({})", sid, side, vname,
              text::utf8_cut(result.error(), 120));
    co_return SocketEnd{SocketEnd::Kind::ConnectFailed, {}};
  }
  CaptionSocket sock = std::move(*result);
  // The stop can come in the same moment as the connection. The socket is then open and has to be
  // closed here, since the clean-up below is not reached.
  if (stop_requested(ctx.stop)) {
    co_await within_void(timer, s.sink_close_limit, sock.sink->close());
    co_return SocketEnd{SocketEnd::Kind::Stopped, {}};
  }

  const MonoTime connected_at = timer.now();
  ++ctx.connections;
  // These two are counted per socket for the closing log line; the silence run and the resend
  // buffer carry on from the previous connection.
  ctx.gate.skipped_frames = 0;
  ctx.gate.keepalive_frames = 0;
  // Marks earlier wakes from sleep as seen, so that one from before this connection does not end
  // it at once.
  ctx.resume.borrow_and_update();
  std::size_t resend = static_cast<std::size_t>(
      std::min<std::uint64_t>(ctx.gate.resend_buffer.size(), ctx.resend_count));
  // Takes the newest `resend` frames, oldest of them first. With 50 in the buffer and a resend
  // count of 20, these are the last 20.
  std::vector<GateFrame> resent(ctx.gate.resend_buffer.end() - static_cast<std::ptrdiff_t>(resend),
                                ctx.gate.resend_buffer.end());
  // Puts the normal count back, so a larger count set after a rotation holds for one connection
  // only.
  ctx.resend_count = s.resend_frames;
  // Seconds of audio that may come back twice: 20 resent frames give 20 * 0.1 + 2.0 = 4.0. A first
  // connection has nothing to repeat.
  ctx.overlap = ctx.connections == 1 ? 0.0 : static_cast<double>(resend) * 0.1 + 2.0;
  ctx.last_state = CaptionState::Live;
  emit_caption_state(hub, entry, ctx.side, CaptionState::Live, std::nullopt, false);
  log::info(kTarget, "session {}: captions {}: connected to {} (#{}, resending {} frames)", sid, side, vname,
            ctx.connections, resend);

  CaptionFrameQueue& queue = entry.queue(ctx.side);
  MonoTime last_heard = connected_at;
  MonoTime next_ping = connected_at + s.ping_interval;
  std::uint64_t frames_sent = 0;
  std::uint32_t pings = 0;
  std::optional<SocketEnd> pending;
  TimeMap map;
  // These frames have passed the gate before, so they go straight to the sink and are not stored
  // in the buffer a second time. A failed send leaves `pending` set, and the loop then ends on its
  // first look.
  for (const auto& f : resent) {
    bool failed = co_await send_audio_frame(*sock.sink, vendor, f.samples, f.start, map, s.send_timeout);
    if (failed) {
      pending = SocketEnd{SocketEnd::Kind::Lost, {}};
      break;
    }
    ++frames_sent;
  }
  // A year stands for no rotation, used when the token names no cap or one that is not positive.
  rt::Duration to_rotation = std::chrono::hours(24 * 365);
  if (token.session_max_sec && *token.session_max_sec > 0) {
    auto max = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(*token.session_max_sec));
    // With a cap of 600 s and a margin of 30 s, say, rotation comes after 570 s. A cap of 20 s
    // would give a negative time, so the floor of 1 s applies.
    to_rotation = std::max<rt::Duration>(max - s.rotation_margin, std::chrono::seconds(1));
  }
  const MonoTime rotation_at = connected_at + to_rotation;
  const GateTuning tuning{s.silence_threshold, seconds(s.silence_hold), seconds(s.keepalive_interval),
                          static_cast<std::size_t>(std::max(s.resend_frames, s.resend_frames_after_rotation))};
  auto ctx_ptr = &ctx;
  MergeCommitted merge = [ctx_ptr, vendor](Committed&& c, const TimeMap& m) {
    merge_caption_text(*ctx_ptr, vendor, std::move(c), m);
  };

  auto inbox = std::make_shared<Inbox>();
  std::shared_ptr<CaptionStream> stream(std::move(sock.stream));
  rt::TaskHandle reader = hub.runtime.spawn("captions-read", read_into(stream, inbox));
  auto stop_reader = [&]() -> rt::Task<void> {
    reader.cancel();
    co_await reader.join();
  };
  // The reader must have ended before the drain reads the stream itself. What it had already
  // queued is read first through BufferedStream, so a committed text waiting in the inbox still
  // reaches the merge.
  auto graceful_close = [&]() -> rt::Task<void> {
    co_await stop_reader();
    BufferedStream buffered(*inbox, *stream);
    co_await close_caption_socket(vendor, *sock.sink, buffered, map, merge, s.final_drain);
  };

  unsigned start_branch = 0;
  SocketEnd end{SocketEnd::Kind::Lost, {}};
  for (;;) {
    if (pending) {
      end = std::move(*pending);
      break;
    }
    MonoTime now = timer.now();
    // A fresh look at all six sources, in the order of the case numbers below. State is read here
    // and not from the result of the wait, so several events can be ready at once without one
    // being lost.
    bool ready[6] = {
        stop_requested(ctx.stop),
        ctx.resume.has_changed(),
        now >= rotation_at,
        now >= next_ping,
        [&] {
          std::lock_guard lk(inbox->mu);
          return !inbox->items.empty();
        }(),
        [&] {
          std::lock_guard lk(queue.mu);
          return !queue.frames.empty() || queue.closed.load();
        }(),
    };
    int pick = -1;
    // The search starts at start_branch and wraps. With start_branch 4 and both the stop (0) and a
    // frame (5) ready, the frame goes first; as the start moves on by one each time, the stop
    // waits for at most five other events.
    for (unsigned i = 0; i < 6; ++i) {
      unsigned b = (start_branch + i) % 6;
      if (ready[b]) {
        pick = static_cast<int>(b);
        break;
      }
    }
    if (pick < 0) {
      // None of these waits takes a frame or a message, so cancelling the losers loses nothing.
      // The next look decides what is handled.
      co_await (wait_stop(ctx.stop) || wait_resume(ctx.resume) || timer.sleep_until(rotation_at) ||
                timer.sleep_until(next_ping) || wait_inbox(*inbox) || wait_frame_ready(queue));
      continue;
    }
    start_branch = (start_branch + 1) % 6;  // no branch is favoured when several are ready
    switch (pick) {
      case 0: {
        // Sends what the recording left in the queue, up to a bound so that a long backlog cannot
        // hold up the stop. Frames the gate skips count towards the bound too.
        for (std::size_t i = 0; i < s.stop_flush_frames; ++i) {
          auto f = take_frame(queue);
          if (!f) break;
          if (silence_gate(ctx.gate, tuning, f->samples, f->start, f->filler) == GateDecision::Skip) continue;
          bool failed = co_await send_audio_frame(*sock.sink, vendor, f->samples, f->start, map, s.send_timeout);
          if (!failed) ++frames_sent;
        }
        co_await graceful_close();
        pending = SocketEnd{SocketEnd::Kind::Stopped, {}};
        break;
      }
      case 1:
        log::info(kTarget, "session {}: captions {}: reconnecting after resume", sid, side);
        pending = SocketEnd{SocketEnd::Kind::Resume, {}};
        break;
      case 2:
        log::info(kTarget, "session {}: captions {}: session cap near; rotating with a new token", sid, side);
        // The vendor gets its final message before the change of socket, so the last committed
        // text is merged while this socket's time map still exists.
        co_await graceful_close();
        pending = SocketEnd{SocketEnd::Kind::Rotated, {}};
        break;
      case 3: {
        // Counted from now and not from the planned time, so a late loop does not send several
        // pings in a row.
        next_ping = now + s.ping_interval;
        auto quiet = now - std::max(last_heard, connected_at);
        // Checked only when a ping is due. With an interval of 20 s and a limit of 45 s, say, a
        // vendor silent from the start is given up at 60 s, not at 45 s.
        if (quiet >= s.vendor_silence_limit) {
          log::warn(kTarget, "session {}: captions {}: nothing from {} for {}s; reconnecting", sid, side, vname,
                    std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
          break;
        }
        ++pings;
        OutPing ping;
        auto sent = co_await within(timer, s.send_timeout, sock.sink->send(ping));
        // An empty outer result is a timeout; a value inside it is the send's error.
        if (!sent || *sent) {
          log::info(kTarget, "session {}: captions {}: ping failed; reconnecting", sid, side);
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
        }
        break;
      }
      case 4: {
        SocketIncoming item;
        {
          std::lock_guard lk(inbox->mu);
          item = inbox->take_locked();
        }
        if (std::holds_alternative<InEnded>(item)) {
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
          break;
        }
        if (auto* failed = std::get_if<InFailed>(&item)) {
          log::info(kTarget, "session {}: captions {}: socket error ({})", sid, side, text::utf8_cut(failed->text, 120));
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
          break;
        }
        // Any item other than an end or a failure counts as a sign of life, whatever it says.
        last_heard = timer.now();
        VendorMessage msg = read_vendor_message(vendor, item);
        if (auto* p = std::get_if<Partial>(&msg)) {
          publish_partial(ctx.hub, ctx.entry, ctx.side, p->text);
        } else if (auto* c = std::get_if<Committed>(&msg)) {
          merge_caption_text(ctx, vendor, std::move(*c), map);
        } else if (std::holds_alternative<Terminated>(msg)) {
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
        } else if (auto* e = std::get_if<VendorError>(&msg)) {
          log::warn(kTarget, "session {}: captions {}: {} error: {}", sid, side, vname, e->detail);
          // An error kind is passed on so the next token request can name the failed vendor, and a
          // session limit asks for a new token. Other classes are only logged and the socket goes
          // on.
          if (auto* k = std::get_if<ErrorKind>(&e->error_class))
            pending = SocketEnd::vendor_failed(k->kind);
          else if (std::holds_alternative<SessionLimit>(e->error_class))
            pending = SocketEnd{SocketEnd::Kind::Remint, {}};
        }
        break;
      }
      case 5: {
        auto f = take_frame(queue);
        if (!f) {
          // An empty queue that is still open needs nothing. Once it is closed and drained, no
          // more audio can come, so the socket ends as it does for a stop.
          if (!queue.closed.load()) break;
          co_await graceful_close();
          pending = SocketEnd{SocketEnd::Kind::Stopped, {}};
          break;
        }
        // The gate stores a passed frame in the resend buffer before it is sent, so a frame whose
        // send fails below is still there for the next connection.
        if (silence_gate(ctx.gate, tuning, f->samples, f->start, f->filler) == GateDecision::Skip) break;
        bool failed = co_await send_audio_frame(*sock.sink, vendor, f->samples, f->start, map, s.send_timeout);
        if (failed) {
          log::info(kTarget, "session {}: captions {}: send failed; reconnecting", sid, side);
          pending = SocketEnd{SocketEnd::Kind::Lost, {}};
        } else {
          ++frames_sent;
        }
        break;
      }
    }
  }

  // Needed for the ends that did not go through graceful_close, where the reader may still be
  // running.
  co_await stop_reader();
  // Taken before the sink is closed, so that wait is not counted, while the final drain of a
  // graceful close is.
  ctx.last_lifetime = seconds(timer.now() - connected_at);
  {
    std::lock_guard lk(entry.usage_mu);
    entry.usage[ctx.side].seconds += std::max(ctx.last_lifetime, 0.0);
  }
  co_await within_void(timer, s.sink_close_limit, sock.sink->close());
  log::info(kTarget,
            "session {}: captions {}: {} socket ended after {:.0f}s ({} frames, {} pings, {} skipped as silence and {} "
            "keepalives on this socket, {})",
            sid, side, vname, ctx.last_lifetime, frames_sent, pings, ctx.gate.skipped_frames,
            ctx.gate.keepalive_frames, socket_end_text(end));
  co_return end;
}

}  // namespace vornu::captions
