// Text helpers shared by the whole server: UTF-8 checks and lossy decoding, Unicode White_Space
// trimming, counting and cutting by characters, splitting, path components and numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool valid_utf8(std::string_view bytes);
// Decodes the UTF-8 sequence that starts at byte `i` (below `s.size()`): its length in bytes
// (1 to 4) with its code point in `cp`, or 0 when no valid sequence starts there (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a cut-off sequence).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp);
// At byte `i` of `s`, where no valid sequence starts: the length of the maximal invalid subpart
// there (1 to 3 bytes; what a lossy decoder replaces by one U+FFFD). `cut` tells whether those
// bytes are the valid start of a character that the end of `s` cuts off.
std::size_t invalid_at(std::string_view s, std::size_t i, bool& cut);
// The length of the valid start of a character that the end of `s` cuts off (1 to 3 bytes); 0
// when `s` ends on a whole character or on bytes that start no valid sequence.
std::size_t unfinished_tail(std::string_view s);
// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD (as a lossy decoder does).
std::string lossy_utf8(std::string_view bytes);
// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode white space. The input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Removes the leading and trailing bytes that are among `bytes` (for the ASCII blanks of a
// protocol or file format, such as " \t").
std::string_view trim_bytes(std::string_view s, std::string_view bytes);
// The pieces of text between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> words(std::string_view s);
// The lines of `s`: split at each line feed, a carriage return just before one dropped. A last
// line without a line feed is kept; a final line feed gives no empty last line ("" gives none).
std::vector<std::string_view> lines(std::string_view s);
// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);
// The first `n` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// The longest prefix of valid UTF-8 text that has at most `n` bytes and ends on a character
// boundary: `s` itself when it is no longer, else cut before the character that byte `n` lies in.
std::string_view first_bytes(std::string_view s, std::size_t n);
// Bytes 32 to 126, or tab.
bool visible_ascii(std::string_view s);
// ASCII case-insensitive equality and prefix test; bytes outside A-Z compare exactly.
bool iequals(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);
// A-Z to a-z, or a-z to A-Z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equality of two secrets whose time depends only on their lengths, never on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The pieces of `s` between the separators, empty ones included: "" gives one empty piece and
// "a,,b" three.
std::vector<std::string_view> split(std::string_view s, char separator);
// At most `n` (at least 1) pieces split at single separators; the last piece keeps the rest whole.
std::vector<std::string_view> split_n(std::string_view s, char separator, std::size_t n);
// The components of a "/"-separated path that name something: empty and "." components (doubled
// or trailing slashes, "a/./b", a lone ".") are left out. A leading "/" is the first component,
// so an absolute path never equals a relative one. ".." is kept as written.
std::vector<std::string_view> components(std::string_view path);

// A strict unsigned decimal number: an optional "+", then one or more ASCII digits and nothing
// else (no blanks, no "-"), with a value of at most `max`. None for anything else, overflow
// included.
std::optional<std::uint64_t> parse_unsigned(std::string_view s,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace text
