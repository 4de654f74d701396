#include "server/agents/limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "server/agents/members.hpp"
#include "server/core/clock.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/fd.hpp"
#include "server/core/text.hpp"

namespace server::agents {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono;

// The seconds since the epoch of the first and the last second of the years 1 to 9999.
constexpr std::int64_t kFirstSecond = sys_seconds{sys_days{year{1} / January / 1}}.time_since_epoch().count();
constexpr std::int64_t kLastSecond =
    sys_seconds{sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59}}
        .time_since_epoch()
        .count();

// The reset instant of an integer count of epoch seconds within the years 1 to 9999; nothing for
// any other value (fractions, texts, null, integers beyond that range).
std::optional<clock_text::Millis> reset_time(const Json& reset) {
  std::int64_t at;
  if (reset.is_number_unsigned()) {
    auto value = reset.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kLastSecond)) return std::nullopt;
    at = static_cast<std::int64_t>(value);
  } else if (reset.is_number_integer()) {
    at = reset.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (at < kFirstSecond || at > kLastSecond) return std::nullopt;
  return clock_text::Millis{seconds{at}};
}

bool names(const Json& element, std::string_view name, std::string_view key) {
  const Json& value = member(element, name);
  return value.is_string() && value.get_ref<const std::string&>() == key;
}

// The entry of one claude window: the object's member, or the first array element that names it.
const Json& claude_entry(const Json& unified, std::string_view key) {
  if (!unified.is_array()) return member(unified, key);
  for (const Json& element : unified)
    if (names(element, "rateLimitType", key) || names(element, "type", key) || names(element, "window", key))
      return element;
  return kNull;
}

// The rate_limits member of a log line, else its payload.rate_limits; null when neither is present.
const Json& rate_limits_of(const Json& line) {
  if (line.is_object()) {
    auto it = line.find("rate_limits");
    if (it != line.end()) return *it;
  }
  return member(member(line, "payload"), "rate_limits");
}

// The newest rollout log below `root`: by modification time, then by the greater path. The walk
// follows no symbolic links and passes over what it cannot read.
std::optional<fs::path> newest_rollout(const fs::path& root) {
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      auto status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      fs::path file_name = it->path().filename();
      const std::string& name = file_name.native();
      if (!text::valid_utf8(name) || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
      auto time = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      if (!best || time > best->first || (time == best->first && it->path() > best->second))
        best.emplace(time, it->path());
    }
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

// The text of at most the last 2 MiB of the file, lossily decoded. When the file is larger, the
// partial first line is dropped. Nothing when the file cannot be opened, inspected or read.
std::optional<std::string> tail_text(const fs::path& path) {
  server::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = size > kCodexLogTailBytes ? size - kCodexLogTailBytes : 0;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view view(bytes.data(), got);
  if (size > kCodexLogTailBytes) {
    auto lf = view.find('\n');
    view.remove_prefix(lf == std::string_view::npos ? view.size() : lf + 1);
  }
  return text::lossy_utf8(view);
}

}  // namespace

std::optional<Json> limit_window(std::string engine, std::string label, double used, const Json& reset) {
  if (!std::isfinite(used)) return std::nullopt;
  Json record = Json::object();
  record["engine"] = std::move(engine);
  record["label"] = std::move(label);
  record["usedPercent"] = used > 0 ? std::min(used, 100.0) : 0.0;
  if (auto at = reset_time(reset)) record["resetsAt"] = clock_text::rfc3339_ms(*at);
  return record;
}

std::vector<Json> claude_windows(const Json& unified) {
  static constexpr std::pair<std::string_view, std::string_view> kWindows[] = {{"five_hour", "5 hour"},
                                                                               {"seven_day", "Weekly"}};
  std::vector<Json> out;
  for (auto [key, label] : kWindows) {
    const Json& entry = claude_entry(unified, key);
    const Json& utilization = member(entry, "utilization");
    if (!utilization.is_number()) continue;
    if (auto record = limit_window(std::string(engine_table::kClaude), std::string(label),
                                   utilization.get<double>() * 100, member(entry, "resetsAt")))
      out.push_back(std::move(*record));
  }
  return out;
}

std::string codex_label(double minutes) {
  if (minutes == 10080) return "Weekly";
  // The shortest fixed-notation text of a double: at most 309 integer digits, or "0." and 340
  // fraction digits for the smallest subnormal.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, minutes / 60, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf) + " hour";
}

std::vector<Json> codex_windows(const Json& rate_limits) {
  std::vector<Json> out;
  for (std::string_view key : {"primary", "secondary"}) {
    const Json& entry = member(rate_limits, key);
    const Json& minutes = member(entry, "window_minutes");
    if (!minutes.is_number()) continue;
    double length = minutes.get<double>();
    if (!std::isfinite(length) || !(length > 0)) continue;
    const Json& used = member(entry, "used_percent");
    if (!used.is_number()) continue;
    if (auto record = limit_window(std::string(engine_table::kCodex), codex_label(length), used.get<double>(),
                                   member(entry, "resets_at")))
      out.push_back(std::move(*record));
  }
  return out;
}

std::vector<Json> last_rate_limits(std::string_view text) {
  auto lines = text::lines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    Json value = Json::parse(*line, nullptr, false);
    if (value.is_discarded()) continue;
    const Json& candidate = rate_limits_of(value);
    if (candidate.is_object()) return codex_windows(candidate);
  }
  return {};
}

std::vector<Json> codex_limits(const fs::path& home) {
  std::error_code ec;
  fs::path folder = fs::canonical(home / ".codex" / "sessions", ec);
  if (ec) return {};
  auto newest = newest_rollout(folder);
  if (!newest) return {};
  auto text = tail_text(*newest);
  if (!text) return {};
  return last_rate_limits(*text);
}

}  // namespace server::agents
