// Confinement of client paths to a workspace folder.
#include "server/paths/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/core/text.hpp"

namespace server::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "Path must stay inside the workspace and outside .git";
constexpr std::string_view kEscapes = "Path escapes the workspace";

bool is_git_name(std::string_view component) { return text::ascii_lower(text::lossy_utf8(component)) == ".git"; }


server::Result<fs::path> real_path(const fs::path& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return server::fail(ApiError::from_errno(errno));
  fs::path result(real);
  std::free(real);
  return result;
}

// The components of `inner` below `outer`, compared by whole components; none when `inner` does
// not lie inside `outer`.
std::optional<std::vector<std::string>> below(const fs::path& outer, const fs::path& inner) {
  auto o = text::components(outer.native());
  auto i = text::components(inner.native());
  if (i.size() < o.size() || !std::equal(o.begin(), o.end(), i.begin())) return std::nullopt;
  return std::vector<std::string>(i.begin() + static_cast<std::ptrdiff_t>(o.size()), i.end());
}

}  // namespace

server::Result<fs::path> resolve(const fs::path& root, std::string_view path) {
  // The text itself: relative, no NUL, no "..", no .git in any case.
  if (!path.empty() && path.front() == '/') return server::fail(ApiError::bad(std::string(kOutside)));
  if (path.find('\0') != std::string_view::npos) return server::fail(ApiError::bad(std::string(kOutside)));
  auto parts = text::components(path);
  for (auto part : parts)
    if (part == ".." || is_git_name(part)) return server::fail(ApiError::bad(std::string(kOutside)));

  // The canonical root.
  auto canon_root = real_path(root);
  if (!canon_root) return server::fail(std::move(canon_root.error()));

  // Climb from the candidate to its nearest existing ancestor.
  fs::path candidate = *canon_root;
  for (auto part : parts) candidate /= fs::path(std::string(part));
  fs::path current = candidate;
  std::vector<fs::path> rest;  // the names climbed over, deepest first
  fs::path ancestor;
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      auto canon = real_path(current);
      if (!canon) return server::fail(std::move(canon.error()));
      ancestor = std::move(*canon);
      break;
    }
    if (errno != ENOENT) return server::fail(ApiError::from_errno(errno));
    if (::lstat(current.c_str(), &st) == 0) return server::fail(ApiError::bad("Invalid symlink"));
    if (!current.has_relative_path()) return server::fail(ApiError::bad("Invalid path"));
    rest.push_back(current.filename());
    current = current.parent_path();
  }

  // The ancestor must lie inside the root and outside .git.
  auto inside = below(*canon_root, ancestor);
  if (!inside) return server::fail(ApiError::bad(std::string(kEscapes)));
  for (const auto& part : *inside)
    if (is_git_name(part)) return server::fail(ApiError::bad(std::string(kEscapes)));

  // The canonical ancestor followed by the rest as written.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) ancestor /= *it;
  return ancestor;
}

server::Result<Beneath> beneath(const fs::path& root, const fs::path& target, std::string_view outside) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return server::fail(ApiError::from_errno(errno));
  auto canon_root = real_path(root);
  if (!canon_root) return server::fail(std::move(canon_root.error()));
  auto inside = below(*canon_root, target);
  if (!inside) return server::fail(ApiError::bad(std::string(outside)));
  std::string relative;
  for (const auto& part : *inside) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return Beneath{std::move(dir), std::move(relative)};
}

int open_beneath(int dir, const std::string& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A lookup through ".." that a rename or mount anywhere on the system ran beside fails with
  // EAGAIN: the kernel could not tell that it stayed beneath, and asks for another try. Only a
  // system that renames without a pause keeps failing it; after kBeneathTries the EAGAIN stands.
  constexpr int kBeneathTries = 64;
  int fd;
  int tries = 0;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < kBeneathTries)));
  return fd;
}

server::ApiError confined_error(int err) {
  if (err == EXDEV) return ApiError::bad(std::string(kEscapes));
  return ApiError::from_errno(err);
}

server::Result<UniqueFd> open_file(const fs::path& root, std::string_view path) {
  auto resolved = resolve(root, path);
  if (!resolved) return server::fail(std::move(resolved.error()));
  auto place = beneath(root, *resolved, "Invalid file path");
  if (!place) return server::fail(std::move(place.error()));

  // The lookup stays beneath the folder handle even when the folder changed since the path was
  // resolved. Non-blocking, so a named pipe cannot stall the open.
  int fd = open_beneath(place->root.get(), place->relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return server::fail(confined_error(errno));
  UniqueFd file(fd);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return server::fail(ApiError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return server::fail(ApiError::bad("Not a regular file"));
  // Reads of the opened file block as usual.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace server::paths
