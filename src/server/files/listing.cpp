// The one-level listing of a workspace folder for the side panel's file tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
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

// The positions in `paths` that git may ignore: all of them, or, when a check by the rules alone
// (`check-ignore --no-index`) answers, those it ignores. A path's answer with the index differs
// from the rules' answer only where the index holds the path (or entries below it, or a
// skip-worktree ignore file, which is why the index is then consulted for every path), and there
// the answer is "not ignored". The check with the index costs a pass over the whole index for
// every path; the one without it does not.
server::Result<std::vector<std::size_t>> ignore_candidates(const fs::path& root,
                                                           const std::vector<std::string>& paths) {
  std::vector<std::size_t> all(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) all[i] = i;
  if (paths.empty()) return all;
  auto hidden = hidden_ignore_file(root);
  if (!hidden) return server::fail(std::move(hidden.error()));
  if (*hidden) return all;
  auto out = git::output(root, {"check-ignore", "--no-index", "--stdin", "-z"}, nul_joined(paths));
  if (!out) return server::fail(std::move(out.error()));
  if (!answered(*out)) return all;
  auto listed = nul_separated(out->out);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (listed.contains(paths[i])) candidates.push_back(i);
  return candidates;
}

// Which of `paths`, the entries of one folder, git ignores: `ignored_each` asked only about the
// paths `ignore_candidates` leaves.
server::Result<std::vector<bool>> ignored_all(const fs::path& root, const std::vector<std::string>& paths) {
  auto candidates = ignore_candidates(root, paths);
  if (!candidates) return server::fail(std::move(candidates.error()));
  std::vector<std::string> asked;
  asked.reserve(candidates->size());
  for (auto i : *candidates) asked.push_back(paths[i]);
  auto answers = ignored_each(root, asked);
  if (!answers) return server::fail(std::move(answers.error()));
  std::vector<bool> ignored(paths.size(), false);
  for (std::size_t k = 0; k < candidates->size(); ++k) ignored[(*candidates)[k]] = (*answers)[k];
  return ignored;
}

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
  auto ignored = ignored_all(root, paths);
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
