/*
 * Converts between system-clock times and RFC 3339 text. The writers split a time into whole
 * seconds and a non-negative fraction, then share one routine that prints the calendar fields in
 * UTC. The parser walks the text by fixed positions up to the seconds, then with an index over the
 * fraction and zone, and yields nothing on any mismatch. It shifts the result to UTC and checks
 * the range before narrowing to the clock's type.
 */
#include "server/core/clock.hpp"

#include <cstdio>

namespace clock_text {

using namespace std::chrono;

namespace {

// The one RFC 3339 writer: the UTC date and time of `secs`, then `digits` fractional digits of
// `frac` nanoseconds (0: as many as the time needs, that is none, 3, 6 or 9), then `zone`. Whole
// seconds keep every year from 1 to 9999 in range.
std::string write(sys_seconds secs, long long frac, int digits, std::string_view zone) {
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Picks the shortest group that loses nothing: 120'000'000 ns gives 3 digits, 1'500 ns gives 9.
  if (digits == 0 && frac != 0) digits = frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
  if (digits != 0) {
    long long scaled = frac;
    for (int d = digits; d < 9; ++d) scaled /= 10;
    // Zero padding keeps the place value: 5'000'000 ns at 3 digits scales to 5 and prints ".005".
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, scaled);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += zone;
  return out;
}

}  // namespace

std::string rfc3339_ms(TimePoint t) { return rfc3339_ms(time_point_cast<milliseconds>(t)); }

std::string rfc3339_ms(Millis t) {
  // Rounds down, not toward zero, so the fraction stays non-negative before 1970: -1 ms becomes
  // second -1 plus 999 ms, "23:59:59.999".
  auto secs = floor<seconds>(t);
  return write(secs, duration_cast<nanoseconds>(t - secs).count(), 3, "Z");
}

std::string rfc3339_offset(TimePoint t) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto secs = floor<seconds>(ns);
  return write(secs, (ns - secs).count(), 0, "+00:00");
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  // Reads exactly `n` digits and checks the bounds itself, so a position past the end just fails.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index; from there on positions 0 to 18 exist.
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // After nine digits `scale` is 0, so further digits are accepted but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
    // Local time is ahead of UTC for "+", hence the subtraction below: "12:00:00+02:00" gives 120
    // minutes and 10:00 UTC.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // Counted in whole seconds first: the clock's own range (about 1678 to 2262) is narrower than
  // the years that the text can hold, and a time outside it is not readable.
  sys_seconds whole = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - minutes{offset_min};
  // One second of margin at each end leaves room for the fraction added last, which could
  // otherwise overflow the clock's range.
  constexpr auto lowest = ceil<seconds>(TimePoint::min().time_since_epoch()) + seconds{1};
  constexpr auto highest = floor<seconds>(TimePoint::max().time_since_epoch()) - seconds{1};
  if (whole.time_since_epoch() < lowest || whole.time_since_epoch() > highest) return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(nanoseconds{nanos});
}

}  // namespace clock_text
