// Test support: a real server started in-process on a free loopback port with a temporary
// database and home folder, a raw HTTP client, and temporary folders.
#pragma once
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "server/core/log.hpp"

namespace server {
class State;
}

namespace test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A temporary folder, removed with everything below it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvelane-test");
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

// Waits until the loopback `port` answers; false when it still does not after `wait`.
bool wait_for_port(unsigned short port, std::chrono::milliseconds wait = std::chrono::seconds(10));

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
bool eventually_gone(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(5));
// Whether the process is gone entirely (reaped, no zombie left) within `wait`.
bool eventually_reaped(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(5));
// The positive process id written in `file`, waiting up to `wait` for it to appear; 0 when none.
pid_t read_pid(const fs::path& file, std::chrono::milliseconds wait = std::chrono::seconds(5));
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
  std::optional<Json> next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The next raw line of the event stream (comments included).
  std::optional<std::string> next_line(std::chrono::milliseconds wait);
  // Whether the server ended the stream within the wait.
  bool ended(std::chrono::milliseconds wait = std::chrono::seconds(2));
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

// The real server core, in-process, on a free port with a temporary home and database.
class Server {
 public:
  struct Options {
    bool fake_engine = true;
    std::map<std::string, std::string> env;
  };
  Server();
  explicit Server(Options options);
  ~Server();
  Client client() const { return Client(port_); }
  unsigned short port() const { return port_; }
  const fs::path& home() const { return home_.path(); }
  fs::path db_path() const { return home_.path() / "data" / "corvelane.db"; }
  void stop();
  // The running server's state, for tests that set up records directly.
  server::State state() const;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  TempDir home_;
  unsigned short port_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<Impl> impl_;
};

// Creates a workspace through the API and returns its record.
Json add_workspace(Client& client, const fs::path& folder, const std::string& name = "ws");

}  // namespace test
