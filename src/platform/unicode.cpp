#include "platform/unicode.hpp"

#include <glib.h>

namespace platform {
namespace {

constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kCapitalIWithDot = 0x0130;

// Capitals whose mapping changes under a Lithuanian locale; everywhere else their lower case is
// the one-character mapping.
bool locale_sensitive(gunichar c) {
  return c == 0x00CC || c == 0x00CD || c == 0x0128 || c == 0x012E;
}

// Lower-cases a run of text that holds none of the characters below, so that the
// locale-dependent and contextual rules of the library's mapping never apply to it.
void append_run(std::string& out, std::string_view run) {
  if (run.empty()) return;
  gchar* lowered = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
  out += lowered;
  g_free(lowered);
}

bool cased(gunichar c) {
  return g_unichar_islower(c) || g_unichar_isupper(c) || g_unichar_istitle(c);
}

bool case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// A capital sigma is final when a cased letter comes before it and none after it, skipping
// case-ignorable characters on both sides.
bool final_sigma(const char* begin, const char* at, const char* end) {
  bool before = false;
  for (const char* p = at; p > begin;) {
    p = g_utf8_prev_char(p);
    gunichar c = g_utf8_get_char(p);
    if (case_ignorable(c)) continue;
    before = cased(c);
    break;
  }
  if (!before) return false;
  for (const char* p = g_utf8_next_char(at); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (case_ignorable(c)) continue;
    return !cased(c);
  }
  return true;
}

}  // namespace

std::string lowercase(std::string_view text) {
  std::string valid;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    valid = fixed;
    g_free(fixed);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* run = begin;
  const char* p = begin;
  while (p < end) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      append_run(out, {run, static_cast<std::size_t>(p - run)});
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      run = ++p;
      continue;
    }
    gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (c == kCapitalSigma || c == kCapitalIWithDot || locale_sensitive(c)) {
      append_run(out, {run, static_cast<std::size_t>(p - run)});
      if (c == kCapitalIWithDot) {
        out += "i\xCC\x87";
      } else if (c == kCapitalSigma) {
        out += final_sigma(begin, p, end) ? "\xCF\x82" : "\xCF\x83";
      } else {
        char buf[6];
        out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(g_unichar_tolower(c), buf)));
      }
      run = next;
    }
    p = next;
  }
  append_run(out, {run, static_cast<std::size_t>(end - run)});
  return out;
}

}  // namespace platform
