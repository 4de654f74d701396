// Text helpers shared by the whole server: UTF-8 checks and lossy decoding, Unicode White_Space
// trimming, counting and cutting by characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD (as a lossy decoder does).
std::string lossy_utf8(std::string_view bytes);
// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode white space. The input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The pieces of text between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> words(std::string_view s);
// The lines of `s`: split at each line feed, a carriage return just before one dropped. A last
// line without a line feed is kept; a final line feed gives no empty last line ("" gives none).
std::vector<std::string_view> lines(std::string_view s);
// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);
// The first `n` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// Bytes 32 to 126, or tab.
bool visible_ascii(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
std::string ascii_lower(std::string_view s);

}  // namespace text
