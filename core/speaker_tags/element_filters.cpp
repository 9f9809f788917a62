#include "core/speaker_tags/element_filters.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/speaker_tags/text_rules.hpp"
#include "core/url/url.hpp"

namespace vornu::speaker_tags {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class List>
bool any_of_in(std::string_view text, const List& parts) {
  return std::any_of(std::begin(parts), std::end(parts), [&](std::string_view p) { return contains(text, p); });
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool list_like(std::string_view type) { return one_of(type, {"List", "Tree", "Table", "DataGrid"}); }

constexpr std::array<std::string_view, 11> chat_words = {
    "chat", "chats", "message", "messages", "caption", "captions", "subtitle", "subtitles",
    "transcript", "transcripts", "transcription"};
static_assert(std::all_of(chat_words.begin(), chat_words.end(), [](std::string_view w) {
  return w.size() >= 4 && w.size() <= 13 && (w[0] == 'c' || w[0] == 'm' || w[0] == 's' || w[0] == 't');
}));
constexpr std::array<std::string_view, 6> chat_words_ja = {
    "チャット", "メッセージ", "字幕", "キャプション", "文字起こし", "トランスクリプト"};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `part` is lower-case ASCII; the text is ASCII, so lower-casing it is letter by letter.
bool ascii_lower_contains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < part.size() && ascii_lower_char(text[i + k]) == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower_char(text[i]) != lower[i]) return false;
  }
  return true;
}

// Every element of every tree is asked this several times a tick, and nearly all texts are
// ASCII: those are split into words in place, without lower-cased copies.
bool names_a_pane(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  if (is_ascii(*text)) {
    const std::string_view t = *text;
    for (std::size_t i = 0; i < t.size();) {
      if (!ascii_alnum(t[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && ascii_alnum(t[j])) ++j;
      const std::string_view word = t.substr(i, j - i);
      // Every word of the list is 4 to 13 letters and starts with c, m, s or t.
      const char first = ascii_lower_char(word[0]);
      const bool may = word.size() >= 4 && word.size() <= 13 && (first == 'c' || first == 'm' || first == 's' || first == 't');
      if (may && std::any_of(chat_words.begin(), chat_words.end(), [&](std::string_view w) { return ascii_lower_equals(word, w); })) {
        return true;
      }
      i = j;
    }
    return false;
  }
  for (const auto& w : lowercase_words(*text)) {
    if (std::find(chat_words.begin(), chat_words.end(), w) != chat_words.end()) return true;
  }
  return any_of_in(*text, chat_words_ja);
}

// Lower-cases the text and looks for any of the lower-case ASCII parts in it.
template <class List>
bool lower_contains_any(std::string_view text, const List& parts) {
  if (is_ascii(text)) {
    return std::any_of(std::begin(parts), std::end(parts),
                       [&](std::string_view p) { return ascii_lower_contains(text, p); });
  }
  return any_of_in(lowercase(text), parts);
}

// Calls `f` with each piece between White_Space characters, empty pieces left out, until it
// returns true; whether one did.
template <class F>
bool any_white_space_piece(std::string_view input, F f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size();) {
    const auto ch = text::utf8_decode(input, i);
    if (ch.valid && text::is_unicode_space(ch.cp)) {
      if (i > start && f(input.substr(start, i - start))) return true;
      start = i + ch.len;
    }
    i += ch.len;
  }
  return input.size() > start && f(input.substr(start));
}

bool self_text(std::string_view raw) {
  const std::string t = lowercase(trim(raw));
  if (one_of(t, {"me", "you", "自分", "あなた", "自分自身"})) return true;
  for (std::string_view end : {"(you)", "（you）", "(あなた)", "（あなた）", "(自分)", "（自分）"}) {
    if (t.ends_with(end)) return true;
  }
  return false;
}

}  // namespace

std::string_view app_name(MeetingAppKind kind) {
  switch (kind) {
    case MeetingAppKind::Zoom: return "zoom";
    case MeetingAppKind::Teams: return "teams";
    default: return "meet";
  }
}

ElementTexts element_texts(const UiaElement& e) {
  ElementTexts out;
  for (const auto* t : {&e.name, &e.helpText}) {
    if (*t && !trim(**t).empty()) out.texts[out.count++] = **t;
  }
  return out;
}

bool has_class_token(const UiaElement& e, std::initializer_list<std::string_view> markers) {
  if (!e.className) return false;
  return any_white_space_piece(*e.className, [&](std::string_view token) { return one_of(token, markers); });
}

bool is_chat_or_caption_name(const UiaElement& e) {
  if (one_of(e.controlType, {"Window", "Document", "Application"})) return false;
  if (names_a_pane(e.name) || names_a_pane(e.localizedControlType)) return true;
  if (e.automationId &&
      lower_contains_any(*e.automationId,
                         std::array<std::string_view, 5>{"chat", "message", "caption", "transcript", "subtitle"})) {
    return true;
  }
  if (e.localizedControlType) {
    const std::string_view t = trim(*e.localizedControlType);
    constexpr std::array<std::string_view, 3> feed_types = {"log", "feed", "article"};
    if (is_ascii(t) ? std::any_of(feed_types.begin(), feed_types.end(),
                                  [&](std::string_view w) { return ascii_lower_equals(t, w); })
                    : one_of(lowercase(t), {"log", "feed", "article", "ログ", "記事", "フィード"})) {
      return true;
    }
  }
  if (e.className && any_white_space_piece(*e.className, [](std::string_view token) {
        return lower_contains_any(token, std::array<std::string_view, 3>{"chat", "message", "transcript"});
      })) {
    return true;
  }
  return false;
}

bool is_participants_name(const UiaElement& e) {
  constexpr std::array<std::string_view, 3> ascii_heads = {"participants", "people", "in this call"};
  for (std::string_view t : element_texts(e)) {
    if (is_ascii(t)) {
      for (std::string_view p : ascii_heads) {
        if (t.size() >= p.size() && ascii_lower_equals(t.substr(0, p.size()), p)) return true;
      }
      continue;
    }
    const std::string lower = lowercase(t);
    for (std::string_view p : {"participants", "people", "参加者", "ユーザー", "in this call"}) {
      if (lower.starts_with(p)) return true;
    }
  }
  return false;
}

bool is_participants_container(const UiaElement& e) {
  if (!is_participants_name(e)) return false;
  if (list_like(e.controlType)) return true;
  if (one_of(e.controlType, {"Pane", "Group", "Custom"})) {
    return std::any_of(e.children.begin(), e.children.end(),
                       [](const UiaElement& c) { return list_like(c.controlType); });
  }
  return false;
}

bool is_self_marked(const UiaElement& e) {
  if (is_chat_or_caption_name(e)) return false;
  for (std::string_view t : element_texts(e)) {
    if (self_text(t)) return true;
  }
  return std::any_of(e.children.begin(), e.children.end(), [](const UiaElement& c) { return is_self_marked(c); });
}

bool is_hang_up_name(const UiaElement& e) {
  if (e.controlType != "Button" && e.controlType != "SplitButton") return false;
  if (is_chat_or_caption_name(e)) return false;
  const bool by_id =
      e.automationId && any_of_in(lowercase(*e.automationId),
                                  std::array<std::string_view, 4>{"hangup", "hang-up", "leave-call", "end-call"});
  if (!e.name) return by_id;
  const auto words = lowercase_words(*e.name);
  bool by_name = !words.empty() && words.front() == "leave";
  for (std::size_t i = 0; !by_name && i + 1 < words.size(); ++i) {
    by_name = (words[i] == "hang" && words[i + 1] == "up") || (words[i] == "end" && words[i + 1] == "call");
  }
  if (!by_name) {
    by_name = any_of_in(*e.name, std::array<std::string_view, 5>{"退出", "切断", "切る", "終了", "通話を終了"});
  }
  return by_id || by_name;
}

namespace {
bool on_meet_host(std::string_view address) {
  auto url = url::Url::parse(address);
  if (!url || !url->has_host()) return false;
  return lowercase(url->host()) == meet_web_host;
}
}  // namespace

bool is_meet_url(const std::optional<std::string>& address) { return address && on_meet_host(*address); }

bool is_walkable_element(const UiaElement& e, const UiaElement* parent) {
  if (is_chat_or_caption_name(e)) return false;
  if (one_of(e.controlType, {"Text", "Edit", "Menu", "Image", "Thumb", "Slider", "MenuBar", "Spinner", "ToolTip",
                             "ComboBox", "ScrollBar", "Separator", "ProgressBar"})) {
    return false;
  }
  if (list_like(e.controlType)) return is_participants_name(e) || (parent && is_participants_name(*parent));
  return true;
}

}  // namespace vornu::speaker_tags
