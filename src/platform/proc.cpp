/*
 * Answers questions about processes by reading /proc afresh on each call, with no cache. Most
 * lookups list the numbered folders, read a small file in each and filter on the parsed fields;
 * children are first sought in the per-task files, with the stat scan as the fallback. Processes
 * come and go during a pass, so an entry that cannot be read is skipped rather than reported, and
 * a result is a snapshot that may already be out of date.
 */
#include "platform/proc.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/number.hpp"

namespace platform::proc {

namespace {

// The whole content of a small file of /proc; nothing when it cannot be opened or read.
std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  // Files in /proc report no useful size, so the content is read in chunks until a read gives 0.
  // An error part way discards what was read, so callers do not see a cut-off record.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return content;
  }
}

// The fields of a kernel record: runs of bytes between ASCII spaces and line feeds (the kernel
// writes nothing else between them).
std::vector<std::string_view> fields_of(std::string_view line) {
  // The views point into `line`, whose text must outlive them. Runs of separators give no empty
  // fields: "12  34 " yields "12" and "34".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = line.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = line.size();
    if (end > i) out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of a /proc folder whose names are process or task ids, in the listing's order.
std::vector<pid_t> numbered_entries(const std::string& folder) {
  std::vector<pid_t> ids;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return ids;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // Leaves out ".", ".." and named entries such as "self"; the digits may still overflow pid_t,
    // which `decimal` rejects below.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto id = decimal<pid_t>(name); id && *id > 0) ids.push_back(*id);
  }
  return ids;
}

std::optional<Stat> stat_of(pid_t pid) {
  auto line = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  return parse_stat(*line);
}

// The processes whose stat line passes `keep`, in the listing's order.
template <class Keep>
std::vector<pid_t> listed(Keep keep) {
  std::vector<pid_t> found;
  for (pid_t pid : numbered_entries("/proc")) {
    auto stat = stat_of(pid);
    if (stat && keep(*stat)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view line) {
  // For "42 (a) b) S 1 42 42 0" the last ")" leaves "S 1 42 42 0", which gives parent 1, group 42
  // and session 42.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // state, parent, group, session
  auto fields = fields_of(line.substr(close + 1));
  if (fields.size() < 4) return std::nullopt;
  auto parent = decimal<pid_t>(fields[1]);
  auto group = decimal<pid_t>(fields[2]);
  auto session = decimal<pid_t>(fields[3]);
  if (!parent || !group || !session) return std::nullopt;
  return Stat{*parent, *group, *session};
}

std::vector<pid_t> children(pid_t pid) {
  if (pid <= 0) return {};
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> found;
  bool read_any = false;
  for (pid_t task : numbered_entries(tasks)) {
    // Each task's file lists only the children that belong to that thread, so all tasks have to be
    // read.
    auto content = read_small(tasks + "/" + std::to_string(task) + "/children");
    if (!content) continue;
    read_any = true;
    for (auto word : fields_of(*content)) {
      auto child = decimal<pid_t>(word);
      // A child can pass to another thread of the same parent when its own thread ends, so two
      // files read at different moments may both name it.
      if (child && *child > 0 && std::find(found.begin(), found.end(), *child) == found.end())
        found.push_back(*child);
    }
  }
  // Files that were read but are empty mean no children; only when none was readable is the whole
  // process table scanned.
  if (!read_any) return children_by_stat(pid);
  return found;
}

std::vector<pid_t> children_by_stat(pid_t pid) {
  if (pid <= 0) return {};
  return listed([pid](const Stat& s) { return s.parent == pid; });
}

std::vector<pid_t> session_members(pid_t sid) {
  // Kernel threads report session 0, so a `sid` of 0 would otherwise match them.
  if (sid <= 0) return {};
  return listed([sid](const Stat& s) { return s.session == sid; });
}

std::vector<pid_t> marked(const Marks& marks) {
  std::vector<pid_t> found;
  if (marks.empty()) return found;
  const pid_t self = ::getpid();
  // The "=" makes the whole name match: "MARK=" does not accept "MARKER=1".
  const std::string prefix = marks.variable + "=";
  const bool by_env = !marks.variable.empty() && !marks.values.empty();
  for (pid_t pid : numbered_entries("/proc")) {
    if (pid == self) continue;
    const std::string folder = "/proc/" + std::to_string(pid);
    // The session test comes first since it needs only the short stat line; a match skips the
    // environment, so a process is added once.
    if (!marks.sessions.empty()) {
      auto stat = stat_of(pid);
      if (!stat) continue;
      if (marks.sessions.contains(stat->session)) {
        found.push_back(pid);
        continue;
      }
    }
    if (!by_env) continue;
    auto environ = read_small(folder + "/environ");
    if (!environ) continue;
    std::string_view rest = *environ;
    while (!rest.empty()) {
      // Entries end in a NUL: "A=1\0B=2\0" gives "A=1" and leaves "B=2\0". A last entry without
      // one is taken whole.
      std::size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!entry.starts_with(prefix)) continue;
      // The first definition is the one a lookup of the variable finds.
      if (marks.values.contains(std::string(entry.substr(prefix.size())))) found.push_back(pid);
      break;
    }
  }
  return found;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is larger than cpu_set_t; the machine's count is then used.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform::proc
