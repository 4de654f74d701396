// The decoder of a terminal's reads, the window-title parser and the scrollback cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/terminals/stream.hpp"

namespace {

using namespace server::terminals;

// The UTF-8 bytes of U+FFFD, the replacement character expected wherever the decoder meets invalid
// bytes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TerminalDecoder, ReadsGiveWholeCharactersAndOneReplacementPerInvalidSubsequence) {
  struct Case {
    const char* name;
    // Where a text goes on with "A", its literal is split first: a hex escape takes in every hex
    // digit that follows it.
    std::vector<std::string> reads;
    // Entry i is what the push of read i must return, so both lists need the same length.
    std::vector<std::string> outputs;
    std::string carry;  // left after the last read
  } cases[] = {
      {"euro as 1 then 2 bytes", {"\xE2", "\x82\xAC"}, {"", "\xE2\x82\xAC"}, ""},
      {"euro byte by byte", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},
      {"lone 0xFF", {"\xFF"}, {kFffd}, ""},
      {"cut sequence then ASCII", {"\xE2\x82" "A"}, {kFffd + "A"}, ""},
      {"cut sequence across reads then ASCII", {"\xE2", "\x82" "A"}, {"", kFffd + "A"}, ""},
      {"text then a cut start", {"ab\xF0\x9F"}, {"ab"}, "\xF0\x9F"},
      {"stray continuations each replaced", {"\x80\x80x"}, {kFffd + kFffd + "x"}, ""},
      {"surrogate is three bytes of one subpart each", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}, ""},
      {"overlong lead", {"\xC0\xAF"}, {kFffd + kFffd}, ""},
      {"four bytes split 3 and 1", {"\xF0\x9F\x98", "\x80!"}, {"", "\xF0\x9F\x98\x80!"}, ""},
  };
  for (const auto& c : cases) {
    Decoder d;
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(d.push(c.reads[i]), c.outputs[i]) << c.name << " #" << i;
    // A cut start stays here because later bytes may still complete it: after "ab\xF0\x9F" the
    // output is "ab" and two bytes wait.
    EXPECT_EQ(d.carry, c.carry) << c.name;
  }
}

TEST(TerminalDecoder, FinishReplacesWhatIsLeft) {
  Decoder d;
  EXPECT_EQ(d.push("x\xE2\x82"), "x");
  // The two bytes held back began one character, so they give one replacement, not two.
  EXPECT_EQ(d.finish(), kFffd);
  EXPECT_EQ(d.carry, "");
  // The first finish emptied the carry, so a second one adds nothing.
  EXPECT_EQ(d.finish(), "");
}

// One parser takes all chunks in turn, so a sequence begun in one chunk may end in a later one.
std::vector<std::string> titles(const std::vector<std::string>& chunks) {
  Osc osc;
  std::vector<std::string> all;
  for (const auto& chunk : chunks)
    for (auto& t : osc.push(chunk)) all.push_back(t);
  return all;
}

TEST(TerminalOsc, TitlesOfOsc0And2Only) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"osc 0 with a mark", "\x1b]0;\xE2\x9C\xB3 Build\x07", {"Build"}},
      {"osc 2 with ESC backslash", "\x1b]2;Deploy\x1b\\", {"Deploy"}},
      {"osc 1", "\x1b]1;x\x07", {}},
      {"osc 10", "\x1b]10;x\x07", {}},
      {"empty title", "\x1b]2;\x07", {}},
      {"marks, braille and blanks only", "\x1b]0; \xE2\xA0\x8B\xC2\xB7 \x07", {}},
      {"braille spinner then text", "\x1b]0;\xE2\xA0\x99 Working\x07", {"Working"}},
      {"two titles around output", "a\x1b]0;one\x07" "b\x1b]2;two\x07", {"one", "two"}},
      {"no ESC before ]", "]0;x\x07", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles({c.text}), c.want) << c.name;
}

TEST(TerminalOsc, SequenceSplitAtAnyCharacterYieldsTheTitleOnceFromTheLastChunk) {
  const std::string seq = "\x1b]0;\xE2\x9C\xB3 Build\x07";
  // Split only at character boundaries: the parser reads text.
  for (std::size_t cut = 1; cut < seq.size(); ++cut) {
    // Bytes of the form 10xxxxxx continue a character. The mark starts at offset 4, so cuts 5 and
    // 6 are skipped.
    if ((static_cast<unsigned char>(seq[cut]) & 0xC0) == 0x80) continue;
    Osc osc;
    // This holds even for the last cut, just before the BEL: a title counts only once its
    // terminator has come.
    EXPECT_TRUE(osc.push(seq.substr(0, cut)).empty()) << cut;
    EXPECT_EQ(osc.push(seq.substr(cut)), std::vector<std::string>{"Build"}) << cut;
  }
}

TEST(TerminalOsc, LongPayloadIsDroppedAndLongTitleCut) {
  std::string over = "\x1b]0;" + std::string(9000, 'a') + "\x07" + "after";
  Osc osc;
  EXPECT_TRUE(osc.push(over).empty());
  // The parser must have left the dropped sequence, or the next title would be swallowed as more
  // of its payload.
  EXPECT_FALSE(osc.active);
  EXPECT_EQ(osc.push("\x1b]2;next\x07"), std::vector<std::string>{"next"});

  std::string long_title(300, 'x');
  long_title.replace(0, 2, "\xC3\xA9");  // a two-byte character first: the cut counts characters
  auto got = titles({"\x1b]2;" + long_title + "\x07"});
  ASSERT_EQ(got.size(), 1u);
  // The title has 299 characters in 300 bytes. 256 characters are kept, which is 257 bytes; a cut
  // by bytes would leave one x fewer.
  EXPECT_EQ(got[0], "\xC3\xA9" + std::string(255, 'x'));
}

TEST(TerminalScrollback, CapKeepsTheTailFromACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t want_size;
    char want_first;
  } cases[] = {
      {"fits", "abc", 3, 'a'},
      {"3 MiB of ASCII", std::string(3 * 1024 * 1024, 'a'), kScrollbackCap, 'a'},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    apply_cap(t);
    EXPECT_EQ(t.size(), c.want_size) << c.name;
    EXPECT_EQ(t.front(), c.want_first) << c.name;
  }
  // A three-byte character whose second byte sits at the cut: it goes whole, with one more byte.
  std::string text = std::string(1024, 'a') + "\xE2\x82\xAC" + std::string(kScrollbackCap - 2, 'b');
  // The text is kScrollbackCap + 1025 bytes long, so the cut is 1025, one past the character's
  // first byte at 1024.
  std::size_t cut = text.size() - kScrollbackCap;
  ASSERT_EQ(static_cast<unsigned char>(text[cut]), 0x82);
  apply_cap(text);
  // A tail of exactly the cap would open with the stray bytes 82 AC; dropping both leaves it two
  // bytes short.
  EXPECT_EQ(text, std::string(kScrollbackCap - 2, 'b'));
}

TEST(TerminalScrollback, AppendsKeepTheCappedTailWhateverTheStepsOfTheStore) {
  // Starting full makes each append push old bytes out.
  Scrollback s(std::string(kScrollbackCap, 'a'));
  std::string expected(kScrollbackCap, 'a');
  for (int i = 0; i < 3000; ++i) {
    std::string chunk = "line " + std::to_string(i) + " \xE2\x82\xAC\r\n";
    s.append(chunk);
    expected += chunk;
  }
  // The expected text grows uncut and is capped once here, so trimming along the way must give the
  // same tail as a single cut at the end.
  apply_cap(expected);
  EXPECT_EQ(s.view(), expected);
  EXPECT_EQ(s.size(), expected.size());
  Scrollback small;
  small.append("x");
  EXPECT_EQ(small.str(), "x");
}

}  // namespace
