/*
 * Splits, trims, checks and converts text, reading bytes as UTF-8 wherever characters matter. One
 * decoder drives validation, lossy conversion, white-space trimming and word splitting: it yields
 * either a sequence length to advance by or the length of a bad part to step over, so their scans
 * move forward on broken input too. Counting and cutting by characters only look for bytes that
 * are not continuation bytes, and so rely on valid input. Results of type string_view point into
 * the argument, whose storage must outlive them.
 */
#include "server/core/text.hpp"

#include <algorithm>
#include <cstring>

namespace text {

namespace {

// Decodes one code point at `i`. Returns the number of bytes used, or 0 for an invalid sequence;
// on failure `bad` holds the length of the maximal invalid subpart (at least 1).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // These bounds apply to the second byte only. Narrowing them after E0 and F0 rejects overlong
  // forms, after ED surrogates, and after F4 values past U+10FFFF: ED A0 80 fails at A0, since hi
  // is 9F, with bad = 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      // The k bytes before the end were all acceptable, so i + bad equals s.size() here;
      // invalid_at recognises a cut-off character by that.
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  return len;
}

}  // namespace

std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t bad;
  return decode(s, i, cp, bad);
}

std::size_t unfinished_tail(std::string_view s) {
  // Three bytes back is enough, because a cut-off character lacks at least one of its at most four
  // bytes. For "a" E2 82, the step back = 1 sees a continuation byte and back = 2 finds E2, giving
  // 2.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    std::size_t i = s.size() - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    char32_t cp;
    if (decode_at(s, i, cp) != 0) return 0;
    bool cut;
    invalid_at(s, i, cut);
    return cut ? back : 0;
  }
  return 0;
}

std::size_t invalid_at(std::string_view s, std::size_t i, bool& cut) {
  std::size_t bad;
  char32_t cp;
  decode(s, i, cp, bad);
  unsigned char lead = static_cast<unsigned char>(s[i]);
  // Only a lead byte reaches the end of `s` with a partial character; its subpart then runs to it.
  cut = lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size();
  return bad;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  char32_t cp;
  while (i < s.size()) {
    // Runs of ASCII are passed over a word at a time.
    std::uint64_t word;
    // The mask tests the top bit of all eight bytes at once, so byte order is irrelevant. memcpy
    // permits the read at an unaligned address, and the length test keeps it within the text.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    std::size_t n = decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, bad;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances. In "a" E2 82 "z" the two middle bytes
      // become one replacement and "z" is decoded afresh.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, bad;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode(s, i, cp, bad);
    // An invalid byte counts as content and stops the trimming; cp is read only after a successful
    // decode.
    if (n == 0 || !is_white_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // The scan runs forward from the start, with end marking the position after the last byte run
  // that is not white space. For "a b  " it moves to 1, then 3; text of white space alone leaves
  // it at 0 and gives an empty view.
  std::size_t end = 0, i = 0, bad;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_bytes(std::string_view s, std::string_view bytes) {
  auto first = s.find_first_not_of(bytes);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(bytes) - first + 1);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0, bad;
  char32_t cp;
  while (i < s.size()) {
    std::size_t at = i;
    std::size_t n = decode(s, i, cp, bad);
    i += n == 0 ? bad : n;
    if (n != 0 && is_white_space(cp)) {
      // Between two adjacent blanks at equals start, so no empty word is pushed. Invalid bytes
      // stay part of the word around them.
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    // Without a line feed, end is npos and the last line keeps its carriage return.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls at the start of character n + 1, so the continuation bytes of character n
      // are kept.
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string_view first_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With "aé" and n = 2 the cut moves back to 1, leaving "a".
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  // A length difference sets a bit that the later ORs can't clear. Without it, "a" and "a" plus a
  // zero byte would match, as the shorter input is padded with zeros.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_n(std::string_view s, char separator, std::size_t n) {
  std::vector<std::string_view> pieces;
  // The sum is on the left so that n = 0 can't wrap below zero; it acts like 1. With n = 2,
  // "k=v=w" gives "k" and "v=w".
  while (pieces.size() + 1 < n) {
    std::size_t at = s.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  pieces.push_back(s);
  return pieces;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // split turns the leading slash into an empty piece that the loop drops, so it is recorded here:
  // "/a//b/." gives "/", "a", "b".
  if (path.starts_with('/')) out.push_back(path.substr(0, 1));
  for (auto part : split(path, '/'))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against max without computing it, so nothing overflows; the first
    // test keeps max - digit from wrapping. With max 255, "256" fails at its last digit: 25
    // exceeds (255 - 6) / 10 = 24.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace text
