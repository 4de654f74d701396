/*
 * Checks how many bytes `paste::piece` takes from a text when its limit falls before, inside or
 * after a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/paste.hpp"

namespace {

// A piece ends where the whole text ends or before a character, never inside one.
TEST(Paste, PiecesEndBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    std::string text;
    std::size_t most, piece;
  };
  // With seven letters and the three-byte euro, a limit of 8 would keep only the lead byte, so the
  // piece is 7. Stray continuation bytes have no lead to step back to, so the full 6 are taken.
  const Case cases[] = {
      {"shorter than a piece", "abc", 8, 3},
      {"as long as a piece", "abcdefgh", 8, 8},
      {"cut between ASCII", "abcdefghij", 8, 8},
      {"cut before a character", "abcdefgh" + euro, 8, 8},
      {"cut after the lead of three", "abcdefg" + euro, 8, 7},
      {"cut in the middle of three", "abcdef" + euro, 8, 6},
      {"cut after three", "abcde" + euro + "z", 8, 8},
      {"cut inside four, each way", "abcde" + face, 8, 5},
      {"cut inside four, last byte out", "abcd" + face + "z", 7, 4},
      {"a whole character at the end", "abcd" + face, 8, 8},
      {"bytes that are no UTF-8 are cut where they lie", "ab\x80\x80\x80\x80\x80\x80", 6, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(paste::piece(c.text, c.most), c.piece) << c.what;
}

}  // namespace
