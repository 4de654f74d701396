// The screen model: the visible text, clears, the alternate screen, sizes and query answers.
#include <gtest/gtest.h>

#include <string>

#include "server/terminals/screen.hpp"

namespace {

using server::terminals::Screen;

TEST(TerminalScreen, VisibleTextFollowsClearsAndTheAlternateScreen) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"plain lines", "hello\r\nworld  ", "hello\nworld"},
      {"clear and home", "old text\r\nmore\x1b[2J\x1b[Hafter", "after"},
      {"alternate screen shows its own text", "main\x1b[?1049h\x1b[Halt", "alt"},
      {"leaving it brings the main text back", "main\x1b[?1049h\x1b[Halt\x1b[?1049l", "main"},
      {"UTF-8 text", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"blank row between", "a\r\n\r\nb", "a\n\nb"},
  };
  for (const auto& c : cases) {
    Screen s;
    s.write(c.output);
    EXPECT_EQ(s.text(), c.want) << c.name;
  }
}

TEST(TerminalScreen, StartsAt32By120AndKeepsAtMost500By500Cells) {
  Screen s;
  EXPECT_EQ(s.rows(), 32);
  EXPECT_EQ(s.cols(), 120);
  s.resize(1000, 1000);
  EXPECT_EQ(s.rows(), 500);
  EXPECT_EQ(s.cols(), 500);
  s.resize(10, 40);
  EXPECT_EQ(s.rows(), 10);
  EXPECT_EQ(s.cols(), 40);
  s.write(std::string(45, 'x'));
  EXPECT_EQ(s.text(), std::string(40, 'x') + "\n" + std::string(5, 'x'));
}

TEST(TerminalScreen, AnswersToQueriesAreDropped) {
  Screen s;
  s.write("\x1b[6n");  // cursor position report
  s.write("\x1b[c");   // primary device attributes
  // The model answered both, and the answers went nowhere: it holds no way to the process.
  EXPECT_GT(s.dropped(), 0u);
  EXPECT_EQ(s.text(), "");
}

}  // namespace
