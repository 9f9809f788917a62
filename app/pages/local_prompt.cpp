// The meeting prompt window: the view its page draws, the size of the window for its menu, and
// the commands behind its buttons.
#include "app/pages/local_prompt.hpp"

#include <cmath>

#include "app/bridge/families.hpp"
#include "app/pages/local_windows.hpp"
#include "app/bridge/prompts.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/services.hpp"
#include "app/strings/strings.hpp"
#include "app/strings/user_texts.hpp"
#include "config/build.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/meeting_detect/meeting_link.hpp"
#include "core/recorder/recorder.hpp"

namespace vornu::bridge {
namespace {

constexpr std::string_view prompt_target = "vornu::prompt";

// Hands out a copy, so callers can read it after with_state returns. The live prompt may change
// meanwhile, so whoever changes it must compare the id again inside with_state.
std::optional<PendingPrompt> pending_prompt_snapshot(const shell::App& app) {
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!d) return std::nullopt;
  return d->with_state([](DetectionState& s) { return s.pending_prompt; });
}

// Prefers the app's own clock, and falls back to the system clock when the services or their clock
// aren't there.
UtcTime now_utc(const shell::App& app) {
  if (auto sv = app->try_state<app::Services>(); sv && sv->clock) return sv->clock->utc_now();
  return SystemClock().utc_now();
}

// An unknown app is named like a browser, the same as CallApp::Browser.
std::string call_app_text_name(CallApp app, const strings::Table& t) {
  switch (app) {
    case CallApp::Zoom: return "Zoom";
    case CallApp::Teams: return "Teams";
    case CallApp::Webex: return "Webex";
    case CallApp::Slack: return "Slack";
    case CallApp::Facetime: return "FaceTime";
    case CallApp::Whatsapp: return "WhatsApp";
    case CallApp::Browser:
    case CallApp::None: break;
  }
  return std::string(t.prompt_browser_name);
}

// Slack has its own wording, FaceTime and WhatsApp count as calls, and the rest, CallApp::None
// included, as meetings.
std::string_view detection_text(CallApp app, const strings::Table& t) {
  if (app == CallApp::Slack) return t.prompt_huddle_detected;
  if (app == CallApp::Facetime || app == CallApp::Whatsapp) return t.prompt_call_detected;
  return t.prompt_meeting_detected;
}

// None when no colleague is recording. A name that is missing or blank after trimming gives the
// general sentence, without the number of others. With a name, 0 others names that person alone, 1
// has its own wording, and 3 puts the number 3 into the text.
std::optional<std::string> colleague_line(const api::UpcomingMeeting& m, const strings::Table& t) {
  if (!m.recordingBy) return std::nullopt;
  auto name = m.recordingBy->name ? std::string(text::trim(*m.recordingBy->name)) : std::string();
  if (name.empty()) return std::string(t.prompt_colleague_recording);
  auto others = m.recordingBy->others;
  if (others == 0) return strings::with_texts(t.prompt_one_recording, {name});
  if (others == 1) return strings::with_texts(t.prompt_and_one_other, {name});
  return strings::with_texts(t.prompt_and_others, {name, std::to_string(others)});
}

// Counted from the current UTC time at each call; the page re-reads it every 20 seconds.
std::string countdown(const strings::Table& t, bool english, UtcTime now, UtcTime start) {
  auto secs = std::chrono::floor<std::chrono::seconds>(start - now).count();
  if (secs >= 1) {
    // Rounds up: 61 seconds left show as 2 minutes, 3600 give 60 and so 1 hour, and 5400 give 90
    // and so 1 hour 30 minutes.
    std::int64_t minutes = (secs + 59) / 60;
    if (minutes < 60) return strings::with_texts(t.countdown_minutes, {std::to_string(minutes)});
    if (minutes % 60 == 0) return strings::with_texts(t.countdown_hours, {std::to_string(minutes / 60)});
    return strings::with_texts(t.countdown_hours_minutes, {std::to_string(minutes / 60), std::to_string(minutes % 60)});
  }
  // Here secs is zero or negative, and the division rounds down: 60 seconds after the start gives
  // 1 minute, 59 gives 0 and falls through to the label below.
  std::int64_t minutes = (-secs) / 60;
  if (minutes >= 1) return strings::with_texts(t.countdown_started_ago, {std::to_string(minutes)});
  return strings::meeting_time_label(english, 1, minutes);
}

// The glyph key is present even for an item without a glyph, so the page finds the same three keys
// in each item.
json::Value menu_item(std::string_view key, std::string label, std::optional<std::string> glyph) {
  return object({{"key", json::Value(std::string(key))}, {"label", json::Value(std::move(label))},
                 {"glyph", text_or_null(glyph)}});
}

// Replies with an empty value when no prompt is pending; otherwise the view is built afresh, which
// is what moves the countdown on.
rt::Task<Reply> local_prompt(Call& call, const Args&) {
  bool english = call.state->english();
  auto prompt = pending_prompt_snapshot(call.app);
  if (!prompt) co_return json::Value();
  co_return prompt_view(*prompt, english, now_utc(call.app));
}

// Fits the window to the height the page measured. The width stays 504, and the height ranges from
// 96 to 200 with the menu closed or to 420 with it open.
rt::Task<Reply> local_prompt_menu(Call& call, const Args& args) {
  bool open = args.boolean("open");
  double limit = open ? 420 : 200;
  // Used when the page sends no height, or one that isn't a finite number above zero.
  double h = open ? 260 : 96;
  if (auto height = args.value("height"); height && height->is_number()) {
    auto v = height->as_number().to_f64();
    // Rounded up so that the last fraction of a pixel isn't cut off: 150.2 becomes 151. With the
    // menu closed 300 becomes 200, and 40 becomes 96.
    if (v && std::isfinite(*v) && *v > 0) h = std::min(limit, std::max(96.0, std::ceil(*v)));
  }
  if (call.window) (void)call.window->set_size(shell::Size{504, h});
  co_return null_reply();
}

// Leaves the prompt pending. The main window is shown first and then sent to the detection part of
// the settings page; a failed navigation is only logged, and the reply is the same.
rt::Task<Reply> local_prompt_settings(Call& call, const Args&) {
  log::info(prompt_target, "meeting detection: open settings from the prompt");
  window::show_main_window(call.app);
  auto address = window::local_page_url(window::LocalPage::Settings);
  address.set_fragment("detection");
  if (auto main = call.app->window("main"))
    if (auto went = main->navigate(address); !went) log::warn("vornu::window", "cannot open settings: {}", went.error());
  co_return null_reply();
}

// None at any failing step: no id, no page address for it, or an address that doesn't parse. The
// caller then passes none on to open_server_page.
std::optional<url::Url> note_address(const state::AppState& st, const std::optional<std::string>& meeting_id) {
  if (!meeting_id) return std::nullopt;
  auto address = api::meeting_page_url(st.server_url, *meeting_id);
  if (!address) return std::nullopt;
  auto u = url::Url::parse(*address);
  if (!u) return std::nullopt;
  return *u;
}

// The auto-start notice takes its note from the recorder, not from the prompt, because the prompt
// may carry no meeting.
std::optional<std::string> running_meeting_id(const state::AppState& st) {
  if (!st.recorder) return std::nullopt;
  auto status = recorder_status(*st.recorder);
  if (!status.recording || !status.current) return std::nullopt;
  return status.current->meeting_id;
}

// Answers the prompt by opening its note. The id from the page must match the pending prompt, so a
// click on a card that has been replaced does nothing and still gets a normal reply.
rt::Task<Reply> local_prompt_open_vornu(Call& call, const Args& args) {
  auto id = args.text("id");
  auto copy = pending_prompt_snapshot(call.app);
  if (!copy || copy->id != id) co_return null_reply();
  mark_app_opened(call.app);
  auto d = call.app->try_state<state::Detection>();
  // The prompt can change between the copy above and this call, so clearing goes by the id again,
  // and only the call that really clears it goes on. The copy is needed from here on, as the state
  // no longer holds the prompt.
  bool cleared = d && d->with_state([&](DetectionState& s) { return clear_pending_prompt(s, id); });
  if (!cleared) co_return null_reply();
  auto& st = *call.state;
  close_prompt_windows(call.app);
  // An auto-started prompt already has a recording, so the note is that of the running session;
  // otherwise it is the prompt's own meeting, if it has one.
  if (copy->auto_start) {
    log::info(prompt_target, "meeting detection: open the recording's note from the auto-start notice");
    auto meeting = running_meeting_id(st);
    window::show_main_window(call.app);
    window::open_server_page(call.app, note_address(st, meeting));
    // Placing the window needs both the user's setting and a hook that is set.
    if (st.settings && st.settings->snapshot().move_beside_meeting)
      if (auto& place = local_window_actions().place_window_beside_meeting) place(call.app, meeting);
  } else {
    log::info(prompt_target, "meeting detection: open the note from the prompt");
    window::show_main_window(call.app);
    std::optional<std::string> meeting;
    if (copy->meeting) meeting = copy->meeting->id;
    window::open_server_page(call.app, note_address(st, meeting));
  }
  co_return null_reply();
}

// Opens the meeting's link but keeps the prompt, so that the user can still choose to record after
// joining.
rt::Task<Reply> local_prompt_join(Call& call, const Args& args) {
  auto id = args.text("id");
  auto d = call.app->try_state<state::Detection>();
  std::optional<MeetingLink> link;
  // The checks and the change share one with_state call, so the prompt that is marked is the one
  // that was checked.
  if (d)
    d->with_state([&](DetectionState& s) {
      auto& p = s.pending_prompt;
      // Only a calendar prompt with a join address qualifies; microphone and auto-start prompts
      // are turned away.
      if (!p || p->id != id || p->from_mic || p->auto_start || !p->meeting || !p->meeting->joinUrl) return;
      link = parse_meeting_link(*p->meeting->joinUrl);
      // Marked only once the link has parsed, so a bad address leaves the card as it was.
      if (link) p->joined_notified = true;
    });
  if (!link) {
    log::info(prompt_target, "meeting detection: join ignored, the prompt is no longer open or has no link");
    co_return null_reply();
  }
  log::info(prompt_target, "meeting detection: join");
  const auto& actions = local_window_actions();
  if (actions.open_meeting_link) actions.open_meeting_link(call.app, *link);
  // Reloading makes the page ask for the view again. It relies on joined_notified having been set
  // above: the card then offers recording in place of joining.
  if (actions.reload_prompt_windows) actions.reload_prompt_windows(call.app);
  co_return null_reply();
}

// Stopping runs as a task of its own, so the reply doesn't wait for it; the id goes along to tell
// which prompt was meant.
rt::Task<Reply> local_prompt_stop(Call& call, const Args& args) {
  spawn(call, "prompt-stop", prompt_stop_task(call.app, args.text("id")));
  co_return null_reply();
}

}  // namespace

// Picks one of four cards, tested in this order: auto-started, calendar meeting, microphone in
// use, and a plain card for the rest. The order matters, because an auto-started prompt may also
// have a meeting or come from the microphone. Each branch fills the same set of variables, and the
// object at the end is put together once for all of them.
json::Value prompt_view(const PendingPrompt& p, bool english, UtcTime now) {
  const auto& t = strings::table(english);
  std::string product(config::product_name);
  // Points into the caller's prompt, so it is good only for the length of this call.
  const auto* meeting = p.meeting ? &*p.meeting : nullptr;
  std::string title_text;
  if (!meeting) {
    title_text = std::string(t.new_note);
  } else {
    title_text = std::string(text::trim(meeting->title));
    if (title_text.empty()) title_text = std::string(t.prompt_untitled_meeting);
  }
  // When a colleague already records the meeting, the buttons offer to add the user's voice
  // instead of starting a recording.
  auto colleague = meeting ? colleague_line(*meeting, t) : std::nullopt;
  std::string record_label(colleague ? t.prompt_add_my_voice : t.prompt_record);
  std::string start_label(colleague ? t.prompt_add_my_voice : t.prompt_start_recording);
  auto settings_entry = menu_item("notificationSettings", std::string(t.prompt_notification_settings), std::nullopt);

  std::string title;
  // A branch sets only the texts its card has; the rest stay empty and go through text_or_null.
  std::optional<std::string> lead, status, time, detail, glyph;
  std::string action;
  json::Array menu;
  // The recording already runs, so the main button stops it and opening the app moves into the
  // menu. The title tells what happened, and the meeting's own title goes into the detail line.
  if (p.auto_start) {
    title = colleague ? *colleague : strings::with_texts(t.prompt_has_detected, {product});
    status = std::string(colleague ? t.prompt_adding_voice : t.prompt_recording);
    detail = title_text;
    action = std::string(t.prompt_stop);
    menu.push_back(menu_item("openVornu", strings::with_texts(t.prompt_open, {product}), std::nullopt));
    menu.push_back(settings_entry);
  } else if (!p.from_mic && meeting) {
    std::optional<MeetingLink> link;
    // An address that doesn't parse counts as no link, and the card then offers recording only.
    if (meeting->joinUrl) link = parse_meeting_link(*meeting->joinUrl);
    title = title_text;
    lead = colleague;
    // Taken at the meeting's start, not at the present moment, so that a clock change in between
    // doesn't shift the time shown.
    auto offset = strings::local_utc_offset(meeting->startsAt.instant);
    std::optional<UtcTime> end;
    if (meeting->endsAt) end = meeting->endsAt->instant;
    time = strings::clock_text(english, meeting->startsAt.instant, end, offset);
    // Reads link without a check, so call it only where link holds a value.
    auto join_item = [&] {
      return menu_item("join", strings::with_texts(t.prompt_join, {join_service_name(link->service)}),
                       std::string(join_service_glyph(link->service)));
    };
    // After joining, recording becomes the main button and joining again moves to the menu. No
    // status is set, so the countdown disappears.
    if (p.joined_notified) {
      action = record_label;
      glyph = "record";
      if (link) menu.push_back(join_item());
      menu.push_back(settings_entry);
    } else {
      status = countdown(t, english, now, meeting->startsAt.instant);
      // With a link, joining is the main button and the menu offers both joining and recording.
      // Without one, recording is the main button and needs no menu item.
      if (link) {
        action = strings::with_texts(t.prompt_join, {join_service_name(link->service)});
        glyph = std::string(join_service_glyph(link->service));
        menu.push_back(join_item());
        menu.push_back(menu_item("record", start_label, std::string("record")));
      } else {
        action = record_label;
        glyph = "record";
      }
      menu.push_back(settings_entry);
    }
  } else if (p.from_mic) {
    auto name = call_app_text_name(p.app, t);
    // Without a matching meeting the title says what was detected and the detail which app uses
    // the microphone. An unknown app gets the browser sentence, which needs no name.
    if (!meeting) {
      title = std::string(detection_text(p.app, t));
      bool browser = p.app == CallApp::Browser || p.app == CallApp::None;
      detail = browser ? std::string(t.prompt_browser_using_mic) : strings::with_texts(t.prompt_app_using_mic, {name});
      action = std::string(t.prompt_record);
    } else {
      title = title_text;
      // The colleague's line takes the place of the detection text when there is one. For a Slack
      // huddle without a colleague this gives the huddle text, then "· Slack".
      detail = strings::with_texts("{} · {}", {colleague ? *colleague : std::string(detection_text(p.app, t)), name});
      action = record_label;
    }
    glyph = "record";
    menu.push_back(settings_entry);
  } else {
    // Reached only without a meeting, since a prompt that has one took the calendar branch;
    // title_text is therefore the new-note text.
    title = title_text;
    action = record_label;
    glyph = "record";
    menu.push_back(settings_entry);
  }
  json::Object view;
  // The keys are the same for all cards, so the page can read them without knowing which branch
  // ran.
  view.push_back({"id", json::Value(p.id)});
  view.push_back({"lang", json::Value(english ? "en" : "ja")});
  view.push_back({"autoStarted", json::Value(p.auto_start)});
  view.push_back({"joined", json::Value(p.joined_notified)});
  view.push_back({"title", json::Value(title)});
  view.push_back({"lead", text_or_null(lead)});
  view.push_back({"status", text_or_null(status)});
  view.push_back({"time", text_or_null(time)});
  view.push_back({"detail", text_or_null(detail)});
  view.push_back({"tellThem", json::Value(std::string(t.prompt_tell_them))});
  view.push_back({"action", json::Value(action)});
  view.push_back({"glyph", text_or_null(glyph)});
  view.push_back({"menu", json::Value(std::move(menu))});
  view.push_back({"more", json::Value(std::string(t.prompt_more))});
  view.push_back({"dismiss", json::Value(std::string(t.prompt_dismiss))});
  view.push_back({"open", json::Value(strings::with_texts(t.prompt_open, {product}))});
  return json::Value(std::move(view));
}

// Handlers that act on one particular prompt declare an id. The height is optional because
// local_prompt_menu has its own default.
std::vector<Command> local_prompt_commands() {
  const std::vector<ArgSpec> id{{"id", ArgKind::Text}};
  return {
      {"local_prompt", Gate::PromptWindow, {}, local_prompt},
      {"local_prompt_menu",
       Gate::PromptWindow,
       {{"open", ArgKind::Boolean}, {"height", ArgKind::OptionalNumber}},
       local_prompt_menu},
      {"local_prompt_settings", Gate::PromptWindow, {}, local_prompt_settings},
      {"local_prompt_open_vornu", Gate::PromptWindow, id, local_prompt_open_vornu},
      {"local_prompt_join", Gate::PromptWindow, id, local_prompt_join},
      {"local_prompt_stop", Gate::PromptWindow, id, local_prompt_stop},
      {"local_prompt_dismiss", Gate::PromptWindow, id, dismiss_prompt_command},
      {"local_prompt_accept", Gate::PromptWindow, id, accept_prompt_command},
  };
}

}  // namespace vornu::bridge
