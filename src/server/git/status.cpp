// The git status report of a workspace folder.
#include "server/git/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <cerrno>
#include <optional>

#include <boost/asio/post.hpp>

#include "platform/proc.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/paths/paths.hpp"

namespace server::git {

using Json = nlohmann::json;

namespace {

// The first two code points of valid UTF-8 text.
std::vector<std::string_view> two_chars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < 2) {
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string letter(char kind, std::string_view code) {
  if (kind == 'u') return "U";
  if (code == "A") return "A";
  if (code == "D") return "D";
  if (code == "R" || code == "C") return "R";
  return "M";
}

Json not_a_repository() {
  return Json{{"ahead", 0}, {"behind", 0}, {"files", Json::array()}, {"isRepo", false}};
}

// ---- a workspace below the top of its repository ----
// Git prints status and numstat paths relative to the top of the repository, while the workspace
// speaks in paths relative to its own folder. `prefix` is the workspace folder relative to the
// top, with a trailing "/" (as `git rev-parse --show-prefix` prints it), or empty at the top.

std::optional<std::string> inside(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return std::string(path);
  if (path.size() > prefix.size() && path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::nullopt;
}

// A repository path as seen from the workspace folder, climbing out with ".." when it lies
// outside it (for the old path of a file renamed into the workspace).
std::string from_workspace(std::string_view path, std::string_view prefix) {
  if (auto within = inside(path, prefix)) return *within;
  std::vector<std::string_view> base, target;
  for (auto part : text::split(prefix, '/'))
    if (!part.empty()) base.push_back(part);
  for (auto part : text::split(path, '/'))
    if (!part.empty()) target.push_back(part);
  std::size_t common = 0;
  while (common < base.size() && common < target.size() && base[common] == target[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < base.size(); ++i) out += "../";
  for (std::size_t i = common; i < target.size(); ++i) {
    out += target[i];
    if (i + 1 < target.size()) out += '/';
  }
  return out;
}

void confine(Json& report, std::string_view prefix) {
  Json kept = Json::array();
  for (auto& entry : report["files"]) {
    auto path = inside(entry["path"].get<std::string>(), prefix);
    if (!path) continue;
    entry["path"] = *path;
    if (entry.contains("oldPath")) entry["oldPath"] = from_workspace(entry["oldPath"].get<std::string>(), prefix);
    kept.push_back(std::move(entry));
  }
  report["files"] = std::move(kept);
}

LineCounts confine(LineCounts counts, std::string_view prefix) {
  if (prefix.empty()) return counts;
  LineCounts kept;
  for (auto& [path, pair] : counts)
    if (auto within = inside(path, prefix)) kept[*within] = pair;
  return kept;
}

// The workspace folder relative to the top of its repository ("" at the top); absent when git
// finds no repository there.
server::Result<std::optional<std::string>> show_prefix(const std::filesystem::path& root) {
  auto out = output(root, {"rev-parse", "--show-prefix"});
  if (!out) return server::fail(std::move(out.error()));
  if (!out->status.success()) return std::nullopt;
  std::string prefix = text::lossy_utf8(out->out);
  while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
  return prefix;
}

}  // namespace

Json parse_status(std::string_view bytes) {
  Json report{{"ahead", 0}, {"behind", 0}, {"files", Json::array()}, {"isRepo", true}};
  Json& files = report["files"];
  auto records = text::split(bytes, '\0');
  // Valid text as a whole is valid in every record: records are then read in place.
  const bool valid = text::valid_utf8(bytes);
  std::string mended;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) continue;
    std::string_view r = records[i];
    if (!valid) r = mended = text::lossy_utf8(r);
    if (r.starts_with("# branch.head ")) {
      report["branch"] = std::string(r.substr(14));
    } else if (r.starts_with("# branch.upstream ")) {
      report["upstream"] = std::string(r.substr(18));
    } else if (r.starts_with("# branch.ab ")) {
      auto pieces = text::words(r.substr(12));
      std::string_view ahead = pieces.size() > 0 ? pieces[0] : "+0";
      std::string_view behind = pieces.size() > 1 ? pieces[1] : "-0";
      while (!ahead.empty() && ahead.front() == '+') ahead.remove_prefix(1);
      while (!behind.empty() && behind.front() == '-') behind.remove_prefix(1);
      report["ahead"] = text::parse_unsigned(ahead).value_or(0);
      report["behind"] = text::parse_unsigned(behind).value_or(0);
    } else if (r.starts_with("? ")) {
      // Members placed one by one: a list of an initializer's pairs would build each pair as an
      // array first, and there may be hundreds of thousands of untracked files.
      Json entry(Json::value_t::object);
      auto& members = entry.get_ref<Json::object_t&>();
      members.emplace("added", 0);
      members.emplace("path", std::string(r.substr(2)));
      members.emplace("removed", 0);
      members.emplace("staged", false);
      members.emplace("status", "?");
      files.push_back(std::move(entry));
    } else if (r.front() == '1' || r.front() == '2' || r.front() == 'u') {
      char kind = r.front();
      std::size_t n = kind == '1' ? 9 : kind == '2' ? 10 : 11;
      auto fields = text::split_n(r, ' ', n);
      if (fields.size() < n) continue;
      std::optional<std::string> old_path;
      if (kind == '2' && i + 1 < records.size()) old_path = text::lossy_utf8(records[++i]);
      std::string path(fields.back());
      auto sides = two_chars(fields[1]);
      for (std::size_t side = 0; side < sides.size(); ++side) {
        if (sides[side] == ".") continue;
        Json entry{{"added", 0}, {"path", path}, {"removed", 0}, {"staged", side == 0},
                   {"status", letter(kind, sides[side])}};
        if (old_path) entry["oldPath"] = *old_path;
        files.push_back(std::move(entry));
      }
    }
  }
  return report;
}

LineCounts numstat(std::string_view bytes) {
  LineCounts counts;
  auto records = text::split(bytes, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string record = text::lossy_utf8(records[i]);
    auto fields = text::split_n(record, '\t', 3);
    if (fields.size() < 3) continue;
    std::uint64_t added = text::parse_unsigned(fields[0]).value_or(0);
    std::uint64_t removed = text::parse_unsigned(fields[1]).value_or(0);
    std::string path(fields[2]);
    if (path.empty()) {
      // A rename: the old path comes next, then the new one.
      if (i + 2 >= records.size()) {
        i = records.size();
        continue;
      }
      i += 2;
      path = text::lossy_utf8(records[i]);
    }
    counts[path] = {added, removed};
  }
  return counts;
}

namespace {

// An untracked file open for reading, with the size it had when opened (0: not known, or empty).
struct Untracked {
  server::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens an untracked file of the workspace for reading: in one call through the folder handle,
// which the kernel keeps from leaving the folder; where that lookup refuses (an absolute link,
// even one that points back inside, or a link that leaves `dir` when `dir` is a folder below the
// workspace) through the full confinement from `root`, so that the same files open either way.
// `relative` is the path below `dir`, `path` the same file's path below `root`. Only a regular
// file is answered.
std::optional<Untracked> open_untracked(int dir, std::string_view relative, const std::filesystem::path& root,
                                        std::string_view path) {
  server::UniqueFd file(files::open_beneath(dir, std::string(relative), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    if (errno != EXDEV && errno != ELOOP) return std::nullopt;
    auto confined = files::open_file(root, path);
    if (!confined) return std::nullopt;
    return Untracked{std::move(*confined), 0};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Untracked{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// The lines of an open file; 0 when it holds a NUL byte or cannot be read. The read stops at
// the end of the file or, when its size is known, once that many bytes are read (which spares
// the read that would find the end); a size of 0 is not trusted (files of the kernel's own
// file systems give it whatever they hold).
std::uint64_t lines_of(const Untracked& file, std::vector<char>& buffer) {
  std::uint64_t lines = 0;
  std::uint64_t total = 0;
  char last = '\n';
  while (file.size == 0 || total < file.size) {
    ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (got == 0) break;
    std::string_view part(buffer.data(), static_cast<std::size_t>(got));
    if (part.find('\0') != std::string_view::npos) return 0;
    lines += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
    total += static_cast<std::uint64_t>(got);
    last = part.back();
  }
  if (total > 0 && last != '\n') ++lines;
  return lines;
}

}  // namespace

std::uint64_t count_lines(int dir, const std::filesystem::path& root, std::string_view path, std::vector<char>& buffer) {
  auto file = open_untracked(dir, path, root, path);
  return file ? lines_of(*file, buffer) : 0;
}

namespace {

// One read buffer of a line counter: most files take one read.
constexpr std::size_t kReadBuffer = 256 * 1024;

// A list shorter than this many files per helper is counted by fewer helpers.
constexpr std::size_t kFilesPerHelper = 64;

// How many neighbouring files a counter claims at once.
constexpr std::size_t kRun = 32;

}  // namespace

std::uint64_t count_lines(const std::filesystem::path& root, std::string_view path) {
  server::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::vector<char> buffer(kReadBuffer);
  return count_lines(dir.get(), root, path, buffer);
}

namespace {

// The line counts of a list of untracked files, counted by the blocking pool's threads from the
// moment it is made, while the caller goes on; `counts` then helps with the files left and waits
// only for files already claimed, so a busy pool never holds the count up.
class LineCount {
 public:
  LineCount(const std::filesystem::path& root, std::vector<std::string> paths) : work_(std::make_shared<Work>()) {
    work_->dir = server::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    work_->root = root;
    work_->counts.assign(paths.size(), 0);
    work_->paths = std::move(paths);
    // Without the folder every count stays 0, as for a file that cannot be opened: each file is
    // claimed and done at once, so `counts` does not wait.
    if (!work_->dir) work_->next = work_->done = work_->paths.size();
    std::size_t helpers = std::min<std::size_t>(platform::proc::usable_cpus(), work_->paths.size() / kFilesPerHelper);
    for (std::size_t h = 0; h < helpers; ++h) asio::post(runtime::blocking_pool(), [work = work_] { work->drain(); });
  }
  LineCount(const LineCount&) = delete;
  LineCount& operator=(const LineCount&) = delete;
  ~LineCount() {
    // Files not yet claimed are left uncounted.
    if (work_) work_->next = work_->paths.size();
  }

  const std::vector<std::string>& paths() const { return work_->paths; }

  // The counts, in the order of the paths. Call once, after the last use of `paths`.
  std::vector<std::uint64_t> counts() {
    work_->drain();
    std::unique_lock lock(work_->mutex);
    work_->finished.wait(lock, [&] { return work_->done == work_->claimed(); });
    auto counts = std::move(work_->counts);
    work_.reset();
    return counts;
  }

 private:
  struct Work {
    server::UniqueFd dir;
    std::filesystem::path root;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> counts;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // files counted, guarded by `mutex`

    // The files claimed so far (all of them once the list is used up).
    std::size_t claimed() const { return std::min(next.load(), paths.size()); }

    // Counts runs of neighbouring files. Git lists them in path order, so a run mostly shares
    // one folder, which is opened once (beneath the workspace) and each file looked up in it by
    // its name alone.
    void drain() {
      std::vector<char> buffer;
      std::string folder;  // the path of `held` below the workspace; `held` empty: none is held
      server::UniqueFd held;
      std::size_t mine = 0;
      for (std::size_t first; (first = next.fetch_add(kRun)) < paths.size();) {
        if (buffer.empty()) buffer.resize(kReadBuffer);
        std::size_t end = std::min(paths.size(), first + kRun);
        for (std::size_t i = first; i < end; ++i, ++mine) {
          std::string_view path = paths[i];
          auto slash = path.rfind('/');
          std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
          if (!parent.empty() && (!held || parent != folder)) {
            folder = parent;
            held.reset(files::open_beneath(dir.get(), folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
          }
          // A file at the top, or one whose folder could not be opened, is looked up from the top.
          bool in_held = !parent.empty() && held;
          auto file = open_untracked(in_held ? held.get() : dir.get(), in_held ? path.substr(slash + 1) : path, root,
                                     path);
          counts[i] = file ? lines_of(*file, buffer) : 0;
        }
      }
      if (mine == 0) return;
      std::lock_guard lock(mutex);
      done += mine;
      if (done == claimed()) finished.notify_all();
    }
  };
  std::shared_ptr<Work> work_;
};

// A git command started on the blocking pool ahead of its use, while the caller does other work.
// `get` runs it on the caller's own thread when no pool thread has begun it yet, so the answer
// never waits for a free pool thread (a caller on the pool cannot stall it), and otherwise waits
// for the thread that runs it. A command never begun when its `Ahead` goes never runs.
class Ahead {
 public:
  Ahead(const std::filesystem::path& root, std::vector<std::string> args) : work_(std::make_shared<Work>()) {
    work_->root = root;
    work_->args = std::move(args);
    asio::post(runtime::blocking_pool(), [work = work_] { work->run(); });
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { work_->claimed.exchange(true); }

  // The command's output, as `output` answers it. Call once.
  server::Result<process::Output> get() {
    work_->run();
    std::unique_lock lock(work_->mutex);
    work_->finished.wait(lock, [&] { return work_->result.has_value(); });
    return std::move(*work_->result);
  }

 private:
  struct Work {
    std::filesystem::path root;
    std::vector<std::string> args;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<server::Result<process::Output>> result;  // guarded by `mutex`

    void run() {
      if (claimed.exchange(true)) return;
      std::optional<server::Result<process::Output>> out;
      try {
        out.emplace(output(root, args));
      } catch (const std::exception& e) {
        out.emplace(server::fail(server::ApiError::internal(e)));
      }
      std::lock_guard lock(mutex);
      result = std::move(out);
      finished.notify_all();
    }
  };
  std::shared_ptr<Work> work_;
};

// The paths of the untracked records in the output of `git status --porcelain=v2 -z`, relative
// to the workspace folder, in the order and form in which the report lists them (an early scan:
// the report itself has the last word).
std::vector<std::string> untracked_paths(std::string_view bytes, std::string_view prefix) {
  std::vector<std::string> paths;
  const bool valid = text::valid_utf8(bytes);
  std::string mended;
  for (std::string_view record : text::split(bytes, '\0')) {
    if (!record.starts_with("? ")) continue;
    if (!valid) record = mended = text::lossy_utf8(record);
    if (auto path = inside(record.substr(2), prefix)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

server::Result<Json> status(const std::filesystem::path& root) {
  auto shown = show_prefix(root);
  if (!shown) return server::fail(std::move(shown.error()));
  // The diffs and the last commit do not depend on the status: inside a repository they run
  // meanwhile. Each only reads the repository, as the status does.
  std::optional<Ahead> work_diff, index_diff, last_commit;
  auto start_others = [&] {
    work_diff.emplace(root, std::vector<std::string>{"diff", "--numstat", "-z"});
    index_diff.emplace(root, std::vector<std::string>{"diff", "--cached", "--numstat", "-z"});
    last_commit.emplace(root, std::vector<std::string>{"log", "-1", "--format=%h%x00%s%x00%cI"});
  };
  if (*shown) start_others();
  const std::string prefix = shown->value_or("");
  auto st = output(root, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  if (!st) return server::fail(std::move(st.error()));
  if (!st->status.success()) return not_a_repository();
  if (!work_diff) start_others();
  // The untracked files are counted while the report is read and the diffs run.
  LineCount untracked(root, untracked_paths(st->out, prefix));
  Json report = parse_status(st->out);
  if (!prefix.empty()) confine(report, prefix);

  auto work = work_diff->get();
  if (!work) return server::fail(std::move(work.error()));
  LineCounts work_counts = confine(numstat(work->out), prefix);
  auto index = index_diff->get();
  if (!index) return server::fail(std::move(index.error()));
  LineCounts index_counts = confine(numstat(index->out), prefix);

  // The counts belong to the report's untracked entries only when the early scan found the same
  // paths (a renamed file's old path written like an untracked record could mislead it).
  // Members are read in place: a comparison with a literal would build a JSON value each time.
  Json& files = report["files"];
  auto text_of = [](const Json& entry, const char* key) -> const std::string& {
    return entry.at(key).get_ref<const std::string&>();
  };
  auto is_untracked = [&](const Json& entry) { return text_of(entry, "status") == "?"; };
  const std::vector<std::string>& scanned = untracked.paths();
  std::size_t seen = 0;
  bool scanned_alike = true;
  for (const auto& entry : files) {
    if (!is_untracked(entry)) continue;
    if (seen == scanned.size() || scanned[seen] != text_of(entry, "path")) {
      scanned_alike = false;
      break;
    }
    ++seen;
  }
  scanned_alike = scanned_alike && seen == scanned.size();
  auto untracked_lines = untracked.counts();
  if (!scanned_alike) {
    std::vector<std::string> listed;
    for (const auto& entry : files)
      if (is_untracked(entry)) listed.push_back(text_of(entry, "path"));
    untracked_lines = LineCount(root, std::move(listed)).counts();
  }
  std::size_t next_untracked = 0;
  for (auto& entry : files) {
    const std::string& path = text_of(entry, "path");
    if (is_untracked(entry)) {
      entry["added"] = untracked_lines[next_untracked++];
      entry["removed"] = 0;
      continue;
    }
    const LineCounts& counts = entry["staged"].get<bool>() ? index_counts : work_counts;
    auto found = counts.find(path);
    std::uint64_t added = found == counts.end() ? 0 : found->second.first;
    std::uint64_t removed = found == counts.end() ? 0 : found->second.second;
    entry["added"] = added;
    entry["removed"] = removed;
  }

  auto log = last_commit->get();
  if (log && log->status.success()) {
    std::string logged = text::lossy_utf8(log->out);
    std::string_view line = text::trim_end(logged);
    auto first = line.find('\0');
    auto second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second != std::string_view::npos) {
      report["lastCommit"] = Json{{"at", std::string(line.substr(second + 1))},
                                  {"hash", std::string(line.substr(0, first))},
                                  {"subject", std::string(line.substr(first + 1, second - first - 1))}};
    }
  }
  return report;
}

std::map<std::string, std::string, std::less<>> letters(const Json& report) {
  std::map<std::string, std::string, std::less<>> out;
  auto files = report.find("files");
  if (files == report.end() || !files->is_array()) return out;
  for (const auto& entry : *files) {
    if (!entry.contains("path") || !entry["path"].is_string() || !entry.contains("status")) continue;
    const auto& st = entry["status"];
    out.try_emplace(entry["path"].get<std::string>(), st.is_string() ? st.get<std::string>() : st.dump());
  }
  return out;
}

server::Result<StatusLetters> status_letters(const std::filesystem::path& root) {
  auto report = git::status(root);
  if (!report) return server::fail(std::move(report.error()));
  StatusLetters out;
  out.letters = letters(*report);
  out.report = std::move(*report);
  return out;
}

}  // namespace server::git
