/*
 * Turns raw process bytes into valid text, picks window titles out of that text and keeps a
 * bounded tail of it. `Decoder` has to come first, since the title parser and the cap step by
 * whole UTF-8 characters. `Decoder` and `Osc` carry unfinished input between calls, so each
 * instance must get the chunks of one stream, in order. Nothing here locks; callers must serialize
 * access.
 */
#include "server/terminals/stream.hpp"

#include <cstdint>
#include <cstring>

#include "server/core/text.hpp"

namespace server::terminals {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the longest valid UTF-8 prefix of `bytes`; runs of ASCII go eight bytes a step.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop can stop exactly at the end, where reading `bytes[i]` would be out of range.
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = text::decode_at(bytes, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

// For "éab" (4 bytes) and a cap of 3, the cut at 1 falls inside "é" and moves to 2, keeping "ab".
std::size_t cap_start(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return 0;
  std::size_t at = text.size() - cap;
  while (at < text.size() && continuation(text[at])) ++at;
  return at;
}

void apply_cap(std::string& text, std::size_t cap) { text.erase(0, cap_start(text, cap)); }

std::string Decoder::push(std::string_view bytes) {
  // The usual case: with nothing carried over and all bytes valid, the text is copied once.
  if (carry.empty() && valid_prefix(bytes) == bytes.size()) return std::string(bytes);
  carry.append(bytes);
  std::string out;
  std::size_t i = 0, run = 0;  // `run`: where the valid text not yet copied begins
  char32_t cp;
  while (i < carry.size()) {
    if (std::size_t n = text::decode_at(carry, i, cp)) {
      i += n;
      continue;
    }
    out.append(carry, run, i - run);
    bool cut = false;
    std::size_t bad = text::invalid_at(carry, i, cut);
    // The input ends inside a character, so its first bytes wait in `carry`. "a" and 0xC3 return
    // "a"; a next read of 0xA9 then returns "é".
    if (cut) {
      carry.erase(0, i);
      return out;
    }
    out += kReplacement;
    i += bad;
    run = i;
  }
  out.append(carry, run, i - run);
  carry.clear();
  return out;
}

std::string Decoder::finish() {
  std::string out = text::lossy_utf8(carry);
  carry.clear();
  return out;
}

namespace {

bool title_mark(char32_t c) {
  switch (c) {
    case U'✻': case U'✳': case U'✽': case U'✶': case U'✢': case U'·':
    case U'●': case U'◐': case U'◓': case U'◑': case U'◒':
      return true;
    default:
      return c >= 0x2800 && c <= 0x28FF;
  }
}

// The title of a finished payload; empty when it names none.
std::string title_of(std::string payload) {
  while (!payload.empty() && payload.back() == '\x1b') payload.pop_back();
  if (payload.size() < 2 || payload[1] != ';' || (payload[0] != '0' && payload[0] != '2')) return {};
  std::string_view rest = std::string_view(payload).substr(2);
  std::size_t i = 0;
  while (i < rest.size()) {
    char32_t cp;
    std::size_t n = text::decode_at(rest, i, cp);
    if (n == 0 || !(text::is_white_space(cp) || title_mark(cp))) break;
    i += n;
  }
  return std::string(text::first_chars(rest.substr(i), kTitleChars));
}

}  // namespace

std::vector<std::string> Osc::push(std::string_view text) {
  std::vector<std::string> titles;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t n = text::decode_at(text, i, c);
    if (n == 0) {
      // The input is valid text; a stray byte still counts as one character.
      n = 1;
      c = 0xFFFD;
    }
    // The byte 0x1b never occurs inside a multi-byte character, so the jump lands on a character
    // boundary.
    if (!active && !escape && c != 0x1b) {
      // Outside a sequence only an ESC matters: the characters up to the next one change nothing.
      const void* next = std::memchr(text.data() + i, 0x1b, text.size() - i);
      i = next ? static_cast<std::size_t>(static_cast<const char*>(next) - text.data()) : text.size();
      continue;
    }
    std::string_view ch = text.substr(i, n);
    i += n;
    if (!active) {
      if (c == U']' && escape) {
        active = true;
        escape = false;
        buffer.clear();
      } else {
        // A second ESC in a row keeps the flag set, so the "]" after it still opens a sequence.
        escape = c == 0x1b;
      }
      continue;
    }
    if (c == 0x07 || (c == U'\\' && escape)) {
      std::string title = title_of(std::move(buffer));
      if (!title.empty()) titles.push_back(std::move(title));
      active = escape = false;
      buffer.clear();
      continue;
    }
    buffer.append(ch);
    escape = c == 0x1b;
    // What follows an oversized payload is read as ordinary output until the next ESC ].
    if (buffer.size() > kOscLimit) {
      active = false;
      buffer.clear();
    }
  }
  return titles;
}

Scrollback::Scrollback(std::string text) : store_(std::move(text)) { apply_cap(store_); }

void Scrollback::append(std::string_view text) {
  store_.append(text);
  // `cap_start` counts from the start of the view, hence the addition. Appending 1000 ASCII bytes
  // at a time to a full store only moves `start_`, until the 525th append passes 524,288 and the
  // dead front is erased.
  start_ += cap_start(view());
  if (start_ >= kScrollbackCap / 4 || start_ == store_.size()) {
    store_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace server::terminals
