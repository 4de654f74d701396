// Workspace file contents: reading a file as a content record, the atomic save and images.
#include "server/files/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "server/core/fd.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/paths/paths.hpp"

namespace server::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChanged = "This file changed on disk. Reload it first.";

server::Result<Json> changed_on_disk() { return server::fail(ApiError{std::string(kChanged), 409}); }

// Reads from the current position until the end of the file or `limit` bytes.
server::Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  auto most = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  if (int err = server::read_into(fd, out, most)) return server::fail(ApiError::from_errno(err));
  return out;
}

// The last component of a client path, as a path's file name: "." components are ignored and a
// final ".." has none.
std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = text::components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The part of the file name after its last dot; a name whose only dot is its first character
// has none.
std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Equal paths, compared component by component (a trailing separator or a "." changes nothing).
bool same_components(const fs::path& a, const fs::path& b) {
  return text::components(a.native()) == text::components(b.native());
}

// The current version text of the file at `target`, following links: empty when it cannot be
// read. `metadata` receives the metadata when it could.
std::string current_version(const fs::path& target, struct stat& metadata, bool& exists) {
  exists = ::stat(target.c_str(), &metadata) == 0;
  return exists ? version(metadata) : std::string();
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string version(const struct stat& metadata) {
  __int128 nanos = static_cast<__int128>(metadata.st_mtim.tv_sec) * 1'000'000'000 + metadata.st_mtim.tv_nsec;
  if (nanos < 0) nanos = 0;
  auto value = static_cast<unsigned __int128>(nanos);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits + ":" + std::to_string(static_cast<std::uint64_t>(metadata.st_size));
}

std::string language(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"ts", "typescript"}, {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
      {"mjs", "javascript"}, {"md", "markdown"},   {"rs", "rust"},       {"py", "python"},
      {"sh", "shell"},       {"css", "css"},       {"json", "json"},     {"html", "html"},
      {"toml", "toml"},      {"yaml", "yaml"},     {"yml", "yaml"},      {"swift", "swift"},
  };
  if (auto ext = extension(path))
    for (auto [key, name] : kTable)
      if (*ext == key) return std::string(name);
  return "text";
}

std::optional<std::string> image_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
  };
  auto ext = extension(path);
  if (!ext) return std::nullopt;
  auto lower = text::ascii_lower(*ext);
  for (auto [key, type] : kTable)
    if (lower == key) return std::string(type);
  return std::nullopt;
}

namespace {

// The file content record of `path` from the file's metadata and the bytes read from its start
// (at most kTextLimit + 1 of them, or kTooLargeRead for a file over kTextLimit).
Json content_record(std::string_view path, const struct stat& metadata, std::string bytes) {
  auto size = static_cast<std::uint64_t>(metadata.st_size);
  bool too_large = size > kTextLimit;
  auto probe = std::min(bytes.size(), kBinaryProbe);
  bool binary = std::memchr(bytes.data(), 0, probe) != nullptr;
  if (too_large) {
    auto last = bytes.rfind('\n');
    bytes.resize(last == std::string::npos ? 0 : last + 1);
  }
  return Json{
      {"binary", binary},
      {"content", binary ? std::string() : text::lossy_utf8(bytes)},
      {"language", language(path)},
      {"path", text::lossy_utf8(path)},
      {"size", size},
      {"tooLarge", too_large},
      {"version", version(metadata)},
  };
}

}  // namespace

server::Result<Json> read_content(const fs::path& root, std::string_view path) {
  auto file = paths::open_file(root, path);
  if (!file) return server::fail(std::move(file.error()));
  struct stat metadata {};
  if (::fstat(file->get(), &metadata) != 0) return server::fail(ApiError::from_errno(errno));
  bool too_large = static_cast<std::uint64_t>(metadata.st_size) > kTextLimit;
  auto bytes = read_up_to(file->get(), too_large ? kTooLargeRead : kTextLimit + 1);
  if (!bytes) return server::fail(std::move(bytes.error()));
  return content_record(path, metadata, std::move(*bytes));
}

namespace {

// How old a temporary file of an interrupted save must be before a later save removes it, when
// the process that wrote it cannot be told gone.
constexpr auto kStaleTemp = std::chrono::hours(24);

// A save's temporary name: the prefix, the saving process's id, "-", a unique id, ".tmp". The
// new content has that name only between being linked into the folder and being renamed over
// its target, but a kill that arrives during the link lands right after it.
std::string temp_name() { return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + server::uid() + ".tmp"; }

// Whether the temporary file `name` was left by a process of this machine that has ended (a
// name without a process id, as older versions wrote, tells nothing).
bool writer_gone(std::string_view name) {
  name.remove_prefix(kTempPrefix.size());
  auto pid = text::parse_unsigned(name.substr(0, name.find('-')), std::numeric_limits<pid_t>::max());
  return pid && *pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// Removes from the folder `dir` the regular files named like a save's temporary file
// (".corvelane-*.tmp") whose writer has ended or that were last changed more than a day ago; a
// folder that cannot be read is left as it is.
void remove_stale_temps(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return;
  }
  const auto limit = std::chrono::system_clock::now() - kStaleTemp;
  const auto cutoff = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(limit));
  while (dirent* item = ::readdir(stream)) {
    std::string_view name = item->d_name;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(".tmp")) continue;
    struct stat metadata {};
    if (::fstatat(dir, item->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(metadata.st_mode) && (metadata.st_mtim.tv_sec < cutoff || writer_gone(name)))
      ::unlinkat(dir, item->d_name, 0);
  }
  ::closedir(stream);
}

}  // namespace

server::Result<Json> write_content(const fs::path& root, std::string_view path, std::string_view content,
                                   std::string_view expected) {
  // The target and its current state.
  auto target = paths::resolve(root, path);
  if (!target) return server::fail(std::move(target.error()));
  if (same_components(*target, root)) return server::fail(ApiError::bad("Invalid file path"));
  struct stat before {};
  bool exists = false;
  if (current_version(*target, before, exists) != expected) return changed_on_disk();
  if (exists && !S_ISREG(before.st_mode)) return server::fail(ApiError::bad("Not a regular file"));

  // The parent folder, opened beneath the workspace folder.
  auto place = paths::beneath(root, target->parent_path(), "Invalid path");
  if (!place) return server::fail(std::move(place.error()));
  UniqueFd parent_handle;
  int parent = place->root.get();
  if (!place->relative.empty()) {
    int fd = paths::open_beneath(place->root.get(), place->relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return server::fail(paths::confined_error(errno));
    parent_handle.reset(fd);
    parent = fd;
  }
  auto name = target->filename().native();
  if (name.empty() || name == "." || name == "..") return server::fail(ApiError::bad("Invalid file path"));

  // The new content in a file without a name in the parent folder, so that a kill leaves nothing
  // behind; where the file system has no such files, under a temporary name beside the target.
  remove_stale_temps(parent);
  std::string temp = temp_name();
  UniqueFd out(::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = static_cast<bool>(out);
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return server::fail(ApiError::from_errno(errno));
    out.reset(::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return server::fail(ApiError::from_errno(errno));
  }
  bool named = !unnamed, renamed = false;
  struct RemoveTemp {
    int parent;
    const std::string& temp;
    const bool& named;
    const bool& renamed;
    ~RemoveTemp() {
      if (named && !renamed) ::unlinkat(parent, temp.c_str(), 0);
    }
  } remove_temp{parent, temp, named, renamed};

  if (exists && ::fchmod(out.get(), before.st_mode & 07777) != 0) return server::fail(ApiError::from_errno(errno));
  if (int err = platform::write_all(out.get(), content)) return server::fail(ApiError::from_errno(err));
  // The file system stamps files from a coarse clock, so a save soon after the last change could
  // keep both the time and the size, and with them the version the client sent. The new file
  // takes the precise current time instead, always later than the replaced file's.
  timespec stamp{};
  ::clock_gettime(CLOCK_REALTIME, &stamp);
  if (exists && !later(stamp, before.st_mtim)) {
    stamp = before.st_mtim;
    if (++stamp.tv_nsec == 1'000'000'000) {
      stamp.tv_nsec = 0;
      ++stamp.tv_sec;
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, stamp};
  if (::futimens(out.get(), times) != 0) return server::fail(ApiError::from_errno(errno));
  if (::fdatasync(out.get()) != 0) return server::fail(ApiError::from_errno(errno));

  // The target must still be the one read, at the version the client saw, right before the
  // rename replaces it.
  auto again = paths::resolve(root, path);
  if (!again) return server::fail(std::move(again.error()));
  if (*again != *target) return changed_on_disk();
  struct stat now {};
  bool still = false;
  if (current_version(*target, now, still) != expected) return changed_on_disk();

  // The unnamed file gets its temporary name only to be renamed over the target at once.
  if (unnamed) {
    std::string self = "/proc/self/fd/" + std::to_string(out.get());
    if (::linkat(AT_FDCWD, self.c_str(), parent, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return server::fail(paths::confined_error(errno));
    named = true;
  }
  if (::renameat(parent, temp.c_str(), parent, name.c_str()) != 0) return server::fail(paths::confined_error(errno));
  renamed = true;

  // The content is stored: from here on the answer is the saved file's record, taken from the
  // file just renamed and the content written, never from the path again, which links changed
  // meanwhile could lead elsewhere.
  struct stat saved {};
  if (::fstat(out.get(), &saved) != 0) {
    saved.st_size = static_cast<off_t>(content.size());
    saved.st_mtim = stamp;
  }
  auto bytes = content.substr(0, static_cast<std::size_t>(saved.st_size > static_cast<off_t>(kTextLimit)
                                                                ? kTooLargeRead
                                                                : kTextLimit + 1));
  return content_record(path, saved, std::string(bytes));
}

server::Result<Image> read_image(const fs::path& root, std::string_view path) {
  auto type = image_type(path);
  if (!type) return server::fail(ApiError::bad("Not an image"));
  auto file = paths::open_file(root, path);
  if (!file) return server::fail(std::move(file.error()));
  struct stat metadata {};
  if (::fstat(file->get(), &metadata) != 0) return server::fail(ApiError::from_errno(errno));
  if (static_cast<std::uint64_t>(metadata.st_size) > kImageLimit)
    return server::fail(ApiError::bad("This image is too large to preview (maximum 25 MB)"));
  return Image{std::move(*type), std::move(*file), static_cast<std::uint64_t>(metadata.st_size)};
}

}  // namespace server::files
