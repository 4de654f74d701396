// The room of a large text: it grows to what is asked and keeps what the text holds, below and
// above the size from which it is asked for in huge pages, and the text can be written to its end.
#include <gtest/gtest.h>

#include <string>

#include "platform/memory.hpp"

namespace {

using platform::LargeText;

TEST(LargeText, RoomGrowsAndKeepsTheText) {
  struct Case {
    std::size_t held;   // bytes in the text before
    std::size_t asked;  // room asked for
  } cases[] = {
      {0, 100},
      {10, LargeText::kLargeRoom - 1},
      {0, LargeText::kLargeRoom},
      {1000, 3 * LargeText::kLargeRoom + 5},
      {LargeText::kLargeRoom + 7, 4 * LargeText::kLargeRoom},
      {100, 50},  // less than there is: nothing changes
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.held; ++i) text += static_cast<char>('a' + i % 26);
    const std::string before = text;
    {
      LargeText room(text);
      room.reserve(c.asked);
      EXPECT_GE(text.capacity(), c.asked) << c.asked;
      EXPECT_EQ(text, before) << c.asked;
      const char* at = text.data();
      text.append(text.capacity() - text.size(), 'z');
      EXPECT_EQ(text.data(), at) << "the room was there: nothing moved";
      // Asked again, later, as a text that grows by doubling asks.
      room.reserve(2 * text.capacity());
      EXPECT_EQ(text.substr(0, before.size()), before);
    }
    EXPECT_EQ(text.substr(0, before.size()), before) << "the text outlives its room's object";
  }
}

}  // namespace
