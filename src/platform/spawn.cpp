#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <string_view>

extern char** environ;

namespace platform {

namespace {

std::unexpected<std::error_code> error(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool any_nul(const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (has_nul(s)) return true;
  return false;
}

// The file actions of one standard stream.
int bind(posix_spawn_file_actions_t* actions, const Stream& stream, int number) {
  switch (stream.kind) {
    case Stream::Kind::Inherit:
      return 0;
    case Stream::Kind::Fd:
      // A descriptor that already is the stream is inherited as it is.
      if (stream.fd == number) return 0;
      return ::posix_spawn_file_actions_adddup2(actions, stream.fd, number);
    case Stream::Kind::Open:
      return ::posix_spawn_file_actions_addopen(actions, number, stream.path.c_str(), O_RDWR, 0);
    case Stream::Kind::Null:
      break;
  }
  return ::posix_spawn_file_actions_addopen(actions, number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
}

// Owns the two attribute objects of one start.
struct Attributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int init_failure = 0;
  Attributes() {
    init_failure = ::posix_spawn_file_actions_init(&actions);
    if (init_failure) return;
    init_failure = ::posix_spawnattr_init(&attr);
    if (init_failure) ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Attributes() {
    if (init_failure) return;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

std::expected<pid_t, std::error_code> spawn(const Spawn& s) {
  if (s.argv.empty() || s.path.empty()) return error(EINVAL);
  if (has_nul(s.path) || has_nul(s.dir.native()) || any_nul(s.argv) || (s.env && any_nul(*s.env)))
    return error(EINVAL);
  for (const Stream* stream : {&s.in, &s.out, &s.err})
    if (stream->kind == Stream::Kind::Open && (stream->path.empty() || has_nul(stream->path))) return error(EINVAL);
  for (const Stream* stream : {&s.in, &s.out, &s.err})
    if (stream->kind == Stream::Kind::Fd && stream->fd < 0) return error(EBADF);

  Attributes a;
  if (a.init_failure) return error(a.init_failure);
  // The three streams in order: a descriptor duplicated onto stream 1 or 2 is one above 2, which
  // no earlier action replaced, or a stream bound before it. The file actions run after the
  // new session was made, so a terminal opened here becomes the controlling terminal.
  int rc = bind(&a.actions, s.in, 0);
  if (rc == 0) rc = bind(&a.actions, s.out, 1);
  if (rc == 0) rc = bind(&a.actions, s.err, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  if (rc == 0 && !s.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&a.actions, s.dir.c_str());
  if (rc) return error(rc);

  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader already leads its own group, and setpgid fails on it: never both.
  if (s.leader == Leader::Session) flags |= POSIX_SPAWN_SETSID;
  if (s.leader == Leader::Group) flags |= POSIX_SPAWN_SETPGROUP;
  rc = ::posix_spawnattr_setsigmask(&a.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&a.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&a.attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&a.attr, flags);
  if (rc) return error(rc);

  std::vector<char*> argv;
  argv.reserve(s.argv.size() + 1);
  for (const auto& arg : s.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (s.env) {
    envp.reserve(s.env->size() + 1);
    for (const auto& entry : *s.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, s.path.c_str(), &a.actions, &a.attr, argv.data(), s.env ? envp.data() : environ);
  if (rc) return error(rc);
  return pid;
}

}  // namespace platform
