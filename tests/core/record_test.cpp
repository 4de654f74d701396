// The compact digest of a JSON value: the SHA-256 of its compact text, taken without the text.
#include "server/core/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/checksum.hpp"

namespace {

using server::Json;

std::string hex(const std::array<unsigned char, 32>& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string digest_of_text(const std::string& text) {
  platform::Sha256 sha;
  sha.update(text);
  return hex(sha.digest());
}

TEST(CompactDigest, KnownDigestOfAnEmptyObject) {
  EXPECT_EQ(hex(server::compact_digest(Json::object())),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// Values whose text fits one run and values spread over many runs, with invalid UTF-8 replaced
// as `compact` replaces it.
TEST(CompactDigest, IsTheDigestOfTheCompactText) {
  Json files = Json::array();
  for (int i = 0; i < 5000; ++i)
    files.push_back({{"added", i}, {"path", "d/f" + std::to_string(i) + ".txt"}, {"status", "?"}});
  const Json cases[] = {
      Json(nullptr),
      Json{{"b", 1}, {"a", {1, 2.5, "x"}}},
      Json{{"bad", std::string("a\xff" "b")}, {"nested", {{"text", "é\n\"\\"}}}},
      Json{{"files", files}, {"isRepo", true}},
      Json{{"long", std::string(200000, 'x')}},
  };
  for (const auto& value : cases) {
    std::size_t size = 0;
    EXPECT_EQ(hex(server::compact_digest(value, &size)), digest_of_text(server::compact(value)))
        << server::compact(value).substr(0, 80);
    EXPECT_EQ(size, server::compact(value).size());
  }
  EXPECT_NE(server::compact_digest(cases[1]), server::compact_digest(Json{{"a", {1, 2.5, "x"}}, {"b", 2}}));
}

// A count is a non-negative integer of 64 bits, whichever way the parser stored it.
TEST(NonNegative, ReadsOnlyNonNegativeIntegers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
  } cases[] = {{"0", 0},           {"7", 7},           {"18446744073709551615", UINT64_MAX},
               {"-1", std::nullopt}, {"1.5", std::nullopt}, {"2.0", std::nullopt},
               {"\"3\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
               {"18446744073709551616", std::nullopt}, {"[1]", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(server::non_negative(Json::parse(c.text)), c.count) << c.text;
}

}  // namespace
