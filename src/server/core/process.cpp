#include "server/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/memory.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace process {


namespace {

// The pidfd kind of waitid, missing from older C library headers.
constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{0, info.si_status};
}

// Reaps the child behind `pidfd` when it has ended. No value: still running.
std::expected<std::optional<ExitStatus>, std::error_code> reap_pidfd(int pidfd, bool block, bool keep = false) {
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG) | (keep ? WNOWAIT : 0);
    if (::waitid(kPidfdId, static_cast<id_t>(pidfd), &info, flags) == 0) {
      if (info.si_pid == 0) return std::optional<ExitStatus>();
      return std::optional<ExitStatus>(from_siginfo(info));
    }
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor above the standard streams, so that binding the child's streams never
// overwrites another of its pipes.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

std::expected<std::pair<server::UniqueFd, server::UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  server::UniqueFd r(above_stdio(fds[0]));
  server::UniqueFd w(above_stdio(fds[1]));
  if (!r || !w) return std::unexpected(errno ? errno : EMFILE);
  return std::pair(std::move(r), std::move(w));
}

std::string env_value(const std::vector<std::string>& env, std::string_view name, bool& found) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = true;
      return e.substr(name.size() + 1);
    }
  }
  found = false;
  return {};
}

bool executable_file(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// Finds the program on the PATH that the child sees, as an exec of a program name would.
std::expected<std::string, int> find_program(const Command& command, const std::vector<std::string>& env) {
  const std::string& name = command.program;
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  bool found = false;
  std::string path = env_value(env, "PATH", found);
  if (!found) path = "/bin:/usr/bin";
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::string checked = candidate;
    // A relative entry is taken from the child's working folder, where the exec happens.
    if (candidate.front() != '/' && !command.dir.empty()) checked = (command.dir / candidate).string();
    if (executable_file(checked, err)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(err);
}

struct Started {
  pid_t pid = -1;
  server::UniqueFd pidfd, out, err;
};

// Starts the child. On failure, the errno value.
std::expected<Started, int> start(const Command& command) {
  if (has_nul(command.program) || has_nul(command.dir.native())) return std::unexpected(EINVAL);
  for (const auto& a : command.args)
    if (has_nul(a)) return std::unexpected(EINVAL);
  for (const auto& [k, v] : command.env)
    if (k.empty() || has_nul(k) || k.find('=') != std::string::npos || (v && has_nul(*v)))
      return std::unexpected(EINVAL);

  std::vector<std::string> env = child_environment(command);
  auto program = find_program(command, env);
  if (!program) return std::unexpected(program.error());

  std::optional<std::pair<server::UniqueFd, server::UniqueFd>> out, err;
  bool pipes = command.terminal.empty();
  if (pipes && command.out == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (pipes && command.err == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }

  // The input waits, whole, in an anonymous file that the child reads from its start.
  server::UniqueFd input;
  if (!command.input.empty()) {
    input.reset(::memfd_create("input", MFD_CLOEXEC));
    if (!input) return std::unexpected(errno);
    if (int err = platform::write_all(input.get(), command.input)) return std::unexpected(err);
    if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  }

  platform::Spawn spawn;
  spawn.path = std::move(*program);
  spawn.argv.reserve(command.args.size() + 1);
  spawn.argv.push_back(command.program);
  spawn.argv.insert(spawn.argv.end(), command.args.begin(), command.args.end());
  spawn.env = std::move(env);
  spawn.dir = command.dir;
  if (input) spawn.in = platform::Stream::from(input.get());
  if (out) spawn.out = platform::Stream::from(out->second.get());
  if (err) spawn.err = platform::Stream::from(err->second.get());
  if (!command.terminal.empty()) {
    spawn.in = platform::Stream::open(command.terminal);
    spawn.out = platform::Stream::from(0);
    spawn.err = platform::Stream::from(0);
    spawn.leader = platform::Leader::Session;
  } else if (command.new_session) {
    spawn.leader = platform::Leader::Session;
  } else if (command.new_group) {
    spawn.leader = platform::Leader::Group;
  }
  auto spawned = platform::spawn(spawn);
  if (!spawned) return std::unexpected(spawned.error().value());
  pid_t pid = *spawned;

  Started started;
  started.pid = pid;
  if (out) started.out = std::move(out->first);
  if (err) started.err = std::move(err->first);
  // The write ends close here with `out` and `err`; the child holds its own copies.
  // The child is not reaped by anyone else, so its process id is still its own here.
  started.pidfd.reset(pidfd_open(pid));
  if (!started.pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e);
  }
  return started;
}

// Killed children whose reaping thread could not start, by process descriptor: each later
// `reap_in_background` reaps those that have ended.
std::mutex orphans_mutex;
std::vector<int> orphans;

// Reaps the child of `pidfd` and closes it, when it has ended (or cannot be waited for); false
// while it runs.
bool reaped(int pidfd) {
  auto done = reap_pidfd(pidfd, false);
  if (done && !*done) return false;
  ::close(pidfd);
  return true;
}

// Reaps a killed child on a thread of its own, for a handle dropped before its child ended. Never
// throws: it runs in destructors. Without a thread (the system refuses one) the child waits among
// the orphans for a later call.
void reap_in_background(int pidfd) {
  std::lock_guard lock(orphans_mutex);
  std::erase_if(orphans, reaped);
  if (reaped(pidfd)) return;
  try {
    std::thread([pidfd] {
      (void)reap_pidfd(pidfd, true);
      ::close(pidfd);
    }).detach();
  } catch (...) {
    orphans.push_back(pidfd);
  }
}

}  // namespace

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  if (!command.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    auto same = [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    };
    if (value) {
      auto it = std::find_if(env.begin(), env.end(), same);
      std::string entry = name + "=" + *value;
      if (it != env.end()) {
        *it = std::move(entry);
        env.erase(std::remove_if(it + 1, env.end(), same), env.end());
      } else {
        env.push_back(std::move(entry));
      }
    } else {
      env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    }
  }
  return env;
}

// ---- Child ----

Child::Child(pid_t pid, server::UniqueFd pidfd, server::UniqueFd out, server::UniqueFd err,
             const asio::any_io_executor& ex)
    : pid_(pid), pidfd_(ex, pidfd.release()) {
  if (out) out_.emplace(ex, out.release());
  if (err) err_.emplace(ex, err.release());
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(o.status_) {
  o.out_.reset();
  o.err_.reset();
}

Child::~Child() {
  if (pid_ <= 0 || status_ || !pidfd_.is_open()) return;
  int fd = pidfd_.release();
  pidfd_kill(fd);
  reap_in_background(fd);
}

std::optional<asio::posix::stream_descriptor> Child::take_stdout() { return std::exchange(out_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> Child::take_stderr() { return std::exchange(err_, std::nullopt); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (!pidfd_.is_open()) return std::nullopt;
  auto done = reap_pidfd(pidfd_.native_handle(), false);
  if (done && *done) {
    status_ = **done;
    boost::system::error_code ec;
    pidfd_.close(ec);
  }
  return status_;
}

std::expected<ExitStatus, std::error_code> Child::wait_blocking() {
  if (status_) return *status_;
  if (!pidfd_.is_open()) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto done = reap_pidfd(pidfd_.native_handle(), true, true);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  return **done;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::ended() {
  for (;;) {
    if (status_) co_return *status_;
    if (!pidfd_.is_open()) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto done = reap_pidfd(pidfd_.native_handle(), false, true);
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return **done;
    boost::system::error_code ec;
    co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec));
  }
}

std::expected<ExitStatus, std::error_code> Child::reap() {
  if (status_) return *status_;
  if (!pidfd_.is_open()) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto done = reap_pidfd(pidfd_.native_handle(), true);
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  status_ = **done;
  boost::system::error_code ec;
  pidfd_.close(ec);
  return *status_;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    if (status_) co_return *status_;
    if (!pidfd_.is_open()) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto done = reap_pidfd(pidfd_.native_handle(), false);
    if (!done) co_return std::unexpected(done.error());
    if (*done) {
      status_ = **done;
      boost::system::error_code ec;
      pidfd_.close(ec);
      co_return *status_;
    }
    boost::system::error_code ec;
    co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec));
  }
}

void Child::kill() {
  if (pid_ <= 0 || status_ || !pidfd_.is_open()) return;
  pidfd_kill(pidfd_.native_handle());
}

void Child::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::expected<Child, std::error_code> try_spawn(const Command& command, const asio::any_io_executor& ex) {
  auto started = start(command);
  if (!started) return std::unexpected(std::error_code(started.error(), std::generic_category()));
  try {
    return Child(started->pid, std::move(started->pidfd), std::move(started->out), std::move(started->err), ex);
  } catch (...) {
    // The descriptors could not be registered: the child must not be left running.
    if (started->pidfd) {
      pidfd_kill(started->pidfd.get());
      reap_in_background(started->pidfd.release());
    }
    try {
      throw;
    } catch (const boost::system::system_error& e) {
      return std::unexpected(std::error_code(e.code()));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());
    } catch (...) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
  }
}

server::Result<Child> spawn(const Command& command, const asio::any_io_executor& ex) {
  auto child = try_spawn(command, ex);
  if (!child) return server::fail(server::ApiError::from(child.error()));
  return std::move(*child);
}

// ---- capture ----

asio::awaitable<std::expected<std::string, std::error_code>> capture(asio::posix::stream_descriptor& stream,
                                                                     std::size_t cap, Overflow overflow) {
  std::string kept;
  std::array<char, 8192> scratch{};
  for (;;) {
    std::size_t want = scratch.size();
    if (overflow == Overflow::Stop) {
      if (kept.size() >= cap) co_return kept;
      want = std::min(want, cap - kept.size());
    }
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(scratch.data(), want),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      stream.close(ignored);
      co_return kept;
    }
    if (ec) co_return std::unexpected(std::error_code(ec));
    std::size_t room = cap - kept.size();
    kept.append(scratch.data(), std::min(room, n));
  }
}

// ---- the bounded runner ----

namespace {

// The shared record of one bounded run; every part of the run works on it from one strand.
struct Race {
  Race(const asio::any_io_executor& ex, Child c) : child(std::move(c)), wake(ex) {}
  Child child;
  std::optional<asio::posix::stream_descriptor> out_pipe, err_pipe;
  std::optional<std::expected<std::string, std::error_code>> out, err;
  std::optional<std::expected<ExitStatus, std::error_code>> status;
  asio::steady_timer wake;  // cancelled to wake the runner when anything changed
};

// Sends SIGKILL to the process group when dropped while armed.
struct GroupGuard {
  pid_t pid;
  bool armed = true;
  ~GroupGuard() {
    if (armed && pid > 0) ::kill(-pid, SIGKILL);
  }
};

// Reads one pipe of the race into its result, keeping `cap` bytes as `overflow` says, then wakes
// the runner. The pipe and the result are members of `race`, which the part keeps alive.
asio::awaitable<void> capture_part(std::shared_ptr<Race> race, asio::posix::stream_descriptor& pipe,
                                   std::optional<std::expected<std::string, std::error_code>>& result,
                                   std::size_t cap, Overflow overflow) {
  auto captured = co_await capture(pipe, cap, overflow);
  result = std::move(captured);
  race->wake.cancel();
}

asio::awaitable<void> wait_part(std::shared_ptr<Race> race) {
  race->status = co_await race->child.wait();
  race->wake.cancel();
}

bool pick_token_first() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

asio::awaitable<std::expected<Output, RunFailure>> run_bounded(Command command, std::chrono::nanoseconds limit,
                                                               runtime::Token token, std::size_t cap,
                                                               Overflow overflow) {
  using Kind = RunFailure::Kind;
  auto failed = [](Kind kind, std::error_code ec = {}) { return std::unexpected(RunFailure{kind, ec}); };
  auto ex = co_await asio::this_coro::executor;
  // A caller that gives up (asio cancellation) still gets its group killed and its child reaped.
  co_await asio::this_coro::throw_if_cancelled(false);

  command.new_group = true;  // a session, when asked, makes the child lead its group as well
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto spawned = try_spawn(command, ex);
  if (!spawned) co_return failed(Kind::Error, spawned.error());

  auto race = std::make_shared<Race>(ex, std::move(*spawned));
  GroupGuard guard{race->child.pid()};
  race->out_pipe = race->child.take_stdout();
  race->err_pipe = race->child.take_stderr();

  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  auto deadline = clock::time_point::max();
  if (limit < std::chrono::nanoseconds::zero()) {
    deadline = now;
  } else if (limit < clock::time_point::max() - now) {
    deadline = now + std::chrono::duration_cast<clock::duration>(limit);
  }

  asio::co_spawn(ex, capture_part(race, *race->out_pipe, race->out, cap, overflow), asio::detached);
  asio::co_spawn(ex, capture_part(race, *race->err_pipe, race->err, kStderrCap, overflow), asio::detached);
  asio::co_spawn(ex, wait_part(race), asio::detached);
  auto registration = token.on_cancel([race, ex] { asio::post(ex, [race] { race->wake.cancel(); }); });

  bool dropped = false;
  auto interrupted = [&] { return dropped || token.cancelled(); };
  // The work: finished when all three parts finished, failed as soon as one failed.
  auto work = [&]() -> std::optional<std::expected<Output, RunFailure>> {
    for (auto* part : {&race->out, &race->err})
      if (*part && !**part) return failed(Kind::Error, (**part).error());
    if (race->status && !*race->status) return failed(Kind::Error, race->status->error());
    if (race->out && race->err && race->status)
      return Output{**race->status, std::move(**race->out), std::move(**race->err)};
    return std::nullopt;
  };

  std::optional<std::expected<Output, RunFailure>> outcome;
  race->wake.expires_at(deadline);
  for (;;) {
    bool token_first = pick_token_first();
    if (token_first && interrupted()) {
      outcome = failed(Kind::Interrupted);
    } else if (auto done = work()) {
      outcome = std::move(done);
    } else if (clock::now() >= deadline) {
      outcome = failed(Kind::TimedOut);
    } else if (interrupted()) {
      outcome = failed(Kind::Interrupted);
    }
    if (outcome) break;
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) dropped = true;
  }
  registration.reset();

  // Every end kills the whole group, also after a normal exit, so no descendant outlives the run.
  // The child itself is killed through its own handle as well: one that moved to another group
  // would otherwise be waited for without end.
  guard.armed = false;
  race->child.kill_group();
  race->child.kill();
  boost::system::error_code ignored;
  if (race->out_pipe) race->out_pipe->close(ignored);
  if (race->err_pipe) race->err_pipe->close(ignored);

  // Wait for the child to be reaped; a failure of that wait is ignored.
  race->wake.expires_at(clock::time_point::max());
  while (!race->status) {
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::expected<Output, RunFailure>> try_output(Command command, std::chrono::nanoseconds limit,
                                                              runtime::Token token, std::size_t cap,
                                                              Overflow overflow) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = run_bounded(std::move(command), limit, std::move(token), cap, overflow);
  auto spawned = runtime::run_apart(strand, std::move(run));
  co_return co_await std::move(spawned);
}

asio::awaitable<server::Result<Output>> output(Command command, std::chrono::nanoseconds limit,
                                               runtime::Token token, std::size_t cap, Overflow overflow) {
  auto run = try_output(std::move(command), limit, std::move(token), cap, overflow);
  auto ran = co_await std::move(run);
  if (ran) co_return std::move(*ran);
  switch (ran.error().kind) {
    case RunFailure::Kind::TimedOut:
      co_return server::fail(server::ApiError{"Operation timed out", 504});
    case RunFailure::Kind::Interrupted:
      co_return server::fail(server::ApiError{"Operation interrupted", 503});
    case RunFailure::Kind::Error:
      break;
  }
  co_return server::fail(server::ApiError::from(ran.error().error));
}

// ---- the synchronous runner ----

server::Result<Output> output_blocking(const Command& command, std::size_t limit) {
  auto started = start(command);
  if (!started) return server::fail(server::ApiError::from_errno(started.error()));

  Output result;
  platform::LargeText room(result.out);
  int read_error = 0;
  // Reads of 64 KiB: a child that writes much (git's status of many files) is read in fewer calls.
  std::array<char, 65536> scratch{};
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<std::string*, 2> sinks{};
    std::array<server::UniqueFd*, 2> owners{};
    nfds_t n = 0;
    if (started->out) fds[n] = {started->out.get(), POLLIN, 0}, sinks[n] = &result.out, owners[n++] = &started->out;
    if (started->err) fds[n] = {started->err.get(), POLLIN, 0}, sinks[n] = &result.err, owners[n++] = &started->err;
    if (n == 0) break;
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (nfds_t i = 0; i < n && !read_error; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, scratch.data(), scratch.size());
      if (got > 0) {
        auto more = static_cast<std::size_t>(got);
        // The output's room doubles as it fills: large room comes in huge pages.
        if (sinks[i] == &result.out && result.out.size() + more > result.out.capacity())
          room.reserve(std::max(2 * result.out.capacity(), result.out.size() + more));
        sinks[i]->append(scratch.data(), more);
        if (sinks[i] == &result.out && result.out.size() > limit) {
          result.out.resize(limit);
          result.over = true;
        }
      } else if (got == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = errno;
      }
    }
    if (read_error || result.over) break;
  }
  // On a read failure the pipes close first, so the child cannot stay blocked on them; a child
  // whose output went past the limit is killed.
  started->out.reset();
  started->err.reset();
  if (result.over || read_error) pidfd_kill(started->pidfd.get());
  auto done = reap_pidfd(started->pidfd.get(), true);
  if (read_error) return server::fail(server::ApiError::from_errno(read_error));
  if (!done) return server::fail(server::ApiError::from(done.error()));
  result.status = **done;
  return result;
}

}  // namespace process
