// The one-level listing of a workspace folder for the side panel's file tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "server/core/text.hpp"
#include "server/files/content.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "server/paths/paths.hpp"

namespace server::files {

using server::ApiError;
using server::UniqueFd;
namespace fs = std::filesystem;

namespace {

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
  auto place = beneath(root, *folder, "Invalid directory");
  if (!place) return server::fail(std::move(place.error()));

  auto status = git::status_letters(root);
  if (!status) return server::fail(std::move(status.error()));
  const auto& letters = status->letters;

  // The folder itself, opened beneath the workspace handle.
  int fd;
  if (place->relative.empty()) fd = ::openat(place->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else fd = open_beneath(place->root.get(), place->relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return server::fail(ApiError::from_errno(errno));
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    int err = errno;
    ::close(fd);
    return server::fail(ApiError::from_errno(err));
  }

  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!path.empty()) prefix += '/';

  std::vector<Entry> entries;
  for (;;) {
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
    auto ignored = git::output(root, {"check-ignore", "-q", "--", entry_path});
    if (!ignored) return server::fail(std::move(ignored.error()));
    struct stat metadata {};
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

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  Json answer = Json::array();
  for (auto& entry : entries) answer.push_back(std::move(entry.json));
  return answer;
}

}  // namespace server::files
