// Rate-limit windows of the agents' providers: the records that the usage report shows, made from
// claude's rate_limit_event lines and from the newest codex session log. Nothing here fails or
// logs: a source that cannot be read, a bad line or an ill-typed member only removes windows.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::agents {

using Json = nlohmann::json;

// Bytes read from the end of a codex log at most: 2 MiB.
inline constexpr std::size_t kCodexLogTailBytes = 2 * 1024 * 1024;

// One window record {engine, label, usedPercent, resetsAt?}, or nothing when `used` is not finite.
// usedPercent is `used` clamped to 0..100 and always a floating-point number. resetsAt is present
// only when `reset` is an integer of the signed 64-bit range counting seconds since the epoch to
// an instant of the years 1 to 9999, written as RFC 3339 UTC with milliseconds.
std::optional<Json> limit_window(std::string engine, std::string label, double used, const Json& reset);

// The claude windows "5 hour" (five_hour) and "Weekly" (seven_day), in that order, of the
// unifiedWindows value of a rate_limit_event: an object keyed by window, or an array whose
// elements name their window in rateLimitType, type or window. Utilization is a fraction of 1.
std::vector<Json> claude_windows(const Json& unified);

// The codex windows of a rate_limits object: primary, then secondary. A window needs a finite
// window_minutes above 0 and a numeric used_percent (already a percent).
std::vector<Json> codex_windows(const Json& rate_limits);

// The label of a codex window of `minutes` (finite, above 0): "Weekly" for exactly 10080, else
// minutes / 60 in the shortest plain decimal that reads back exactly, then " hour".
std::string codex_label(double minutes);

// The windows of the newest rate_limits object in the text of a codex log: lines are scanned from
// the last; a line's rate_limits (else its payload.rate_limits) that is not an object is passed
// over, and the first object ends the scan, even when it yields no window.
std::vector<Json> last_rate_limits(std::string_view text);

// The windows of the newest rollout-*.jsonl file under `home`/.codex/sessions (by modification
// time, then by path), read from at most its last 2 MiB. Blocking file work; empty on any failure.
std::vector<Json> codex_limits(const std::filesystem::path& home);

}  // namespace server::agents
