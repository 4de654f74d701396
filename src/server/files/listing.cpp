// The one-level listing of a workspace folder for the side panel's file tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/core/text.hpp"
#include "server/files/content.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "server/paths/paths.hpp"

namespace server::files {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  bool dir = false;
  Json json;
  std::string name;  // the decoded name, the sort key
  std::string path;  // the workspace-relative path as given to git
};

// Whether git ignores `path`: `git check-ignore -q -- path` exits 0.
server::Result<bool> ignored_one(const fs::path& root, const std::string& path) {
  auto out = git::output(root, {"check-ignore", "-q", "--", path});
  if (!out) return server::fail(std::move(out.error()));
  return out->status.success();
}

// Whether an ignore check ran to an answer: 0 (some ignored) or 1 (none ignored).
bool answered(const process::Output& out) {
  auto code = out.status.exit_code();
  return code && (*code == 0 || *code == 1);
}

// `paths` each followed by a NUL, as `check-ignore --stdin -z` reads them.
std::string nul_joined(const std::vector<std::string>& paths) {
  std::string input;
  for (auto& path : paths) {
    input += path;
    input += '\0';
  }
  return input;
}

// The non-empty records of NUL-separated `output`, viewing into it.
std::set<std::string_view> nul_separated(std::string_view output) {
  std::set<std::string_view> records;
  for (auto piece : text::split(output, '\0'))
    if (!piece.empty()) records.insert(piece);
  return records;
}

// Which of `paths`, the entries of one folder, git ignores, with the same answer for each as
// `ignored_one`, from one git run that reads them all (`check-ignore --stdin -z`). When git
// refuses the run (it stops at the first path it cannot check, such as one beyond a link), the
// first path is asked alone: refused again, the refusal comes from the folder they share and no
// entry is ignored; else each path is asked alone.
server::Result<std::vector<bool>> ignored_each(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<bool> ignored(paths.size(), false);
  if (paths.empty()) return ignored;
  auto out = git::output(root, {"check-ignore", "--stdin", "-z"}, nul_joined(paths));
  if (!out) return server::fail(std::move(out.error()));
  if (answered(*out)) {
    auto listed = nul_separated(out->out);
    for (std::size_t i = 0; i < paths.size(); ++i) ignored[i] = listed.contains(paths[i]);
    return ignored;
  }
  auto first = git::output(root, {"check-ignore", "-q", "--", paths.front()});
  if (!first) return server::fail(std::move(first.error()));
  if (!answered(*first)) return ignored;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto one = ignored_one(root, paths[i]);
    if (!one) return server::fail(std::move(one.error()));
    ignored[i] = *one;
  }
  return ignored;
}

// Whether the index holds a skip-worktree ".gitignore" anywhere in the repository. Git reads the
// rules of such a file from the index while it is missing from the work tree. True as well when
// the question finds no answer.
server::Result<bool> hidden_ignore_file(const fs::path& root) {
  auto top = git::output(root, {"rev-parse", "--show-cdup"});
  if (!top) return server::fail(std::move(top.error()));
  if (!top->status.success()) return true;
  std::string up(text::trim_end(top->out));
  auto out = git::output(root, {"-C", up, "ls-files", "-t", "-z"});
  if (!out) return server::fail(std::move(out.error()));
  if (!out->status.success()) return true;
  for (auto record : text::split(out->out, '\0'))
    if (record.starts_with("S ") && (record == "S .gitignore" || record.ends_with("/.gitignore"))) return true;
  return false;
}

// The positions in `paths` that the ignore rules alone ignore (`check-ignore --no-index`); none
// when that check gives no answer or cannot stand for git's own, that is when the index holds a
// skip-worktree ignore file. A path's answer with the index differs from the rules' answer only
// where the index holds the path or entries below it, and there it is "not ignored". The check
// with the index costs a pass over the whole index for every path; the one without it does not.
server::Result<std::optional<std::vector<std::size_t>>> ignored_by_rules(const fs::path& root,
                                                                        const std::vector<std::string>& paths) {
  auto hidden = hidden_ignore_file(root);
  if (!hidden) return server::fail(std::move(hidden.error()));
  if (*hidden) return std::nullopt;
  auto out = git::output(root, {"check-ignore", "--no-index", "--stdin", "-z"}, nul_joined(paths));
  if (!out) return server::fail(std::move(out.error()));
  if (!answered(*out)) return std::nullopt;
  auto listed = nul_separated(out->out);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (listed.contains(paths[i])) positions.push_back(i);
  return positions;
}

// Whether `path` means the same as a pathspec of check-ignore and as a literal one: not empty, no
// wildcard or quoting character, no magic prefix, and no component empty, "." or "..".
bool plain_path(std::string_view path) {
  if (path.empty() || path.front() == ':' || path.find_first_of("*?[\\") != std::string_view::npos) return false;
  for (auto part : text::split(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The index entries at or below `folder` (workspace-relative, empty for the workspace itself),
// named relative to the workspace as check-ignore reads paths. None when git gives no answer or
// `folder` is itself an entry (a file or a submodule).
server::Result<std::optional<std::set<std::string, std::less<>>>> indexed_below(const fs::path& root,
                                                                               const std::string& folder) {
  std::vector<std::string> args = {"ls-files", "-z"};
  if (!folder.empty()) {
    args.emplace_back("--");
    args.push_back(folder);
  }
  auto out = git::output(root, args);
  if (!out) return server::fail(std::move(out.error()));
  if (!out->status.success()) return std::nullopt;
  std::set<std::string, std::less<>> entries;
  for (auto record : text::split(out->out, '\0')) {
    if (record.empty()) continue;
    if (record == folder) return std::nullopt;
    entries.emplace(record);
  }
  return entries;
}

// Whether the index holds `path` or an entry below it.
bool indexed(const std::set<std::string, std::less<>>& entries, const std::string& path) {
  auto at = entries.lower_bound(path);
  if (at == entries.end()) return false;
  return *at == path || (at->starts_with(path) && at->size() > path.size() && (*at)[path.size()] == '/');
}

// Which of `paths`, the entries of the folder `folder`, git ignores. Only the paths the rules
// ignore can be (`ignored_by_rules`); of those, a plain path is ignored exactly when the index
// holds neither it nor anything below it. The others go to `ignored_each`, all of them when the
// rules give no answer.
server::Result<std::vector<bool>> ignored_all(const fs::path& root, const std::string& folder,
                                              const std::vector<std::string>& paths) {
  std::vector<bool> ignored(paths.size(), false);
  if (paths.empty()) return ignored;
  auto by_rules = ignored_by_rules(root, paths);
  if (!by_rules) return server::fail(std::move(by_rules.error()));
  std::vector<std::size_t> candidates;
  std::optional<std::set<std::string, std::less<>>> entries;
  if (*by_rules) {
    candidates = std::move(**by_rules);
    if (!candidates.empty() && (folder.empty() || plain_path(folder))) {
      auto below = indexed_below(root, folder);
      if (!below) return server::fail(std::move(below.error()));
      entries = std::move(*below);
    }
  } else {
    for (std::size_t i = 0; i < paths.size(); ++i) candidates.push_back(i);
  }
  std::vector<std::size_t> asked_at;
  std::vector<std::string> asked;
  for (auto i : candidates) {
    if (entries && plain_path(paths[i])) {
      ignored[i] = !indexed(*entries, paths[i]);
      continue;
    }
    asked_at.push_back(i);
    asked.push_back(paths[i]);
  }
  auto answers = ignored_each(root, asked);
  if (!answers) return server::fail(std::move(answers.error()));
  for (std::size_t k = 0; k < asked_at.size(); ++k) ignored[asked_at[k]] = (*answers)[k];
  return ignored;
}

}  // namespace

server::Result<Json> list_dir(const fs::path& root, std::string_view path) {
  auto folder = paths::resolve(root, path);
  if (!folder) return server::fail(std::move(folder.error()));
  auto place = paths::beneath(root, *folder, "Invalid directory");
  if (!place) return server::fail(std::move(place.error()));

  auto status = git::status_letters(root);
  if (!status) return server::fail(std::move(status.error()));
  const auto& letters = status->letters;

  // The folder itself, opened beneath the workspace handle.
  int fd;
  if (place->relative.empty()) fd = ::openat(place->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else fd = paths::open_beneath(place->root.get(), place->relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return server::fail(paths::confined_error(errno));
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
    auto resolved = paths::resolve(root, entry_path);
    if (!resolved) continue;
    struct stat metadata {};
    bool is_dir = ::stat(resolved->c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);

    Entry entry;
    entry.dir = is_dir;
    entry.name = text::lossy_utf8(raw);
    auto shown_path = text::lossy_utf8(entry_path);
    entry.json = Json{
        {"dir", is_dir},
        {"ignored", false},
        {"name", entry.name},
        {"path", shown_path},
    };
    if (auto letter = letters.find(shown_path); letter != letters.end()) entry.json["git"] = letter->second;
    entry.path = std::move(entry_path);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> paths;
  for (auto& entry : entries) paths.push_back(entry.path);
  auto ignored = ignored_all(root, prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1), paths);
  if (!ignored) return server::fail(std::move(ignored.error()));
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].json["ignored"] = bool((*ignored)[i]);

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  Json answer = Json::array();
  for (auto& entry : entries) answer.push_back(std::move(entry.json));
  return answer;
}

}  // namespace server::files
