#include "core/speaker_tags/element_filters.hpp"

#include <algorithm>
#include <array>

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
constexpr std::array<std::string_view, 6> chat_words_ja = {
    "チャット", "メッセージ", "字幕", "キャプション", "文字起こし", "トランスクリプト"};

bool names_a_pane(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  for (const auto& w : lowercase_words(*text)) {
    if (std::find(chat_words.begin(), chat_words.end(), w) != chat_words.end()) return true;
  }
  return any_of_in(*text, chat_words_ja);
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

std::vector<std::string_view> element_texts(const UiaElement& e) {
  std::vector<std::string_view> out;
  for (const auto* t : {&e.name, &e.helpText}) {
    if (*t && !trim(**t).empty()) out.push_back(**t);
  }
  return out;
}

bool has_class_token(const UiaElement& e, std::initializer_list<std::string_view> markers) {
  if (!e.className) return false;
  for (std::string_view token : split_white_space(*e.className)) {
    if (one_of(token, markers)) return true;
  }
  return false;
}

bool is_chat_or_caption_name(const UiaElement& e) {
  if (one_of(e.controlType, {"Window", "Document", "Application"})) return false;
  if (names_a_pane(e.name) || names_a_pane(e.localizedControlType)) return true;
  if (e.automationId &&
      any_of_in(lowercase(*e.automationId),
                std::array<std::string_view, 5>{"chat", "message", "caption", "transcript", "subtitle"})) {
    return true;
  }
  if (e.localizedControlType &&
      one_of(lowercase(trim(*e.localizedControlType)), {"log", "feed", "article", "ログ", "記事", "フィード"})) {
    return true;
  }
  if (e.className) {
    for (std::string_view token : split_white_space(*e.className)) {
      if (any_of_in(lowercase(token), std::array<std::string_view, 3>{"chat", "message", "transcript"})) return true;
    }
  }
  return false;
}

bool is_participants_name(const UiaElement& e) {
  for (std::string_view t : element_texts(e)) {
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
