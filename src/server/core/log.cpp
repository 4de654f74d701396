/*
 * Hands each record to one process-wide sink, which is swapped and fetched under a mutex.
 * `Bounded` thins out floods before they reach `write`: `note` writes or counts an occurrence, and
 * when it returns a time its caller must arrange the `flush`, since no timer runs here.
 * `descriptor_sink` builds a sink that formats records through `line`.
 */
#include "server/core/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/fd.hpp"

namespace logging {

namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
}  // namespace

Sink set_sink(Sink sink) {
  std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  auto previous = std::move(current_sink);
  current_sink = std::move(next);
  return previous ? *previous : Sink{};
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    // The lock covers only the pointer copy, which keeps the sink alive if `set_sink` replaces it
    // meanwhile. The sink runs unlocked, so it may log itself, but threads can call it at the same
    // time.
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(level, target, message);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
  }
  return "INFO";
}

std::string line(long long seconds, Level level, std::string_view target, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  out.append(target).append("][").append(level_name(level)).append("] ");
  for (char c : message) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  out += '\n';
  return out;
}

Bounded::Bounded(Level level, std::string_view target, std::string message, Clock::duration interval)
    : level_(level), target_(target), message_(std::move(message)), interval_(interval) {}

std::optional<Bounded::Clock::time_point> Bounded::note(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // Nothing is held back unless a flush is arranged: a line written now leaves no count behind.
    if (due_ || (last_ && now - *last_ < interval_)) {
      // With a 10 s interval and a line at 0 s, an occurrence at 3 s returns 10 s and one at 5 s
      // is only counted; the flush then reports 2 more. Until that flush, even later occurrences
      // are held.
      ++held_;
      if (due_) return std::nullopt;
      due_ = true;
      return *last_ + interval_;
    }
    last_ = now;
  }
  write(level_, target_, message_);
  return std::nullopt;
}

void Bounded::flush(Clock::time_point now) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mutex_);
    due_ = false;
    held = std::exchange(held_, 0);
    if (held == 0) return;
    // The summary counts as a line, so a new interval starts here.
    last_ = now;
  }
  write(level_, target_, message_ + " (" + std::to_string(held) + " more since the last such line)");
}

Sink descriptor_sink(int fd) {
  // Shared, so that every copy of the returned function locks the same mutex.
  auto mutex = std::make_shared<std::mutex>();
  return [fd, mutex](Level level, std::string_view target, std::string_view message) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string text = line(now.count(), level, target, message);
    std::lock_guard lock(*mutex);
    platform::write_all(fd, text);
  };
}

}  // namespace logging
