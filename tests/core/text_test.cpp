#include <gtest/gtest.h>

#include "server/core/clock.hpp"
#include "server/core/text.hpp"

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte invalid
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(text::valid_utf8(text::lossy_utf8(c.in)));
  }
}

// Long ASCII runs are passed a word at a time: an invalid byte anywhere past them still counts.
TEST(Text, ValidUtf8SeesAnInvalidByteAtAnyOffset) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string s(20, 'a');
    EXPECT_TRUE(text::valid_utf8(s));
    s[at] = '\xFF';
    EXPECT_FALSE(text::valid_utf8(s)) << at;
    s.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(text::valid_utf8(s)) << at;
  }
}

// The bytes at the end that begin a character cut off; only a valid beginning counts.
TEST(Text, UnfinishedTailIsAValidStartCutOff) {
  struct Case {
    std::string in;
    std::size_t tail;
  } cases[] = {
      {"", 0},       {"abc", 0},          {"caf\xC3\xA9", 0}, {"caf\xC3", 1},       {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0}, {"a\xF0\x80", 0}, {"a\x80", 0}, {"a\xFF", 0},
      {"\xED\xA0", 0},  // a surrogate never completes
  };
  for (const auto& c : cases) EXPECT_EQ(text::unfinished_tail(c.in), c.tail) << c.in;
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \t\n a b \r"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");       // no-break space, ideographic space
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");    // zero-width space is not white space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim_end("a  "), "a");
}

TEST(Text, WordsSplitAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::words("+1 -2"), (V{"+1", "-2"}));
  EXPECT_EQ(text::words("  a\t\tb\n"), (V{"a", "b"}));
  EXPECT_EQ(text::words("a\xC2\xA0" "b\xE3\x80\x80" "c"), (V{"a", "b", "c"}));
  EXPECT_EQ(text::words("\xE2\x80\x8B"), (V{"\xE2\x80\x8B"}));  // zero-width space is not white space
  EXPECT_TRUE(text::words(" \n ").empty());
}

TEST(Text, LinesSplitAtLineFeeds) {
  using V = std::vector<std::string_view>;
  struct Case { std::string_view in; V out; };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},        // a carriage return counts only before a line feed
      {"a\r\r\n", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(text::lines(c.in), c.out) << c.in;
}

TEST(Text, CharactersAreCodePoints) {
  EXPECT_EQ(text::char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(text::first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text::first_chars("abc", 10), "abc");
}

TEST(Text, FirstBytesEndOnACharacterBoundary) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},  // the whole character fits
      {"a\xE2\x82\xAC", 3, "a"},                // byte 3 is inside it
      {"a\xE2\x82\xAC", 2, "a"},
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::first_bytes(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Clock, FormatsMillisecondsAndParsesBack) {
  using namespace std::chrono;
  clock_text::TimePoint t = sys_days{2024y / 2 / 29} + 23h + 59min + 58s;
  EXPECT_EQ(clock_text::rfc3339_ms(t), "2024-02-29T23:59:58.000Z");
  EXPECT_EQ(clock_text::rfc3339_ms(t + 7ms), "2024-02-29T23:59:58.007Z");
  EXPECT_EQ(clock_text::parse_rfc3339("2024-02-29T23:59:58.007Z"), t + 7ms);
  EXPECT_EQ(clock_text::parse_rfc3339("2024-03-01T01:59:58+02:00"), t);
  EXPECT_FALSE(clock_text::parse_rfc3339("2024-02-30T00:00:00Z"));
  EXPECT_FALSE(clock_text::parse_rfc3339("2024-02-29 junk"));
  // Times beyond the clock's range are unreadable rather than wrapped around.
  EXPECT_FALSE(clock_text::parse_rfc3339("2999-01-01T00:00:00Z"));
  EXPECT_FALSE(clock_text::parse_rfc3339("1600-01-01T00:00:00Z"));
  EXPECT_EQ(clock_text::parse_rfc3339("2200-01-01T00:00:00-01:00"), sys_days{2200y / 1 / 1} + 1h);
}
