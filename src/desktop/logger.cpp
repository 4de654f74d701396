/*
 * Writes log records to standard output and to a size-limited file, and feeds GLib's own log into
 * the same stream. `install_logger` opens the file, makes the logger the sink of the `logging`
 * facade and then routes GLib there, so a GLib record travels from `glib_writer` through the
 * facade to `Logger::write`. One mutex guards the file descriptor and the running size, which
 * together decide when the file is started afresh.
 */
#include "desktop/logger.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace desktop {

namespace {

constexpr const char* kFileName = "Vantrel.log";

int open_append(const std::filesystem::path& path) {
  // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::expected<std::shared_ptr<Logger>, std::string> Logger::open(const std::filesystem::path& folder,
                                                                 const std::string& name, int out_fd, int err_fd) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create the log folder " + folder.string() + ": " + ec.message());
  auto path = folder / name;
  int fd = open_append(path);
  if (fd < 0) return std::unexpected("cannot open the log file " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // The count goes on from what earlier runs left in the file; if the size can't be read, it
  // starts at 0.
  std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size >= kLimit) {
    ::close(fd);
    ::unlink(path.c_str());
    fd = open_append(path);
    if (fd < 0) return std::unexpected("cannot open the log file " + path.string() + ": " + std::strerror(errno));
    size = 0;
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Logger>(new Logger(std::move(path), fd, size, out_fd, err_fd));
}

Logger::Logger(std::filesystem::path path, int fd, std::size_t size, int out_fd, int err_fd)
    : path_(std::move(path)), fd_(fd), size_(size), out_fd_(out_fd), err_fd_(err_fd) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(logging::Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string line = logging::line(now.count(), level, target, message);
  std::lock_guard lock(mutex_);
  platform::write_all(out_fd_, line);
  int error = 0;
  // With 39,950 bytes in the file a line of 100 would make 40,050, so the file is replaced first;
  // reaching exactly 40,000 is allowed. The test for `size_ > 0` lets a line longer than the limit
  // into an empty file. It also means that `fd_` is open here, since a failed reopening leaves the
  // size at 0.
  if (size_ > 0 && size_ + line.size() > kLimit) {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = open_append(path_);
    size_ = 0;
    if (fd_ < 0) error = errno;
  } else if (fd_ < 0) {
    // A file that could not be opened again is tried once more for every line.
    fd_ = open_append(path_);
    if (fd_ < 0) error = errno;
  }
  if (error == 0) {
    error = platform::write_all(fd_, line);
    if (error == 0) {
      // Counted only after a complete write; a failed one goes on to the report below.
      size_ += line.size();
      return;
    }
  }
  std::string report = "Vantrel: could not write the log line \"";
  // The line's last byte is left out, so that the closing quote follows the text directly.
  report.append(line, 0, line.size() - 1).append("\" to ").append(path_.string()).append(": ");
  report.append(std::strerror(error)).append("\n");
  platform::write_all(err_fd_, report);
}

namespace {

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  logging::Level level;
  // Tested from the most severe down, so a record with several level bits gets the highest.
  if (flags & G_LOG_LEVEL_ERROR) level = logging::Level::Error;
  else if (flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) level = logging::Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = logging::Level::Info;
  else return G_LOG_WRITER_HANDLED;  // debug records are dropped unformatted
  std::string_view domain = "default";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // GLib gives a negative length for a null-terminated value; otherwise the length counts and no
    // terminator may be assumed.
    std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                 : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    else message = text;
  }
  logging::write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  // GLib treats a second call of g_log_set_writer_func as an error, hence the once flag.
  std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

std::expected<void, std::string> install_logger() {
  auto logger = Logger::open(platform::log_dir(), kFileName);
  if (!logger) return std::unexpected(logger.error());
  // The sink holds its own shared pointer, which keeps the logger and its file open for as long as
  // the sink is set. After a failed open neither the sink nor the GLib writer is touched.
  logging::set_sink([logger = *logger](logging::Level level, std::string_view target, std::string_view message) {
    logger->write(level, target, message);
  });
  route_glib_log();
  return {};
}

}  // namespace desktop
