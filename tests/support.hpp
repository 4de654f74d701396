// Test support: a real server started in-process on a free loopback port with a temporary
// database and home folder, a raw HTTP client, and temporary folders.
#pragma once
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hang.hpp"
#include "loopback.hpp"
#include "server/core/log.hpp"

namespace server {
class State;
}

namespace test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A temporary folder, removed with everything below it: a new folder named `prefix` and a random
// number under `base`, the system's temporary folder when `base` is empty.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvelane-test", const fs::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);
// Runs a command through /bin/sh in `cwd`; fails the test when it exits non-zero. Returns stdout.
std::string sh(const std::string& command, const fs::path& cwd = {});
// Sets an environment variable for the life of the value, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An exclusive lock on the folder of the installed agent programs (`CORVELANE_AGENTS_BIN`), held
// for the life of the value: the tests that run those programs, or look for their processes, run
// one at a time. Waits for the lock.
class AgentProgramsLock {
 public:
  explicit AgentProgramsLock(const fs::path& bin);
  ~AgentProgramsLock();
  AgentProgramsLock(const AgentProgramsLock&) = delete;
  AgentProgramsLock& operator=(const AgentProgramsLock&) = delete;

 private:
  int fd_ = -1;
};

// Polls `ready` every 10 ms until it holds; false when it still does not after `wait`. The one
// way a test waits for a condition.
bool until(const std::function<bool()>& ready, std::chrono::milliseconds wait = kHang);

// Whether the other end of the loopback connection `fd` has read every byte sent to it: its
// socket holds nothing unread.
bool peer_read_all(int fd);

// Reads the connected socket `fd` until `needle` has arrived, the connection ends or `wait` passes;
// what arrived.
std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds wait);

// Whether a server answers an HTTP request on the loopback `port` within `limit`. A listener that
// takes the connection and never answers (one left by a killed server) is no server.
bool server_answers(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(1));

// Waits until a server answers HTTP on the loopback `port` (see `server_answers`); false when none
// does after `wait`. A program started on the port is ready once it does.
bool wait_for_server(unsigned short port, std::chrono::milliseconds wait = kHang);
// The former name of `wait_for_server`, for the callers that still use it.
inline bool wait_for_port(unsigned short port, std::chrono::milliseconds wait = kHang) {
  return wait_for_server(port, wait);
}

// Runs `task` to its end on a fresh io_context with `threads` threads; rethrows what it threw.
void run_to_end(boost::asio::awaitable<void> task, int threads = 1);

namespace detail {
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}
}  // namespace detail

// Runs one coroutine to its end on a fresh io_context with `threads` threads and returns its value.
template <class T>
T run_co(boost::asio::awaitable<T> task, int threads = 1) {
  std::optional<T> result;
  run_to_end(detail::keep_result(std::move(task), result), threads);
  return std::move(*result);
}

// A process counts as gone once it has been reaped or is a zombie waiting for its reaper.
bool gone(pid_t pid);
// Signals take a moment to land: whether the process is gone within `wait`.
bool eventually_gone(pid_t pid, std::chrono::milliseconds wait = kHang);
// Whether the process is gone entirely (reaped, no zombie left) within `wait`.
bool eventually_reaped(pid_t pid, std::chrono::milliseconds wait = kHang);
// The positive process id written in `file`, waiting up to `wait` for it to appear; 0 when none.
pid_t read_pid(const fs::path& file, std::chrono::milliseconds wait = kHang);
// Starts `argv` (an absolute program path first) as the leader of a process group of its own.
pid_t spawn_group_leader(const std::vector<std::string>& argv);

// A git repository with a committer on branch main in `folder` (created when missing).
void init_repo(const fs::path& folder);

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json() const;
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// A raw HTTP/1.1 client: one connection per request, any Host and Origin.
class Client {
 public:
  explicit Client(unsigned short port) : port_(port) {}
  // `headers` are sent as given; a Host header is added unless one is given (use "" to omit).
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResponse get(const std::string& target) { return request("GET", target); }
  HttpResponse del(const std::string& target) { return request("DELETE", target); }
  HttpResponse post(const std::string& target, const Json& body) { return json("POST", target, body); }
  HttpResponse patch(const std::string& target, const Json& body) { return json("PATCH", target, body); }
  HttpResponse put(const std::string& target, const Json& body) { return json("PUT", target, body); }
  HttpResponse json(const std::string& method, const std::string& target, const Json& body);
  // Sends raw bytes and reads the answer.
  HttpResponse raw(const std::string& bytes);
  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  unsigned short port_;
};

// An open server-sent-event stream.
class EventStream {
 public:
  EventStream(unsigned short port, const std::string& target);
  ~EventStream();
  int status() const { return status_; }
  // A header of the answer (name in lower case); empty when absent.
  std::string header(const std::string& name) const;
  // The next "data:" event as JSON, or nothing when the stream ended or the wait ran out.
  std::optional<Json> next(std::chrono::milliseconds wait = kHang);
  // The next raw line of the event stream (comments included).
  std::optional<std::string> next_line(std::chrono::milliseconds wait);
  // Whether the server ended the stream within the wait.
  bool ended(std::chrono::milliseconds wait = kHang);
  // How many received bytes wait on the socket, not yet read.
  std::size_t unread() const;
  std::string body_after_headers() const { return buffer_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  bool chunked_ = false;
  bool closed_ = false;
  std::multimap<std::string, std::string> headers_;
  std::string raw_;     // bytes received, still chunk-encoded
  std::string buffer_;  // decoded body bytes not yet consumed
};

// A control group of its own in the kernel's pids hierarchy (cgroup v1's, or v2's), removed at the
// end: what runs in it has at most `max` threads and processes together. `made` is false where
// no group can be made (not root, no pids controller).
class ThreadLimit {
 public:
  explicit ThreadLimit(int max);
  // The group can go once every process in it has ended; the programs' own children may outlive
  // them for a moment.
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
  bool made() const { return !dir_.empty(); }
  // The runner that puts a program into the group as it starts.
  std::vector<std::string> runner() const;
  // Puts the process `pid` into the group; false when the kernel refuses.
  bool join(pid_t pid) const;
  // Sets the most threads and processes of the group; false when the kernel refuses.
  bool limit(int max) const;
  // The threads and processes in the group now.
  int current() const;

 private:
  std::filesystem::path dir_;
};

// Captures every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "LEVEL target: message"
  std::size_t count(const std::string& message) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  logging::Sink previous_;
};

// Outside test mode. A server runs outside test mode only on 127.0.0.1:8787, with a home that lies
// under no temporary folder. Tests of it name their suites "...Live": ctest runs those one at a
// time under the resource lock "port8787" (by hand: flock /tmp/port8787.lock ctest -R Live).
inline constexpr unsigned short kLivePort = 8787;

// A fresh home folder outside the temporary folder (under the build folder, or the user's cache
// folder when the build lies in the temporary folder), removed with everything below it.
TempDir live_home();

// The environment of a server outside test mode over the test's own: HOME is `home`, SHELL the stub
// login shell (tests/stubs/login-shell, which prints the inherited PATH unless its control folder
// says otherwise), and CORVELANE_FAKE_ENGINE, CORVELANE_TEST_PORT, XDG_DATA_HOME and XDG_CONFIG_HOME
// are unset. A value of none removes the variable.
std::map<std::string, std::optional<std::string>> live_env(const fs::path& home);

// The environment of a program in test mode over the test's own: HOME is `home`, the database
// "<home>/data/corvelane.db", the port `port`, SHELL bash, the fake engine on and XDG_DATA_HOME
// unset.
std::map<std::string, std::optional<std::string>> test_env(const fs::path& home, unsigned short port);

// Fails the running test, and throws to end it, unless the current environment is outside test mode
// and nothing listens on 127.0.0.1:8787.
void require_live();

// The real server core, in-process. By default on a free port with a temporary home and database,
// in test mode. With `live`, outside test mode: on 127.0.0.1:8787 with a fresh `live_home()` and
// the variables of `live_env`; the constructor fails the test and throws when the environment
// would still be test mode or the port is taken.
// `env` is set over either, for the life of the server (CORVELANE_CLAUDE_BIN, SHELL, STUB_CONTROL…).
// The constructor returns once the port answers and the first engine detection is stored.
class Server {
 public:
  struct Options {
    bool fake_engine = true;
    bool live = false;
    std::map<std::string, std::string> env;
  };
  Server();
  explicit Server(Options options);
  ~Server();
  Client client() const { return Client(port_); }
  unsigned short port() const { return port_; }
  const fs::path& home() const { return home_.path(); }
  fs::path db_path() const { return home_.path() / "data" / "corvelane.db"; }
  // Stops the server: every terminal and turn ends, the port closes. Running it again is harmless.
  void stop();
  // Stops the server and starts it again on the same port, home, database and environment.
  void restart();
  // The running server's state, for tests that set up records directly.
  server::State state() const;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void start();
  Options options_;
  TempDir home_;
  unsigned short port_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<Impl> impl_;
};

// The headless program `corvelane-server` (or the desktop program, by `binary`) as a child
// process, its standard error on a pipe. The destructor kills it (SIGKILL) and reaps it when it
// still runs.
class Program {
 public:
  struct Options {
    // The program run: by default the headless one.
    std::string binary = CORVELANE_SERVER_BIN;
    // With a home, the program runs outside test mode on 127.0.0.1:8787: its environment starts
    // from `live_env(*live_home)`, and the constructor fails the test and throws when that would
    // still be test mode or the port is taken.
    std::optional<fs::path> live_home;
    // Set (a value) or removed (none) over the test's own environment, after `live_home`'s.
    std::map<std::string, std::optional<std::string>> env;
    // A terminal device (a slave's name): the program then leads a new session with that terminal
    // as its controlling terminal, its process group in the foreground, standard input and output on it.
    std::string terminal;
    // A file that receives standard output (created or emptied); by default the test's own.
    std::optional<fs::path> out;
    // A command that runs the program, with its arguments before the program's path (an absolute
    // path first), such as {"/usr/bin/prlimit", "--as=200000000", "--"}; `pid` is then that
    // command's, which the program becomes when it execs.
    std::vector<std::string> runner;
  };
  explicit Program(Options options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal when a signal ended it), or -1 when it still runs after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What it wrote to standard error so far.
  std::string err();
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
};

// One log line of a program's standard error: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message".
struct LogLine {
  std::string target, level, message;
};
// A program's standard error: its log lines, and every other line, each in order.
struct ErrText {
  std::vector<LogLine> log;
  std::vector<std::string> other;
  // The messages of the log lines of one level ("ERROR", "WARN", "INFO").
  std::vector<std::string> messages(std::string_view level) const;
};
ErrText split_err(const std::string& text);

// A local account of its own for the life of the value, made with useradd and removed with
// userdel; `made` is false where the account cannot be made (not root, no useradd).
class OtherUser {
 public:
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  bool made() const { return made_; }
  // The command line that runs `command` as this user.
  std::string run(const std::string& command) const { return "runuser -u " + name_ + " -- " + command; }

 private:
  std::string name_;
  bool made_ = false;
};

// Creates a workspace through the API and returns its record.
Json add_workspace(Client& client, const fs::path& folder, const std::string& name = "ws");

}  // namespace test
