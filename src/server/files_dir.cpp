// The one-level listing of a workspace folder for the side panel's file tree.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "server/files.hpp"
#include "server/files_io.hpp"
#include "server/git.hpp"
#include "server/git_status.hpp"
#include "server/text.hpp"

namespace files {

using server::ApiError;
using server::UniqueFd;
namespace fs = std::filesystem;

namespace {

// With a null buffer realpath allocates the result itself, so it is copied into a path and then
// freed. It fails when the path does not exist.
server::Result<fs::path> real_path(const fs::path& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return server::fail(ApiError::from_errno(errno));
  fs::path result(real);
  std::free(real);
  return result;
}

// The components of `inner` below `outer` joined by "/"; none when `inner` is not inside it.
std::optional<std::string> relative_below(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  // Whole components are compared in step, so "/srv/ws" contains "/srv/ws/a/b" and leaves "a/b",
  // while "/srv/ws2" is refused although its text begins the same way.
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  std::string rest;
  for (; i != inner.end(); ++i) {
    if (i->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += i->native();
  }
  return rest;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  bool dir = false;
  Json json;
  std::string name;  // the decoded name, the sort key
};

}  // namespace

server::Result<Json> list_dir(const fs::path& root, std::string_view path) {
  auto folder = resolve(root, path);
  if (!folder) return server::fail(std::move(folder.error()));
  UniqueFd handle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return server::fail(ApiError::from_errno(errno));
  auto canon_root = real_path(root);
  if (!canon_root) return server::fail(std::move(canon_root.error()));
  auto relative = relative_below(*canon_root, *folder);
  if (!relative) return server::fail(ApiError::bad("Invalid directory"));

  auto status = git::status_letters(root);
  if (!status) return server::fail(std::move(status.error()));
  const auto& letters = status->letters;

  // The folder itself, opened beneath the workspace handle.
  int fd;
  if (relative->empty()) {
    // An empty relative path means the workspace root itself, and openat2 rejects an empty path,
    // so "." is opened instead.
    fd = ::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses a path that leaves the handle's folder, even if a component was replaced
    // by a link after resolve() ran.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, handle.get(), relative->c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return server::fail(ApiError::from_errno(errno));
  // On success the stream owns the descriptor and closedir closes it. On failure the descriptor is
  // still open and has to be closed here.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return server::fail(ApiError::from_errno(err));
  }

  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // "src//" becomes "src/", while an empty path stays empty so that top-level names get no leading
  // slash.
  if (!path.empty()) prefix += '/';

  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    dirent* item = ::readdir(stream.get());
    if (!item) {
      if (errno != 0) return server::fail(ApiError::from_errno(errno));
      break;
    }
    std::string_view raw = item->d_name;
    if (raw == "." || raw == ".." || raw == ".git" || raw == ".DS_Store") continue;
    std::string entry_path = prefix + std::string(raw);
    auto resolved = resolve(root, entry_path);
    if (!resolved) continue;
    // Git exits with 0 for an ignored path, and any other status reads as not ignored. The "--"
    // keeps a name beginning with "-" from being taken as an option.
    auto ignored = git::output(root, {"check-ignore", "-q", "--", entry_path});
    if (!ignored) return server::fail(std::move(ignored.error()));
    struct stat metadata {};
    // stat follows links; an entry it cannot read is listed as a file.
    bool is_dir = ::stat(resolved->c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);

    Entry entry;
    entry.dir = is_dir;
    entry.name = text::lossy_utf8(raw);
    auto shown_path = text::lossy_utf8(entry_path);
    entry.json = Json{
        {"dir", is_dir},
        {"ignored", ignored->status.success()},
        {"name", entry.name},
        {"path", shown_path},
    };
    if (auto letter = letters.find(shown_path); letter != letters.end()) entry.json["git"] = letter->second;
    entries.push_back(std::move(entry));
  }

  // Folders come first, then names in byte order, so "B" sorts before "a". Names that decode to
  // the same text keep their readdir order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  Json answer = Json::array();
  for (auto& entry : entries) answer.push_back(std::move(entry.json));
  return answer;
}

}  // namespace files
