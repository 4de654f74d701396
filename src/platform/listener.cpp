#include "platform/listener.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/number.hpp"
#include "platform/peer.hpp"

namespace platform {

namespace {

// The task flags of the kernel's stat line that tell what is left of an ended program.
constexpr unsigned long kExiting = 0x4;       // the task is ending (PF_EXITING)
constexpr unsigned long kForkNoExec = 0x40;  // forked and not yet started a program (PF_FORKNOEXEC)

// The listening sockets that take 127.0.0.1:`port`, by their socket inodes, and the user ids
// that own them; `readable` is false when neither table can be read.
struct Listeners {
  bool readable = false;
  std::set<std::uint64_t> inodes;
  std::set<std::uint32_t> uids;
  bool unnamed = false;  // one of them has no socket file to look for
};

Listeners listeners_of(std::uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  // 127.0.0.1 and every IPv4 address; every IPv6 address, and both IPv4 ones mapped into IPv6.
  const std::array<std::string, 5> taken{"0100007F", "00000000", "00000000000000000000000000000000",
                                         "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000"};
  Listeners found;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    if (!table) continue;
    found.readable = true;
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      auto row = table_row(line);
      if (!row || row->state != "0A" || !row->local.ends_with(suffix)) continue;
      std::string_view address(row->local.data(), row->local.size() - 5);
      bool takes = false;
      for (const auto& a : taken) takes = takes || address == a;
      if (!takes) continue;
      if (row->inode == 0) found.unnamed = true;
      else found.inodes.insert(row->inode);
      found.uids.insert(row->uid);
    }
  }
  return found;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool numbered(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The state letter and the task flags of a /proc stat file, read after the command name (which
// may hold anything, ")" included); none when the task is gone or the line does not read so.
struct Task {
  char state = 0;
  unsigned long flags = 0;
};
std::optional<Task> task_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // state, parent, group, session, terminal, foreground group, flags
  std::istringstream fields(line.substr(close + 1));
  std::string state, parent, group, session, terminal, foreground, flags;
  if (!(fields >> state >> parent >> group >> session >> terminal >> foreground >> flags)) return std::nullopt;
  auto value = decimal<unsigned long>(flags);
  if (state.size() != 1 || !value) return std::nullopt;
  return Task{state[0], *value};
}

// Whether any user id of the process (real, effective, saved, file system) is one of `uids`;
// false when its status cannot be read (it ended).
bool runs_as(const std::string& proc, const std::set<std::uint32_t>& uids) {
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    std::string id;
    while (ids >> id)
      if (auto uid = decimal<std::uint32_t>(id); uid && uids.contains(*uid)) return true;
    return false;
  }
  return false;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// What one descriptor table tells of the listening sockets.
enum class Seen { nothing, remains, running };

// Looks through the descriptor table `fd_dir` of a task with the flags `task` for one of the
// listening sockets. A task that holds one is what is left of an ended program when it is
// ending, or when it has not started a program since it was forked from this very program.
Seen look_through(const std::string& fd_dir, const Task& task, const std::string& proc, const Listeners& listeners,
                  const std::optional<FileId>& own_program) {
  Dir dir(::opendir(fd_dir.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ESRCH) return Seen::nothing;  // the task ended
    return runs_as(proc, listeners.uids) ? Seen::running : Seen::nothing;
  }
  bool holds = false;
  std::string link(64, '\0');
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!numbered(entry->d_name)) continue;
    ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
    if (n <= 0) continue;
    std::string_view target(link.data(), static_cast<std::size_t>(n));
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    auto inode = decimal<std::uint64_t>(target.substr(8, target.size() - 9));
    if (inode && listeners.inodes.contains(*inode)) {
      holds = true;
      break;
    }
  }
  if (!holds) return Seen::nothing;
  if (task.flags & kExiting) return Seen::remains;
  if ((task.flags & kForkNoExec) && own_program && file_id(proc + "/exe") == own_program) return Seen::remains;
  return Seen::running;
}

}  // namespace

PortHolder loopback_port_holder(std::uint16_t port) {
  const Listeners listeners = listeners_of(port);
  if (!listeners.readable || listeners.unnamed) return PortHolder::running;
  if (listeners.inodes.empty()) return PortHolder::none;
  const auto own_program = file_id("/proc/self/exe");
  Dir processes(::opendir("/proc"));
  if (!processes) return PortHolder::running;
  while (const dirent* entry = ::readdir(processes.get())) {
    if (!numbered(entry->d_name)) continue;
    const std::string proc = std::string("/proc/") + entry->d_name;
    auto leader = task_of(proc + "/stat");
    if (!leader) continue;  // ended meanwhile
    Seen seen = Seen::nothing;
    if (leader->state != 'Z') {
      seen = look_through(proc + "/fd", *leader, proc, listeners, own_program);
    } else {
      // A leader that has ended has no descriptors; those of its process live on with the
      // threads it left.
      Dir tasks(::opendir((proc + "/task").c_str()));
      while (tasks && seen == Seen::nothing) {
        const dirent* t = ::readdir(tasks.get());
        if (!t) break;
        if (!numbered(t->d_name) || std::string_view(t->d_name) == entry->d_name) continue;
        const std::string path = proc + "/task/" + t->d_name;
        if (auto task = task_of(path + "/stat")) seen = look_through(path + "/fd", *task, proc, listeners, own_program);
      }
    }
    if (seen == Seen::running) return PortHolder::running;
  }
  return PortHolder::remains;
}

}  // namespace platform
