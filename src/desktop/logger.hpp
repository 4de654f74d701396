// The desktop program's log: every record of level info and above goes to standard output and to
// one file in the log folder, which is started afresh whenever it would grow past 40,000 bytes.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/core/log.hpp"

namespace desktop {

class Logger {
 public:
  static constexpr std::size_t kLimit = 40'000;

  // Creates `folder` with its parents and opens `folder/name` for appending; a file of kLimit
  // bytes or more is replaced by an empty one. Lines also go to `out_fd`; write failures of the
  // file are reported on `err_fd`. Returns the error of creating the folder or opening the file.
  static std::expected<std::shared_ptr<Logger>, std::string> open(const std::filesystem::path& folder,
                                                                   const std::string& name, int out_fd = 1,
                                                                   int err_fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the record's `logging::line`, stamped now. Safe from any thread; lines never interleave.
  void write(logging::Level level, std::string_view target, std::string_view message);

 private:
  Logger(std::filesystem::path path, int fd, std::size_t size, int out_fd, int err_fd);
  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_;
  std::size_t size_;
  int out_fd_;
  int err_fd_;
};

// Opens platform::log_dir()/Vantrel.log and makes it the sink of every log record of the process,
// those of GLib, GTK and WebKit included (under their log domain; their debug records are dropped).
std::expected<void, std::string> install_logger();

// Routes GLib's structured log into the `logging` facade. Idempotent: GLib accepts its writer once.
void route_glib_log();

}  // namespace desktop
