/*
 * Turns a caption event into one JSON object by appending to a string, and gives the names of
 * caption states for the page and for the log. The object opens with its type and every later
 * member goes through key, which writes the comma first. Which members follow depends on the
 * event's kind, while side, session id and sequence number are always there.
 */
#include "core/captions/events.hpp"

#include <cmath>

#include "core/json/json.hpp"

namespace vornu::captions {

std::string_view caption_state_wire(CaptionState s) {
  switch (s) {
    case CaptionState::Connecting: return "connecting";
    case CaptionState::Live: return "live";
    case CaptionState::Reconnecting: return "reconnecting";
    case CaptionState::Unavailable: return "unavailable";
    case CaptionState::Off: return "off";
    case CaptionState::Mock: return "mock";
  }
  // Reached only by a value outside the enum.
  return "off";
}

std::string_view caption_state_log(CaptionState s) {
  switch (s) {
    case CaptionState::Connecting: return "Connecting";
    case CaptionState::Live: return "Live";
    case CaptionState::Reconnecting: return "Reconnecting";
    case CaptionState::Unavailable: return "Unavailable";
    case CaptionState::Off: return "Off";
    case CaptionState::Mock: return "Mock";
  }
  return "Off";
}

namespace {

// The leading comma means that some member must already be in the object.
void key(std::string& out, std::string_view k) {
  out.push_back(',');
  json::append_string(out, k);
  out.push_back(':');
}
void str(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  json::append_string(out, v);
}
void number(std::string& out, std::string_view k, double v) {
  key(out, k);
  // format_f64 writes non-finite values as null and whole numbers with ".0".
  out += json::format_f64(v);
}

}  // namespace

// Appends without clearing, so the caller may have text in out already. A state event without a
// message becomes {"type":"state","side":"ours","state":"live","sessionId":"...","seq":12}.
void write_caption_event(const CaptionEvent& e, std::string& out) {
  out += "{\"type\":";
  switch (e.kind) {
    case CaptionEvent::Kind::Partial: json::append_string(out, "partial"); break;
    case CaptionEvent::Kind::Committed: json::append_string(out, "committed"); break;
    case CaptionEvent::Kind::State: json::append_string(out, "state"); break;
  }
  str(out, "side", track_word(e.side));
  switch (e.kind) {
    case CaptionEvent::Kind::Partial: str(out, "text", e.text); break;
    case CaptionEvent::Kind::Committed:
      str(out, "text", e.text);
      number(out, "startSec", e.start_sec);
      number(out, "endSec", e.end_sec);
      if (e.language) str(out, "language", *e.language);
      if (e.speaker) str(out, "speaker", *e.speaker);
      break;
    case CaptionEvent::Kind::State:
      str(out, "state", caption_state_wire(e.state));
      if (e.message) str(out, "message", *e.message);
      break;
  }
  str(out, "sessionId", e.session_id);
  key(out, "seq");
  // Written as an integer; number would go through a double and add ".0".
  out += std::to_string(e.seq);
  out.push_back('}');
}

std::string write_caption_event(const CaptionEvent& e) {
  std::string out;
  write_caption_event(e, out);
  return out;
}

}  // namespace vornu::captions
