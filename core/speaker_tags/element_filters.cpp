#include "core/speaker_tags/element_filters.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/speaker_tags/text_rules.hpp"
#include "core/url/url.hpp"

namespace vornu::speaker_tags {

namespace {

using namespace std::string_view_literals;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class List>
bool any_of_in(std::string_view text, const List& parts) {
  return std::any_of(std::begin(parts), std::end(parts), [&](std::string_view p) { return contains(text, p); });
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Control types are compared by size first: every element of every tree is asked several of
// these each tick.
bool list_like(std::string_view type) {
  switch (type.size()) {
    case 4: return type == "List" || type == "Tree";
    case 5: return type == "Table";
    case 8: return type == "DataGrid";
    default: return false;
  }
}

bool never_walked(std::string_view type) {
  switch (type.size()) {
    case 4: return type == "Text" || type == "Edit" || type == "Menu";
    case 5: return type == "Image" || type == "Thumb";
    case 6: return type == "Slider";
    case 7: return type == "MenuBar" || type == "Spinner" || type == "ToolTip";
    case 8: return type == "ComboBox";
    case 9: return type == "ScrollBar" || type == "Separator";
    case 11: return type == "ProgressBar";
    default: return false;
  }
}

bool never_a_pane(std::string_view type) {
  switch (type.size()) {
    case 6: return type == "Window";
    case 8: return type == "Document";
    case 11: return type == "Application";
    default: return false;
  }
}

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

// A table, as the words of every text of nearly every element are split with it each tick.
constexpr std::array<bool, 256> alnum_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

bool ascii_alnum(char c) { return alnum_table[static_cast<unsigned char>(c)]; }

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
bool text_names_a_pane(std::string_view t) {
  bool ascii = true;
  for (std::size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) >= 0x80) {
      ascii = false;
      break;
    }
    if (!ascii_alnum(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && ascii_alnum(t[j])) ++j;
    // A word that ends at a byte beyond ASCII is not whole yet: the text is read the long way.
    if (j < t.size() && static_cast<unsigned char>(t[j]) >= 0x80) {
      ascii = false;
      break;
    }
    const std::string_view word = t.substr(i, j - i);
    // Every word of the list is 4 to 13 letters and starts with c, m, s or t.
    const char first = ascii_lower_char(word[0]);
    const bool may = word.size() >= 4 && word.size() <= 13 && (first == 'c' || first == 'm' || first == 's' || first == 't');
    if (may && std::any_of(chat_words.begin(), chat_words.end(), [&](std::string_view w) { return ascii_lower_equals(word, w); })) {
      return true;
    }
    i = j;
  }
  if (ascii) return false;
  for (const auto& w : lowercase_words(t)) {
    if (std::find(chat_words.begin(), chat_words.end(), w) != chat_words.end()) return true;
  }
  return any_of_in(t, chat_words_ja);
}

bool names_a_pane(const std::optional<std::string>& text) { return text && !text->empty() && text_names_a_pane(*text); }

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

namespace {
[[gnu::noinline]] bool names_chat_or_caption(const UiaElement& e) {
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
}  // namespace

bool is_chat_or_caption_name(const UiaElement& e) {
  // Only these texts can name a pane, and most elements have none of them: those are answered
  // without a call.
  if (!e.name && !e.localizedControlType && !e.automationId && !e.className) return false;
  if (never_a_pane(e.controlType)) return false;
  return names_chat_or_caption(e);
}

namespace {
// Lower-casing keeps an ASCII first letter ASCII: only p and i begin a head, and a blank text
// starts with none of them, so the texts need no trimming to be left out.
bool may_begin_head(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  const auto c = static_cast<unsigned char>((*text)[0]);
  return c >= 0x80 || ascii_lower_char(static_cast<char>(c)) == 'p' || ascii_lower_char(static_cast<char>(c)) == 'i';
}

[[gnu::noinline]] bool begins_with_head(std::string_view t) {
  constexpr std::array<std::string_view, 3> ascii_heads = {"participants", "people", "in this call"};
  if (is_ascii(t)) {
    for (std::string_view p : ascii_heads) {
      if (t.size() >= p.size() && ascii_lower_equals(t.substr(0, p.size()), p)) return true;
    }
    return false;
  }
  const std::string lower = lowercase(t);
  for (std::string_view p : {"participants", "people", "参加者", "ユーザー", "in this call"}) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}
}  // namespace

bool is_participants_name(const UiaElement& e) {
  return (may_begin_head(e.name) && begins_with_head(*e.name)) ||
         (may_begin_head(e.helpText) && begins_with_head(*e.helpText));
}

bool is_participants_container(const UiaElement& e) {
  if (!is_participants_name(e)) return false;
  if (list_like(e.controlType)) return true;
  if (e.controlType == "Pane"sv || e.controlType == "Group"sv || e.controlType == "Custom"sv) {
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
  if (e.controlType != "Button"sv && e.controlType != "SplitButton"sv) return false;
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

namespace {
[[gnu::noinline]] bool walkable_by_name(const UiaElement& e, const UiaElement* parent) {
  if (is_chat_or_caption_name(e)) return false;
  if (list_like(e.controlType)) return is_participants_name(e) || (parent && is_participants_name(*parent));
  return true;
}
}  // namespace

bool is_walkable_element(const UiaElement& e, const UiaElement* parent) {
  // The control type alone settles most elements, whether or not they are chat panes, and
  // settles them without a call.
  if (never_walked(e.controlType)) return false;
  return walkable_by_name(e, parent);
}

}  // namespace vornu::speaker_tags
