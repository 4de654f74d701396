// The one start routine of every child of the server. Whatever the caller asks, the child gets
// the same clean start: its standard streams as asked, no other descriptor of the server (with
// close-on-exec or not), an empty signal mask and the default handling of every signal (the
// server ignores SIGPIPE; its children must not).
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Null, Inherit, Fd, Open };
  Kind kind = Kind::Null;
  int fd = -1;       // with `Kind::Fd`: a descriptor duplicated onto the stream
  std::string path;  // with `Kind::Open`: a file the child opens for reading and writing

  static Stream null() { return {}; }
  static Stream inherit() { return {Kind::Inherit, -1, {}}; }
  // `fd` is a descriptor of the server above 2, its own stream's number, or the number of a
  // stream bound before this one (streams are bound in the order 0, 1, 2).
  static Stream from(int fd) { return {Kind::Fd, fd, {}}; }
  // Opened in the child after it became a session leader: a terminal opened so becomes the
  // child's controlling terminal.
  static Stream open(std::string path) { return {Kind::Open, -1, std::move(path)}; }
};

// The process group or session the child starts in.
enum class Leader {
  None,     // the server's own group and session
  Group,    // leads a new process group (group id = its process id)
  Session,  // leads a new session, and so also a new process group of its own
};

struct Spawn {
  std::string path;               // the program file; never looked up on a PATH
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included
  // NAME=VALUE entries; none: the server's own environment.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path dir;  // the working folder; empty keeps the server's own
  Stream in, out, err;        // all on the null device unless set
  Leader leader = Leader::None;
};

// Starts the child and returns its process id; the caller reaps it. A program or working folder
// that cannot be used fails here with its error (the exec and the change of folder are reported
// by the start itself, not by a child that exits at once). Text holding a NUL fails with EINVAL.
std::expected<pid_t, std::error_code> spawn(const Spawn& spawn);

}  // namespace platform
