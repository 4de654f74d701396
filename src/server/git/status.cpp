// The git status report of a workspace folder.
#include "server/git/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <cerrno>
#include <forward_list>
#include <chrono>
#include <ctime>
#include <optional>

#include <boost/asio/post.hpp>

#include "platform/memory.hpp"
#include "platform/proc.hpp"
#include "platform/read_batch.hpp"
#include "server/core/record.hpp"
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

char letter(char kind, std::string_view code) {
  if (kind == 'u') return 'U';
  if (code == "A") return 'A';
  if (code == "D") return 'D';
  if (code == "R" || code == "C") return 'R';
  return 'M';
}

// The report while it is made: what the JSON report holds, in plain members. It is written out
// either as a JSON value or straight as its compact text, byte for byte the same as that value's.
// An entry's paths view the texts of its report.
struct Entry {
  std::string_view path;
  std::optional<std::string_view> old_path;
  char status = 'M';  // one of "ADRMU?"
  bool staged = false;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

struct Commit {
  std::string at, hash, subject;
};

struct Report {
  Report() = default;
  Report(Report&&) = default;
  Report& operator=(Report&&) = default;
  Report(const Report&) = delete;  // a copy's entries would view the texts of the original
  Report& operator=(const Report&) = delete;

  bool is_repo = true;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::vector<Entry> files;
  // The untracked entries that follow the last other one (git lists them last), apart and small:
  // their paths, and their line counts once known (none: all 0). They come after `files`.
  std::vector<std::string_view> untracked;
  std::vector<std::uint64_t> untracked_added;
  std::optional<Commit> last_commit;
  // The texts the entries' paths view: git's output, and paths made from it. Each stays where it
  // is, as the report moves, until the report goes.
  std::forward_list<std::string> texts;

  std::string_view own(std::string text) {
    texts.push_front(std::move(text));
    return texts.front();
  }
};

// Calls `f` with each entry of the report, in order.
template <class F>
void each_entry(const Report& report, F f) {
  for (const auto& entry : report.files) f(entry);
  Entry entry;
  entry.status = '?';
  for (std::size_t i = 0; i < report.untracked.size(); ++i) {
    entry.path = report.untracked[i];
    entry.added = i < report.untracked_added.size() ? report.untracked_added[i] : 0;
    f(entry);
  }
}

// Calls `f` with the path of each untracked entry of the report, in order.
template <class F>
void each_untracked(const Report& report, F f) {
  for (const auto& entry : report.files)
    if (entry.status == '?') f(entry.path);
  for (auto path : report.untracked) f(path);
}

// The number of entries of the report.
std::size_t entries(const Report& report) { return report.files.size() + report.untracked.size(); }

Report not_a_repository() {
  Report report;
  report.is_repo = false;
  return report;
}

Json to_json(Report report) {
  Json out(Json::value_t::object);
  auto& top = out.get_ref<Json::object_t&>();
  top.emplace("ahead", report.ahead);
  top.emplace("behind", report.behind);
  if (report.branch) top.emplace("branch", std::move(*report.branch));
  Json files(Json::value_t::array);
  auto& list = files.get_ref<Json::array_t&>();
  list.reserve(entries(report));
  each_entry(report, [&](const Entry& entry) {
    // Members placed one by one: a list of an initializer's pairs would build each pair as an
    // array first, and there may be hundreds of thousands of entries.
    Json item(Json::value_t::object);
    auto& members = item.get_ref<Json::object_t&>();
    members.emplace("added", entry.added);
    if (entry.old_path) members.emplace("oldPath", std::string(*entry.old_path));
    members.emplace("path", std::string(entry.path));
    members.emplace("removed", entry.removed);
    members.emplace("staged", entry.staged);
    members.emplace("status", std::string(1, entry.status));
    list.push_back(std::move(item));
  });
  top.emplace("files", std::move(files));
  top.emplace("isRepo", report.is_repo);
  if (report.last_commit) {
    top.emplace("lastCommit", Json{{"at", std::move(report.last_commit->at)},
                                   {"hash", std::move(report.last_commit->hash)},
                                   {"subject", std::move(report.last_commit->subject)}});
  }
  if (report.upstream) top.emplace("upstream", std::move(*report.upstream));
  return out;
}

// ---- the compact text, written directly ----

void put_number(std::string& out, std::uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void put_member(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Whether `s` goes into JSON text as it is: no byte to escape, and valid UTF-8.
bool plain(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && u < 0x80;
  }
  return ascii || text::valid_utf8(s);
}

// Copies a literal's text (without its NUL) to `at` and answers the byte after it.
template <std::size_t N>
char* put(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put(char* at, std::uint64_t n) { return std::to_chars(at, at + 20, n).ptr; }

// The text between the quotes of `s` as a JSON string, as `compact` writes it: `s` itself when it
// needs no escape, else its escaped form by the JSON writer itself (so that both forms of the report
// agree byte for byte), kept in `spare`.
std::string_view json_body(std::string_view s, std::string& spare) {
  if (plain(s)) return s;
  spare = server::compact(Json(std::string(s)));
  return std::string_view(spare).substr(1, spare.size() - 2);
}

void put_string(std::string& out, std::string_view s) {
  std::string spare;
  out += '"';
  out += json_body(s, spare);
  out += '"';
}

// One entry of the report's "files", as `compact` writes it. There may be hundreds of thousands:
// each is written through a pointer into room made for it at once.
void put_entry(std::string& out, const Entry& entry) {
  std::string spare_path, spare_old;
  const std::string_view path = json_body(entry.path, spare_path);
  const std::optional<std::string_view> old_path =
      entry.old_path ? std::optional(json_body(*entry.old_path, spare_old)) : std::nullopt;
  // The members' names and marks take under 100 bytes, each number at most 20.
  const std::size_t start = out.size();
  out.resize(start + 160 + path.size() + (old_path ? old_path->size() : 0));
  char* at = out.data() + start;
  at = put(at, "{\"added\":");
  at = put(at, entry.added);
  if (old_path) {
    at = put(at, ",\"oldPath\":\"");
    at = put(at, *old_path);
    at = put(at, "\"");
  }
  at = put(at, ",\"path\":\"");
  at = put(at, path);
  at = put(at, "\",\"removed\":");
  at = put(at, entry.removed);
  at = entry.staged ? put(at, ",\"staged\":true,\"status\":\"") : put(at, ",\"staged\":false,\"status\":\"");
  *at++ = entry.status;
  at = put(at, "\"}");
  out.resize(static_cast<std::size_t>(at - out.data()));
}

// The compact text of `to_json(report)`: members in key order, no blanks.
std::string to_text(const Report& report) {
  std::string out;
  platform::LargeText room(out);
  room.reserve(128 + entries(report) * 96);
  out += '{';
  put_member(out, "ahead");
  put_number(out, report.ahead);
  out += ',';
  put_member(out, "behind");
  put_number(out, report.behind);
  if (report.branch) {
    out += ',';
    put_member(out, "branch");
    put_string(out, *report.branch);
  }
  out += ',';
  put_member(out, "files");
  out += '[';
  bool first = true;
  each_entry(report, [&](const Entry& entry) {
    if (!first) out += ',';
    first = false;
    put_entry(out, entry);
  });
  out += "],";
  put_member(out, "isRepo");
  out += report.is_repo ? "true" : "false";
  if (report.last_commit) {
    out += ',';
    put_member(out, "lastCommit");
    out += '{';
    put_member(out, "at");
    put_string(out, report.last_commit->at);
    out += ',';
    put_member(out, "hash");
    put_string(out, report.last_commit->hash);
    out += ',';
    put_member(out, "subject");
    put_string(out, report.last_commit->subject);
    out += '}';
  }
  if (report.upstream) {
    out += ',';
    put_member(out, "upstream");
    put_string(out, *report.upstream);
  }
  out += '}';
  return out;
}

// ---- a workspace below the top of its repository ----
// Git prints status and numstat paths relative to the top of the repository, while the workspace
// speaks in paths relative to its own folder. `prefix` is the workspace folder relative to the
// top, with a trailing "/" (as `git rev-parse --show-prefix` prints it), or empty at the top.

std::optional<std::string_view> inside(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return path;
  if (path.size() > prefix.size() && path.starts_with(prefix)) return path.substr(prefix.size());
  return std::nullopt;
}

// A repository path as seen from the workspace folder, climbing out with ".." when it lies
// outside it (for the old path of a file renamed into the workspace).
std::string from_workspace(std::string_view path, std::string_view prefix) {
  if (auto within = inside(path, prefix)) return std::string(*within);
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

void confine(Report& report, std::string_view prefix) {
  std::vector<Entry> kept;
  for (auto& entry : report.files) {
    auto path = inside(entry.path, prefix);
    if (!path) continue;
    entry.path = *path;
    if (entry.old_path) entry.old_path = report.own(from_workspace(*entry.old_path, prefix));
    kept.push_back(entry);
  }
  report.files = std::move(kept);
  std::size_t left = 0;
  for (auto path : report.untracked)
    if (auto within = inside(path, prefix)) report.untracked[left++] = *within;
  report.untracked.resize(left);
}

LineCounts confine(LineCounts counts, std::string_view prefix) {
  if (prefix.empty()) return counts;
  LineCounts kept;
  for (auto& [path, pair] : counts)
    if (auto within = inside(path, prefix)) kept[std::string(*within)] = pair;
  return kept;
}

// The workspace folder relative to the top of its repository ("" at the top), from the answer of
// `git rev-parse --show-prefix` run there; absent when git finds no repository there.
server::Result<std::optional<std::string>> shown_prefix(server::Result<process::Output> out) {
  if (!out) return server::fail(std::move(out.error()));
  if (!out->status.success()) return std::nullopt;
  std::string prefix = text::lossy_utf8(out->out);
  while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
  return prefix;
}

}  // namespace

namespace {

// The records of git's -z output (the pieces between NUL bytes, as `text::split` gives them),
// read in place one by one.
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}

  // The next record; none once the output is used up.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    auto end = rest_.find('\0');
    if (end == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    auto record = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return record;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The report of git's status output, whose entries view `bytes` (kept in the report).
Report parse_report(std::string bytes) {
  Report report;
  const std::string_view all = report.own(std::move(bytes));
  const auto records_at_most = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\0')) + 1;
  report.files.reserve(records_at_most);
  report.untracked.reserve(records_at_most);
  // An entry listed after untracked ones (git never does) puts them back among the others, and
  // every later one joins them there, so that the report keeps git's order.
  bool mixed = false;
  auto add = [&](const Entry& entry) {
    if (!mixed && !report.untracked.empty()) {
      Entry moved;
      moved.status = '?';
      for (auto path : report.untracked) {
        moved.path = path;
        report.files.push_back(moved);
      }
      report.untracked.clear();
      mixed = true;
    }
    report.files.push_back(entry);
  };
  // Valid text as a whole is valid in every record: records are then read in place.
  const bool valid = text::valid_utf8(all);
  auto mend = [&](std::string_view raw) { return valid ? raw : report.own(text::lossy_utf8(raw)); };
  Records records(all);
  while (auto record = records.next()) {
    if (record->empty()) continue;
    std::string_view r = mend(*record);
    if (r.starts_with("# branch.head ")) {
      report.branch = std::string(r.substr(14));
    } else if (r.starts_with("# branch.upstream ")) {
      report.upstream = std::string(r.substr(18));
    } else if (r.starts_with("# branch.ab ")) {
      auto pieces = text::words(r.substr(12));
      std::string_view ahead = pieces.size() > 0 ? pieces[0] : "+0";
      std::string_view behind = pieces.size() > 1 ? pieces[1] : "-0";
      while (!ahead.empty() && ahead.front() == '+') ahead.remove_prefix(1);
      while (!behind.empty() && behind.front() == '-') behind.remove_prefix(1);
      report.ahead = text::parse_unsigned(ahead).value_or(0);
      report.behind = text::parse_unsigned(behind).value_or(0);
    } else if (r.starts_with("? ")) {
      if (!mixed) {
        report.untracked.push_back(r.substr(2));
        continue;
      }
      Entry entry;
      entry.path = r.substr(2);
      entry.status = '?';
      report.files.push_back(entry);
    } else if (r.front() == '1' || r.front() == '2' || r.front() == 'u') {
      char kind = r.front();
      std::size_t n = kind == '1' ? 9 : kind == '2' ? 10 : 11;
      auto fields = text::split_n(r, ' ', n);
      if (fields.size() < n) continue;
      std::optional<std::string_view> old_path;
      if (kind == '2') {
        if (auto next = records.next()) old_path = mend(*next);
      }
      std::string_view path = fields.back();
      auto sides = two_chars(fields[1]);
      for (std::size_t side = 0; side < sides.size(); ++side) {
        if (sides[side] == ".") continue;
        Entry entry;
        entry.path = path;
        entry.old_path = old_path;
        entry.status = letter(kind, sides[side]);
        entry.staged = side == 0;
        add(entry);
      }
    }
  }
  return report;
}

}  // namespace

Json parse_status(std::string_view bytes) { return to_json(parse_report(std::string(bytes))); }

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

// The line count of a file's bytes, given in parts from its start.
struct LineTally {
  std::uint64_t bytes = 0;
  std::uint64_t newlines = 0;
  char last = '\n';

  // Adds the next part; false when it holds a NUL byte (the file is binary: 0 lines).
  bool add(std::string_view part) {
    if (part.empty()) return true;
    if (part.find('\0') != std::string_view::npos) return false;
    newlines += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
    bytes += part.size();
    last = part.back();
    return true;
  }

  // LF bytes, plus one for a last line without LF.
  std::uint64_t lines() const { return newlines + (bytes > 0 && last != '\n' ? 1 : 0); }
};

// An untracked file open for reading, with the size it had when opened (0: not known, or empty)
// and, when it was opened through the folder handle, its status at that moment.
struct Untracked {
  server::UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<struct stat> st;
};

// Opens an untracked file of the workspace for reading: in one call through the folder handle,
// which the kernel keeps from leaving the folder; where that lookup refuses (an absolute link,
// even one that points back inside, or a link that leaves `dir` when `dir` is a folder below the
// workspace) through the full confinement from `root`, so that the same files open either way.
// `relative` is the path below `dir`, `path` the same file's path below `root`. Only a regular
// file is answered.
std::optional<Untracked> open_untracked(int dir, std::string_view relative, const std::filesystem::path& root,
                                        std::string_view path) {
  // Counting leaves the file's access time as it was, where the process may ask that (the file is
  // its own).
  const std::string name(relative);
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  server::UniqueFd file(paths::open_beneath(dir, name, kFlags | O_NOATIME));
  if (!file && errno == EPERM) file.reset(paths::open_beneath(dir, name, kFlags));
  if (!file) {
    if (errno != EXDEV && errno != ELOOP) return std::nullopt;
    auto confined = paths::open_file(root, path);
    if (!confined) return std::nullopt;
    return Untracked{std::move(*confined), 0, std::nullopt};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Untracked{std::move(file), static_cast<std::uint64_t>(st.st_size), st};
}

// The lines of an open file; 0 when it holds a NUL byte, none when it cannot be read. The read
// stops at the end of the file or, when its size is known, once that many bytes are read (which
// spares the read that would find the end); a size of 0 is not trusted (files of the kernel's own
// file systems give it whatever they hold).
std::optional<std::uint64_t> lines_of(const Untracked& file, std::vector<char>& buffer) {
  LineTally tally;
  while (file.size == 0 || tally.bytes < file.size) {
    ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    if (!tally.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return 0;
  }
  return tally.lines();
}

}  // namespace

std::uint64_t count_lines(int dir, const std::filesystem::path& root, std::string_view path, std::vector<char>& buffer) {
  auto file = open_untracked(dir, path, root, path);
  return file ? lines_of(*file, buffer).value_or(0) : 0;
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

// A count of an untracked file, with what the next report of its folder needs to reuse it.
struct Counted {
  std::uint64_t lines = 0;
  // The `fingerprint` of the file as it was counted; 0 when the count is not to be reused;
  // `kOwed` when the file was read without its status (see `LineCount`).
  std::uint64_t print = 0;
};

constexpr std::uint64_t kOwed = 1;

// The counts of a list of paths, and the moment by which a file's times must have settled for its
// count to be kept (see `LineCount`).
struct CountsOf {
  std::vector<Counted> counts;
  struct timespec settled_before {};
};

// A file's device, inode, type, size and times folded into 64 bits (never 0 or `kOwed`).
std::uint64_t fingerprint(const struct stat& st) {
  std::uint64_t h = 0;
  auto mix = [&](std::uint64_t v) {
    std::uint64_t z = h ^ v;
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    h = z ^ (z >> 31);
  };
  mix(static_cast<std::uint64_t>(st.st_dev));
  mix(static_cast<std::uint64_t>(st.st_ino));
  mix(static_cast<std::uint64_t>(st.st_mode));
  mix(static_cast<std::uint64_t>(st.st_size));
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  mix(static_cast<std::uint64_t>(st.st_ctim.tv_sec));
  mix(static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  return h <= kOwed ? h + 2 : h;
}

bool before(const struct timespec& t, const struct timespec& limit) {
  return t.tv_sec < limit.tv_sec || (t.tv_sec == limit.tv_sec && t.tv_nsec < limit.tv_nsec);
}

// The line counts of a list of untracked files (`PathList`), counted by the blocking pool's
// threads from the moment it is made, while the caller goes on; `counts` then helps with the files
// left and waits only for files already claimed, so a busy pool never holds the count up.
//
// A count kept from an earlier report stands without the file being read when the path still
// names, without a link, a regular file whose fingerprint is the one counted; a count is kept
// only for a non-empty file of the workspace's own file system (the kernel's file systems change
// what their files hold without changing their times) read through the folder handle, whose
// times had settled when the count began.
//
// A file that no kept count speaks for is read before its status is looked up, which spares a
// look-up on the first report of a folder; its count is kept as owed (`kOwed`). It stands on the
// next report when the path then names, without a link, a non-empty regular file of the
// workspace's file system whose times had settled when that count began: such a file has not
// changed since, nor has another file taken its name (a rename or a new link changes the time of
// the file moved), so what was read is what it holds. The look-up then gives the count its print.
class LineCount {
 public:
  // `busy`: cores the caller keeps busy meanwhile, left to it. `previous`: counts kept from an
  // earlier report, one for each path of `list` (any other size is ignored). `known` and
  // `known_counts`: paths, in the list's order, whose lines were counted during this report; a path
  // of `list` found there takes its count from there.
  LineCount(const std::filesystem::path& root, std::string list, std::size_t busy, CountsOf previous = {},
            std::span<const std::string_view> known = {}, const CountsOf& known_counts = {})
      : work_(std::make_shared<Work>()) {
    work_->dir = server::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    work_->root = root;
    struct stat top {};
    struct timespec now {};
    if (work_->dir && ::fstat(work_->dir.get(), &top) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
      work_->device = top.st_dev;
      work_->settled_before = now;
      work_->settled_before.tv_sec -= kSettled.count();
      // Counts taken over from another count answer to the earlier of the two moments.
      if (!known.empty() && before(known_counts.settled_before, work_->settled_before))
        work_->settled_before = known_counts.settled_before;
      work_->keeps = true;
    }
    // The views are taken once the list is in its final place.
    work_->list = std::move(list);
    work_->paths.reserve(static_cast<std::size_t>(std::count(work_->list.begin(), work_->list.end(), '\0')) + 1);
    for (std::string_view rest = work_->list; !rest.empty();) {
      auto end = rest.find('\0');
      work_->paths.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (previous.counts.size() == work_->paths.size()) work_->previous = std::move(previous);
    work_->counts.assign(work_->paths.size(), Counted{});
    // Both lists are in git's order (by path): one walk finds the paths they share.
    if (known.empty()) {
      work_->total = work_->paths.size();
    } else {
      std::size_t k = 0;
      for (std::size_t i = 0; i < work_->paths.size(); ++i) {
        while (k < known.size() && known[k] < work_->paths[i]) ++k;
        if (k < known.size() && known[k] == work_->paths[i])
          work_->counts[i] = known_counts.counts[k++];
        else
          work_->todo.push_back(i);
      }
      work_->total = work_->todo.size();
    }
    // Without the folder every count stays 0, as for a file that cannot be opened: each file is
    // claimed and done at once, so `counts` does not wait.
    if (!work_->dir) work_->next = work_->done = work_->total;
    std::size_t cores = platform::proc::usable_cpus();
    std::size_t helpers = std::min<std::size_t>(cores > busy ? cores - busy : 1, work_->total / kFilesPerHelper);
    for (std::size_t h = 0; h < helpers; ++h) asio::post(runtime::blocking_pool(), [work = work_] { work->drain(); });
  }
  LineCount(const LineCount&) = delete;
  LineCount& operator=(const LineCount&) = delete;
  ~LineCount() {
    // Files not yet claimed are left uncounted; runs already claimed finish on their threads.
    if (work_) work_->next = work_->total;
  }

  const std::string& list() const { return work_->list; }
  const std::vector<std::string_view>& paths() const { return work_->paths; }

  // The counts, in the order of the paths. Call once.
  CountsOf counts() {
    work_->drain();
    std::unique_lock lock(work_->mutex);
    work_->finished.wait(lock, [&] { return work_->done == work_->claimed(); });
    return {std::move(work_->counts), work_->settled_before};
  }

  // Stops claiming files and answers how many of the paths, from the first, were claimed before,
  // with their counts once those are done (the others are 0). Instead of `counts`; call once.
  std::pair<std::size_t, CountsOf> stop() {
    const std::size_t claimed = std::min(work_->next.exchange(work_->total), work_->total);
    std::unique_lock lock(work_->mutex);
    work_->finished.wait(lock, [&] { return work_->done >= claimed; });
    return {claimed, CountsOf{std::move(work_->counts), work_->settled_before}};
  }

  // The list back, once `counts` or `stop` has answered (no helper reads it after that); the
  // object is spent.
  std::string release() {
    work_->paths.clear();
    auto list = std::move(work_->list);
    work_.reset();
    return list;
  }

 private:
  struct Work {
    server::UniqueFd dir;
    std::filesystem::path root;
    bool keeps = false;  // counts may be kept: `device` and `settled_before` are known
    dev_t device = 0;    // the workspace's file system
    struct timespec settled_before {};
    std::string list;
    std::vector<std::string_view> paths;  // into `list`, each followed there by its NUL byte
    CountsOf previous;  // no counts, or one for each path
    // The indices of the paths left to count, in order; empty when `known` was: all of them.
    std::vector<std::size_t> todo;
    std::size_t total = 0;  // the paths left to count, fixed once made: read by helpers that may start late
    std::vector<Counted> counts;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // files counted, guarded by `mutex`

    // The files claimed so far (all of them once the list is used up).
    std::size_t claimed() const { return std::min(next.load(), total); }

    // Whether a file of status `st` is a non-empty regular file of the workspace's file system
    // whose times had settled by `limit`.
    bool settled(const struct stat& st, const struct timespec& limit) const {
      return keeps && S_ISREG(st.st_mode) && st.st_dev == device && st.st_size > 0 && before(st.st_ctim, limit) &&
             before(st.st_mtim, limit);
    }

    // A count of a file's lines, with the print of its status `st` (taken before it was read) when
    // the count may be kept.
    Counted counted(std::uint64_t lines, const struct stat* st) const {
      return {lines, st && settled(*st, settled_before) ? fingerprint(*st) : 0};
    }

    Counted count(const Untracked& file, std::vector<char>& buffer) const {
      auto lines = lines_of(file, buffer);
      if (!lines) return {};
      return counted(*lines, file.st ? &*file.st : nullptr);
    }

    // Counts runs of neighbouring files. Git lists them in path order, so a run mostly shares
    // one folder, which is opened once (beneath the workspace) and each file looked up in it by
    // its name alone. A file found so is read in a batch with its neighbours (see `ReadBatch`)
    // when it is small: one without a kept count before its status is looked up (its count is
    // owed), one whose kept count gave way after its status was looked up, which gives its size
    // and the print of its count. Whatever a batch cannot read whole (a link, which the batch
    // never follows, a folder, or a file larger than the batch reads) is read on its own, as is
    // every other file. Git lists only files and links: a name that has become anything else
    // since (a named pipe, say) may go to a batch, which opens it without blocking and reads what
    // it holds at that moment.
    void drain() {
      std::vector<char> buffer;
      std::string folder;  // the path of `held` below the workspace; `held` empty: none is held
      server::UniqueFd held;
      platform::ReadBatch* batch = platform::ReadBatch::of_thread();
      struct Queued {
        std::size_t index;
        int at;
        std::string_view name;
        std::optional<struct stat> st;  // none: the count is owed
      };
      std::vector<Queued> queued;
      auto alone = [&](std::size_t i, int at, std::string_view name) {
        if (buffer.empty()) buffer.resize(kReadBuffer);
        auto file = open_untracked(at, name, root, paths[i]);
        counts[i] = file ? count(*file, buffer) : Counted{};
      };
      // Reads the queued files; their folders are still open.
      auto flush = [&] {
        if (queued.empty()) return;
        batch->run();
        for (std::size_t k = 0; k < queued.size(); ++k) {
          const auto& q = queued[k];
          auto got = batch->got(k);
          if (got.error != 0 || ((!q.st || q.st->st_size == 0) && got.bytes.size() == platform::ReadBatch::kBytes)) {
            alone(q.index, q.at, q.name);
            continue;
          }
          LineTally tally;
          std::uint64_t lines = tally.add(got.bytes) ? tally.lines() : 0;
          counts[q.index] = q.st ? counted(lines, &*q.st) : Counted{lines, keeps ? kOwed : 0};
        }
        batch->clear();
        queued.clear();
      };
      std::size_t mine = 0;
      for (std::size_t first; (first = next.fetch_add(kRun)) < total;) {
        std::size_t end = std::min(total, first + kRun);
        for (std::size_t t = first; t < end; ++t, ++mine) {
          const std::size_t i = todo.empty() ? t : todo[t];
          std::string_view path = paths[i];
          auto slash = path.rfind('/');
          std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
          if (!parent.empty() && (!held || parent != folder)) {
            flush();
            folder = parent;
            held.reset(paths::open_beneath(dir.get(), folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
          }
          // A file at the top, or one whose folder could not be opened, is looked up from the top
          // (and then neither by a kept count nor in a batch, whose look-ups would follow links in
          // its folders).
          bool in_held = !parent.empty() && held;
          int at = in_held ? held.get() : dir.get();
          std::string_view name = in_held ? path.substr(slash + 1) : path;
          const bool by_name = in_held || parent.empty();
          const bool kept = !previous.counts.empty() && previous.counts[i].print != 0;
          if (batch && by_name && !kept) {
            batch->add(at, name, platform::ReadBatch::kBytes);
            queued.push_back({i, at, name, std::nullopt});
            if (batch->size() == platform::ReadBatch::kFiles) flush();
            continue;
          }
          struct stat st {};
          // `name` ends where a NUL byte of `list` follows it.
          bool looked = by_name && kept && ::fstatat(at, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          bool regular = looked && S_ISREG(st.st_mode);
          if (regular) {
            const Counted& before_now = previous.counts[i];
            if (before_now.print == kOwed ? settled(st, previous.settled_before) : fingerprint(st) == before_now.print) {
              counts[i] = counted(before_now.lines, &st);
              continue;
            }
          }
          if (batch && regular && static_cast<std::uint64_t>(st.st_size) <= platform::ReadBatch::kBytes) {
            auto size = static_cast<std::size_t>(st.st_size);
            batch->add(at, name, size == 0 ? platform::ReadBatch::kBytes : size);
            queued.push_back({i, at, name, st});
            if (batch->size() == platform::ReadBatch::kFiles) flush();
            continue;
          }
          alone(i, at, name);
        }
      }
      flush();
      if (mine == 0) return;
      std::lock_guard lock(mutex);
      done += mine;
      // Whoever waits checks what it waits for (`counts`: every file claimed; `stop`: those
      // claimed before it).
      finished.notify_all();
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

  // Whether a thread has begun the command, and whether its answer is there.
  bool begun() const { return work_->claimed.load(); }
  bool answered() const {
    std::lock_guard lock(work_->mutex);
    return work_->result.has_value();
  }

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
        out.emplace(server::fail(server::ApiError::failure(e)));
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
// the report itself has the last word), as a `PathList`: each path followed by a NUL byte (which
// no path holds).
std::string untracked_paths(std::string_view bytes, std::string_view prefix) {
  std::string list;
  platform::LargeText room(list);
  room.reserve(bytes.size());
  const bool valid = text::valid_utf8(bytes);
  std::string mended;
  Records records(bytes);
  while (auto next = records.next()) {
    std::string_view record = *next;
    if (!record.starts_with("? ")) continue;
    if (!valid) record = mended = text::lossy_utf8(record);
    if (auto path = inside(record.substr(2), prefix)) {
      list += *path;
      list += '\0';
    }
  }
  return list;
}

// The untracked files that recent reports listed, by folder, with their counts. The next report
// of a folder starts counting their lines before git has listed anything, on the cores git leaves
// idle, since a folder's untracked files mostly stay the same from one report to the next; a
// kept count spares reading a file that has not changed since (see `LineCount`), and the counts
// are used only when git's list turns out the same, path for path. Short lists are not kept
// (they count fast), nor long ones (memory: at most kFolders lists of kMostBytes each, counts
// included).
struct KeptUntracked {
  std::string list;
  CountsOf counts;  // one for each path of `list`
};

class RecentUntracked {
 public:
  static constexpr std::size_t kFolders = 4;
  static constexpr std::size_t kLeastFiles = 4 * kFilesPerHelper;
  static constexpr std::size_t kMostBytes = 8 << 20;

  // The list kept for `root`, taken out (a report made meanwhile finds none).
  std::optional<KeptUntracked> take(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != root) continue;
      auto kept = std::move(it->second);
      kept_.erase(it);
      return kept;
    }
    return std::nullopt;
  }

  void keep(const std::filesystem::path& root, KeptUntracked kept) {
    std::size_t files = kept.counts.counts.size();
    if (files < kLeastFiles || kept.list.size() + files * sizeof(Counted) > kMostBytes) return;
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& entry) { return entry.first == root; });
    if (kept_.size() == kFolders) kept_.erase(kept_.begin());
    kept_.emplace_back(root, std::move(kept));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, KeptUntracked>> kept_;  // oldest first
};

RecentUntracked& recent_untracked() {
  static RecentUntracked recent;
  return recent;
}

// A repository whose index is at most this large tracks a few hundred files at most.
constexpr off_t kSmallIndex = 64 * 1024;

// The files below `root` in git's order (by path, byte for byte), as a `PathList`: a guess, made
// while git lists, at the untracked files of the first report of a folder. Every file and link is
// listed (no link is followed); `.git` and the folders of other repositories are left out, as
// git leaves them out, and ignored files are not told apart. At most `kMostBytes` of paths, from
// the first. Empty where `root` is not the top of a repository whose index is small (where git
// tracks much, the guess would read tracked files for nothing while git needs the cores), and
// when `go_on` turns false before the walk is done (it is asked before each folder below the
// top): the guess would come too late to be of use.
template <class GoOn>
std::string walked_files(const std::filesystem::path& root, GoOn go_on) {
  server::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!top || ::fstatat(top.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (::fstatat(top.get(), ".git/index", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > kSmallIndex) return {};
  std::string list;
  platform::LargeText room(list);
  // Lists the folder `fd` (taken) at `prefix` ("" or "a/b/"), depth first. The top folder is
  // read before `go_on` is first asked: by then the command it waits on has had time to begin.
  bool stopped = false;
  auto walk = [&](auto& self, server::UniqueFd fd, const std::string& prefix, int depth) -> void {
    if (stopped || (depth > 0 && (stopped = !go_on()))) return;
    if (list.size() >= RecentUntracked::kMostBytes || depth > 64) return;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return;
    fd.release();
    // The names of the folder's files and links, and of its folders with a slash after them:
    // sorted so, they are in git's order.
    std::vector<std::string> entries;
    bool repository = false;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        repository = true;
        continue;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat found {};
        if (::fstatat(::dirfd(dir), e->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(found.st_mode) ? DT_DIR : S_ISREG(found.st_mode) ? DT_REG : S_ISLNK(found.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) entries.push_back(std::string(name) + '/');
      else if (type == DT_REG || type == DT_LNK) entries.emplace_back(name);
      // A folder of more names than the list may hold is not read to its end.
      if (entries.size() > RecentUntracked::kMostBytes / 8) {
        stopped = true;
        break;
      }
    }
    if (stopped) {
      ::closedir(dir);
      return;
    }
    const int at = ::dirfd(dir);
    // Another repository's folder is one entry of git's list, not its files.
    if (repository && depth > 0) {
      ::closedir(dir);
      return;
    }
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries) {
      if (list.size() >= RecentUntracked::kMostBytes) break;
      if (!entry.ends_with('/')) {
        if (list.size() + prefix.size() + entry.size() + 1 > list.capacity())
          room.reserve(std::max(2 * list.capacity(), std::size_t{1} << 20));
        list += prefix;
        list += entry;
        list += '\0';
        continue;
      }
      // The folder's files come here in the order; it is listed at once.
      std::string folder = prefix + entry;
      entry.pop_back();
      server::UniqueFd sub(::openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) self(self, std::move(sub), folder, depth + 1);
    }
    ::closedir(dir);
  };
  walk(walk, std::move(top), "", 0);
  if (stopped) return {};
  return list;
}

}  // namespace

namespace {

// The line counts of the report's untracked entries, in their order: those of the early scan
// when it found the same paths (`early` can then be released), else none (a renamed file's old
// path written like an untracked record could mislead the scan).
std::optional<CountsOf> early_counts(const Report& report, LineCount& early) {
  const std::vector<std::string_view>& scanned = early.paths();
  std::size_t seen = 0;
  bool same = true;
  each_untracked(report, [&](std::string_view path) {
    same = same && seen < scanned.size() && scanned[seen] == path;
    ++seen;
  });
  if (!same || seen != scanned.size()) return std::nullopt;
  return early.counts();
}

// The line counts of the report's untracked entries, counted from the report's own paths.
CountsOf report_counts(const std::filesystem::path& root, const Report& report) {
  std::string listed;
  each_untracked(report, [&](std::string_view path) {
    listed += path;
    listed += '\0';
  });
  return LineCount(root, std::move(listed), 0).counts();
}

server::Result<Report> make_report(const std::filesystem::path& root) {
  // Git's listing goes first: the report waits for it, and everything else runs beside it.
  Ahead listing(root, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  // The files the last report listed are counted while git lists them again, on the cores git
  // leaves free. Without such a list (a first report) the files found in the folder are, in a
  // repository that tracks little; once git has answered, only the files it lists are counted.
  std::optional<LineCount> guess;
  bool walked = false;
  if (auto recent = recent_untracked().take(root)) {
    guess.emplace(root, std::move(recent->list), 1, std::move(recent->counts));
  } else if (auto files = walked_files(root, [&] { return listing.begun() && !listing.answered(); });
             !files.empty()) {
    guess.emplace(root, std::move(files), 1);
    walked = true;
  }
  // The folder's place in its repository, the diffs and the last commit do not depend on the
  // status: they run meanwhile (outside a repository each fails at once). Each only reads the
  // repository, as the status does.
  Ahead place(root, {"rev-parse", "--show-prefix"});
  Ahead work_diff(root, {"diff", "--numstat", "-z"});
  Ahead index_diff(root, {"diff", "--cached", "--numstat", "-z"});
  Ahead last_commit(root, {"log", "-1", "--format=%h%x00%s%x00%cI"});
  auto st = listing.get();
  auto shown = shown_prefix(place.get());
  if (!shown) return server::fail(std::move(shown.error()));
  if (!st) return server::fail(std::move(st.error()));
  if (!st->status.success()) return not_a_repository();
  const std::string prefix = shown->value_or("");
  // Otherwise the untracked files are counted while the report is read and the diffs run.
  std::string listed = untracked_paths(st->out, prefix);
  std::optional<LineCount> fresh;
  if (guess && guess->list() != listed) {
    // Most of the files git lists again keep the counts just made for them.
    CountsOf known_counts;
    std::span<const std::string_view> known = guess->paths();
    if (walked) {
      auto [counted, counts] = guess->stop();
      known = known.first(counted);
      known_counts = std::move(counts);
    } else {
      known_counts = guess->counts();
    }
    fresh.emplace(root, std::move(listed), 0, CountsOf{}, known, known_counts);
    guess.reset();
  } else if (!guess) {
    fresh.emplace(root, std::move(listed), 0);
  }
  LineCount& untracked = fresh ? *fresh : *guess;
  Report report = parse_report(std::move(st->out));
  if (!prefix.empty()) confine(report, prefix);

  auto work = work_diff.get();
  if (!work) return server::fail(std::move(work.error()));
  LineCounts work_counts = confine(numstat(work->out), prefix);
  auto index = index_diff.get();
  if (!index) return server::fail(std::move(index.error()));
  LineCounts index_counts = confine(numstat(index->out), prefix);

  CountsOf untracked_lines;
  std::optional<std::string> kept_list;
  if (auto counted = early_counts(report, untracked)) {
    untracked_lines = std::move(*counted);
    kept_list = untracked.release();
  } else {
    untracked_lines = report_counts(root, report);
  }
  std::size_t next_untracked = 0;
  for (auto& entry : report.files) {
    if (entry.status == '?') {
      entry.added = untracked_lines.counts[next_untracked++].lines;
      entry.removed = 0;
      continue;
    }
    const LineCounts& counts = entry.staged ? index_counts : work_counts;
    auto found = counts.find(entry.path);
    entry.added = found == counts.end() ? 0 : found->second.first;
    entry.removed = found == counts.end() ? 0 : found->second.second;
  }
  report.untracked_added.reserve(report.untracked.size());
  for (std::size_t i = 0; i < report.untracked.size(); ++i)
    report.untracked_added.push_back(untracked_lines.counts[next_untracked++].lines);
  if (kept_list) recent_untracked().keep(root, {std::move(*kept_list), std::move(untracked_lines)});

  auto log = last_commit.get();
  if (log && log->status.success()) {
    std::string logged = text::lossy_utf8(log->out);
    std::string_view line = text::trim_end(logged);
    auto first = line.find('\0');
    auto second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second != std::string_view::npos) {
      report.last_commit = Commit{std::string(line.substr(second + 1)), std::string(line.substr(0, first)),
                                  std::string(line.substr(first + 1, second - first - 1))};
    }
  }
  return report;
}

}  // namespace

server::Result<Json> status(const std::filesystem::path& root) {
  auto report = make_report(root);
  if (!report) return server::fail(std::move(report.error()));
  return to_json(std::move(*report));
}

server::Result<std::string> status_text(const std::filesystem::path& root) {
  auto report = make_report(root);
  if (!report) return server::fail(std::move(report.error()));
  return to_text(*report);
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
