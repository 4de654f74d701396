// RFC 3339 time texts, written by hand once (the standard library of g++ 12 has no formatter
// or parser for them).
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace clock_text {

using TimePoint = std::chrono::system_clock::time_point;
// Milliseconds since the epoch: wide enough for every instant of the years 1 to 9999, which the
// clock's own TimePoint (about 1678 to 2262) is not.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// UTC with exactly three fractional digits and "Z": YYYY-MM-DDTHH:MM:SS.mmmZ. The year must lie
// within 1 to 9999 (four digits).
std::string rfc3339_ms(TimePoint t);
std::string rfc3339_ms(Millis t);
// UTC with the offset "+00:00" and as many fractional digits as the time needs (none, 3, 6 or 9).
std::string rfc3339_offset(TimePoint t);
// Reads an RFC 3339 date-time: any number of fractional digits, "Z" or a numeric offset.
std::optional<TimePoint> parse_rfc3339(std::string_view s);

}  // namespace clock_text
