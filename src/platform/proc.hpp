// The process table, read from /proc: the children of a process and the members of a session.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform::proc {

// The fields of one /proc/<pid>/stat line that the server needs.
struct Stat {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool operator==(const Stat&) const = default;
};

// Reads the fields of a stat line. The command name between the parentheses may hold anything,
// ")" and white space included, so the fields are read after the last ")". Nothing when the
// line does not have them.
std::optional<Stat> parse_stat(std::string_view line);

// The children of `pid`: the union of the "children" files of all its tasks, each child once, in
// the order the files give them. When no such file can be read (a kernel without them, a
// process gone), the answer of `children_by_stat`.
std::vector<pid_t> children(pid_t pid);

// The children of `pid` found by the parent field of every /proc/<pid>/stat, in the order of the
// listing. Slower than `children`; processes that end meanwhile are passed over.
std::vector<pid_t> children_by_stat(pid_t pid);

// The number of CPUs this process may run on: the count of its affinity mask (set by `taskset`
// or a container's cpuset), at least 1. The machine's count when the mask cannot be read.
unsigned usable_cpus();

// The processes of the session `sid`, its leader included, in the order of the listing.
std::vector<pid_t> session_members(pid_t sid);

// What `marked` looks for: membership of a session, or an environment variable with a value.
struct Marks {
  std::unordered_set<pid_t> sessions;
  std::string variable;                    // a variable name without "="; empty: none
  std::unordered_set<std::string> values;  // the values of `variable` that mark a process
  bool empty() const { return sessions.empty() && (variable.empty() || values.empty()); }
};

// One pass over the process table: the processes, this one excepted, that belong to one of
// `marks.sessions`, or whose environment sets `marks.variable` to one of `marks.values`. The
// environment is the one the process was started with (/proc/<pid>/environ): children inherit
// it across sessions, groups and re-parenting, and only a process that clears it on purpose
// leaves it. Processes that cannot be read (another user's, ended meanwhile, zombies) are passed
// over. In the order of the listing.
std::vector<pid_t> marked(const Marks& marks);

}  // namespace platform::proc
