/*
 * Carries one committed result through trimming, duplicate removal, time mapping, the transcript
 * and the event. The text falls back to the joined words when it is empty, and a result with no
 * text left is neither saved nor published. The tail kept in the side's context is what later
 * results are compared with, and it changes without a lock here, so calls for one context must
 * come one at a time and in spoken order.
 */
#include "core/captions/merge.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/captions/hub.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";
constexpr std::size_t kTailChars = 200;

// Spacing is dropped so that a repeat spaced differently still matches; letter case and
// punctuation still count.
std::u32string normalised(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::utf8_decode(s, i);
    if (!text::is_unicode_space(c.cp)) out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

bool ends_with(const std::u32string& t, std::u32string_view a) {
  return a.size() <= t.size() && std::u32string_view(t).substr(t.size() - a.size()) == a;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = text::utf8_decode(s, i);
    if (!text::is_unicode_space(c.cp)) break;
    i += c.len;
  }
  return std::string(s.substr(i));
}

// Negative times become 0 and 12.346 becomes 12.35. NaN and positive infinity pass through, so the
// caller has to test for them.
double hundredths(double v) {
  if (v < 0) v = 0;
  return std::round(v * 100.0) / 100.0;
}

// Counts code points, not bytes, so the cut never splits a character.
void keep_tail(std::string& tail) {
  std::size_t n = text::utf8_length(tail);
  if (n <= kTailChars) return;
  std::size_t drop = n - kTailChars;
  std::size_t i = 0;
  for (std::size_t k = 0; k < drop; ++k) i += text::utf8_decode(tail, i).len;
  tail.erase(0, i);
}

}  // namespace

double map_stream_time(const TimeMap& map, double t) {
  if (map.pairs.empty()) return t;
  // The last pair starting at or before t applies, so pairs must be sorted by stream time. With
  // stream/recording pairs 0/5 and 10/40, t = 12 gives 42. The small addition lets a time just
  // under a pair's start, by rounding, use that pair.
  auto it = std::upper_bound(map.pairs.begin(), map.pairs.end(), t + 0.000001,
                             [](double v, const TimePair& p) { return v < p.stream; });
  const TimePair& pair = it == map.pairs.begin() ? map.pairs.front() : *(it - 1);
  return t - pair.stream + pair.recording;
}

void merge_caption_text(CaptionSideContext& ctx, CaptionVendorByte vendor, Committed committed, const TimeMap& map) {
  const bool spaced = vendor == kAssemblyAi;
  auto& words = committed.words;
  std::string text = trimmed(committed.text);
  // Joined words are held to the same bound as a vendor's text.
  if (text.empty()) text = cut_caption_text(trimmed(join_words(words, spaced)));
  if (text.empty()) return;

  double vendor_start = words.empty() ? std::max(map.stream_clock - 0.1, 0.0) : words.front().start;
  // Text starting at or after the overlap is kept even if it repeats the tail, since the speaker
  // may have said it again.
  if (vendor_start < ctx.overlap && !ctx.tail.empty()) {
    std::u32string tail = normalised(ctx.tail);
    const std::size_t n = tail.size();
    if (n > 0) {
      if (!words.empty()) {
        std::u32string acc;
        std::size_t matched = 0;
        // Finds the longest run of leading words that ends the tail. A miss does not stop the
        // search: with tail "aab" and words "a", "ab", the first word fails but both together
        // match.
        for (std::size_t k = 0; k < words.size(); ++k) {
          acc += normalised(words[k].text);
          if (acc.size() > n) break;
          if (!acc.empty() && ends_with(tail, acc)) matched = k + 1;
        }
        if (matched > 0) {
          words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(matched));
          text = cut_caption_text(trimmed(join_words(words, spaced)));
        }
      } else {
        std::u32string norm = normalised(text);
        // Longest match first. For tail "goodday" and text "day one", three characters match; the
        // inner loop turns that count into a byte position, skipping spaces, and "one" remains.
        for (std::size_t i = std::min(n, norm.size()); i >= 1; --i) {
          if (!ends_with(tail, std::u32string_view(norm).substr(0, i))) continue;
          std::size_t passed = 0, pos = 0;
          while (pos < text.size() && passed < i) {
            auto c = text::utf8_decode(text, pos);
            if (!text::is_unicode_space(c.cp)) ++passed;
            pos += c.len;
          }
          text = trim_start(std::string_view(text).substr(pos));
          break;
        }
      }
    }
  }
  if (text.empty()) {
    log::info(kTarget, "session {}: captions {}: committed text dropped as a duplicate of the tail",
              ctx.entry->session_id, track_word(ctx.side));
    return;
  }

  // Read again because removed words may have moved the start.
  double start = words.empty() ? std::max(map.stream_clock - 0.1, 0.0) : words.front().start;
  double end = words.empty() ? map.stream_clock : words.back().end;
  start = hundredths(map_stream_time(map, start));
  end = hundredths(map_stream_time(map, end));
  end = std::max(end, start);

  ctx.tail += text;
  keep_tail(ctx.tail);

  std::optional<std::string> speaker;
  if (ctx.side == Track::Theirs && ctx.entry->speaker) {
    if (auto name = ctx.entry->speaker(start, end)) {
      std::string t = trimmed(*name);
      if (!t.empty()) speaker = std::move(t);
    }
  }

  // A line without finite times stays out of the transcript, but its event is still published.
  if (std::isfinite(start) && std::isfinite(end)) {
    caption_save::TranscriptLine line;
    line.text = text;
    if (committed.language) {
      std::string l = trimmed(*committed.language);
      if (!l.empty()) line.language = std::move(l);
    }
    line.speaker = speaker;
    line.start = start;
    line.end = end;
    line.side = ctx.side;
    caption_save::transcript_push(*ctx.entry->saver, std::move(line));
  }

  // Done before publishing, so that older deferred text is not left waiting behind the committed
  // line.
  drop_pending_partial(*ctx.entry, ctx.side);

  CaptionEvent e;
  e.kind = CaptionEvent::Kind::Committed;
  e.side = ctx.side;
  e.text = std::move(text);
  e.start_sec = start;
  e.end_sec = end;
  e.language = std::move(committed.language);
  e.speaker = std::move(speaker);
  e.session_id = ctx.entry->session_id;
  captions_publish(*ctx.hub, std::move(e));
}

}  // namespace vornu::captions
