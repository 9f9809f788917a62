// Live captions for the page: the events it has not seen, and a channel that gets each new one.
#include "app/bridge/families.hpp"
#include "core/base/log.hpp"
#include "core/captions/hub.hpp"
#include "core/recorder/recorder.hpp"

namespace vornu::bridge {
namespace {

// Null when there is no recorder or it has no captions; `since` then replies with an empty array
// and `subscribe` starts no task.
std::shared_ptr<captions::CaptionHub> hub_of(const state::AppState& st) {
  return st.recorder && st.recorder->captions ? st.recorder->captions->hub() : nullptr;
}

// Writes the event as text and parses it back, so the page gets the same JSON as the hub's writer
// makes. A null result makes `forward_one` end the forwarding.
json::Value event_value(const captions::CaptionEvent& e) {
  auto parsed = json::parse(captions::write_caption_event(e));
  return parsed ? std::move(*parsed) : json::Value();
}

// Sends one event unless it is known already; false ends the forwarding.
bool forward_one(const captions::CaptionEvent& e, std::uint64_t& last_seq, const shell::Window& window,
                 const window::AppOrigins& origins, shell::Channel& channel) {
  // Catching up after a lag can overlap with events still queued. With `last_seq` at 7, queued
  // events 6 and 7 are skipped and 8 is sent.
  if (e.seq <= last_seq) return true;
  // The window may have navigated since `subscribe` passed its gate, so the address is read again
  // before an event is sent.
  auto page = window.url();
  if (!page || !window::same_origin(origins.server, *page)) {
    log::info(log_target, "captions: page left the server origin; forwarding stopped");
    return false;
  }
  last_seq = e.seq;
  auto v = event_value(e);
  if (v.is_null()) return false;
  return channel.send(std::move(v)).has_value();
}

rt::Task<void> captions_forward_task(std::shared_ptr<captions::CaptionHub> hub, std::shared_ptr<shell::Window> window,
                                     window::AppOrigins origins, std::shared_ptr<shell::Channel> channel) {
  auto [rx, last_seq] = captions::captions_subscribe(*hub);
  for (;;) {
    auto next = co_await rx.recv();
    if (next) {
      if (!forward_one(*next, last_seq, *window, origins, *channel)) co_return;
      continue;
    }
    // Lagged means the receiver missed events. The gap is filled from the hub, starting from
    // `last_seq`, and the loop goes back to receiving; another error ends the task.
    if (next.error().kind != rt::RecvError::Kind::Lagged) co_return;
    for (const auto& e : captions::captions_since(*hub, last_seq))
      if (!forward_one(e, last_seq, *window, origins, *channel)) co_return;
  }
}

// The argument is logged and changes nothing; the page gets null either way.
rt::Task<Reply> set_enabled(Call&, const Args& args) {
  log::info(log_target, "captions recording toggle {} ignored (always on)", args.boolean("enabled") ? "on" : "off");
  co_return null_reply();
}

rt::Task<Reply> since(Call& call, const Args& args) {
  json::Array events;
  if (auto hub = hub_of(*call.state))
    for (const auto& e : captions::captions_since(*hub, args.integer("seq"))) events.push_back(event_value(e));
  co_return json::Value(std::move(events));
}

rt::Task<Reply> subscribe(Call& call, const Args& args) {
  auto& st = *call.state;
  auto hub = hub_of(st);
  if (!hub) co_return null_reply();
  // The task shares the hub, window and channel and has its own copy of the origins, because it
  // runs on after this call has been answered.
  auto handle = st.runtime->spawn("captions-forward",
                                  captions_forward_task(std::move(hub), call.window, st.origins, args.channel("channel")));
  st.set_caption_forwarding(std::move(handle));
  co_return null_reply();
}

}  // namespace

std::vector<Command> caption_commands() {
  return {
      {"bridge_captions_set_enabled", Gate::ServerPage, {{"enabled", ArgKind::Boolean}}, set_enabled},
      {"bridge_captions_since", Gate::ServerPage, {{"seq", ArgKind::Integer}}, since},
      {"bridge_captions_subscribe", Gate::ServerPage, {{"channel", ArgKind::Channel}}, subscribe},
  };
}

}  // namespace vornu::bridge
