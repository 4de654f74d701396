// The helpers of stored records: new ids, the record time text, members read as text and the
// compact JSON text.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace server {

using Json = nlohmann::json;

// A new record id: a random UUID of version 4.
std::string uid();
// Whether `text` has the form that `uid()` gives: 36 lower-case hexadecimal digits and dashes,
// the dashes after the 8th, 12th, 16th and 20th digit.
bool is_uid(std::string_view text);
// The current time as record text (RFC 3339 UTC with milliseconds).
std::string now();
// The member `key` of a JSON object as text; empty when absent or not a string.
std::string_view string(const Json& value, std::string_view key);
// The value as a count: a non-negative JSON integer that fits 64 bits; nothing for any other
// value (negative, fractional, a number text, not a number).
std::optional<std::uint64_t> non_negative(const Json& value);
// The compact JSON text of a value: no blanks, object members in key order, invalid UTF-8 in
// strings replaced by U+FFFD. The form of stored records, answers and events.
std::string compact(const Json& value);
// The JSON array of values given as their JSON texts, in order, nothing parsed.
std::string array_of(const std::vector<std::string>& texts);
// A JSON text that holds a line break (in JSON, only between tokens) on one line, as an event's
// data line takes it: its `compact` form. None when the text is on one line already, or is not
// JSON.
std::optional<std::string> one_line(std::string_view text);
// The SHA-256 digest of `compact(value)`, taken as the text is written: the text is never held
// whole, so a large value costs no second copy of itself. `size`, when given, receives the
// text's length in bytes.
std::array<unsigned char, 32> compact_digest(const Json& value, std::size_t* size = nullptr);

}  // namespace server
