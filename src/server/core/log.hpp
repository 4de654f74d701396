// Leveled log lines with a target (the component path). The sink is pluggable: none by default,
// so lines are dropped; the desktop program installs its own, the headless program one on its
// standard error, tests a capturing one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Error, Warn, Info };

// The targets of the server core's records: the module paths that the desktop log's table names,
// the core's own module and its components.
namespace target {
inline constexpr std::string_view server = "app_lib::server";
inline constexpr std::string_view watcher = "app_lib::server::watcher";
inline constexpr std::string_view terminal = "app_lib::server::terminal";
inline constexpr std::string_view routes = "app_lib::server::routes";
inline constexpr std::string_view engines = "app_lib::server::engines";
inline constexpr std::string_view code = "app_lib::server::code";
}  // namespace target

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function drops every line. Returns the previous sink.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

std::string_view level_name(Level level);

// The line of a record written at `seconds` since the epoch, line feed included:
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC. A carriage return or line feed in the
// message is written as "\r" or "\n", so a record is always one line.
std::string line(long long seconds, Level level, std::string_view target, std::string_view message);

// A record that can come in floods, written at a bounded rate: an occurrence is written at once
// when no line of it was written in the last `interval`; the occurrences after a line are held
// back, and written together as one line when that interval ends (`flush`). So at most one line an
// interval stands for a flood, and it says how many occurrences it stands for. Thread-safe.
class Bounded {
 public:
  using Clock = std::chrono::steady_clock;
  Bounded(Level level, std::string_view target, std::string message, Clock::duration interval);
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Counts one occurrence at `now`: writes the message, or holds it back. Returns when `flush` is
  // due (the end of the interval) for the first occurrence held back since the last line, for the
  // caller to arrange; none otherwise, when nothing is to be arranged.
  std::optional<Clock::time_point> note(Clock::time_point now);
  // Writes the occurrences held back, when there are any, as one line: the message followed by
  // " (N more since the last such line)". Ends what the last time `note` returned arranged.
  void flush(Clock::time_point now);

 private:
  const Level level_;
  const std::string target_;
  const std::string message_;
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;  // when the last line was written
  std::uint64_t held_ = 0;                 // occurrences held back since then
  bool due_ = false;                       // a flush is arranged
};

// A sink that writes each record's `line`, stamped with the current time, to the descriptor `fd`
// in one write; records from many threads never interleave. A failed write is dropped.
Sink descriptor_sink(int fd);

}  // namespace logging
