/*
 * Gives the tests temporary folders, helper processes, clients on plain loopback sockets, and
 * guards that change outside state in their constructor and put it back in their destructor. A
 * request passes from Client::request to Client::raw, which sends the bytes and reads the reply
 * with parse_head and dechunk. EventStream uses the same two parsers, but takes the reply piece by
 * piece through fill, so a test can look at a stream that is still open. Waits on processes, files
 * and server start go through until. Guards over the same variable or the log sink must end in
 * reverse order, since each restores what it found.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;


namespace test {

TempDir::TempDir(const std::string& prefix, const fs::path& under) {
  auto base = under.empty() ? fs::temp_directory_path() : under;
  fs::create_directories(base);
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / (prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    // False means the name was taken or the folder could not be made; both lead to another random
    // suffix, and only a hundred failures throw.
    if (fs::create_directory(candidate, ec)) {
      // Symbolic links are resolved so that the path equals the one a process in this folder gets
      // when it asks for its working directory.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests may leave read-only folders behind).
  fs::remove_all(path_, ec);
  if (ec) {
    std::string cmd = "chmod -R u+rwx '" + path_.string() + "' 2>/dev/null; rm -rf '" + path_.string() + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty text, so a caller that must tell missing from empty
// has to check for the file itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sh(const std::string& command, const fs::path& cwd) {
  std::string full = cwd.empty() ? command : "cd '" + cwd.string() + "' && " + command;
  // The parentheses make the redirection cover the whole command, not just its last part. Error
  // output is thrown away; a failing command shows up only through the exit status checked below.
  FILE* p = ::popen(("(" + full + ") 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << "command failed: " << command;
  return out;
}

// An empty optional removes the variable for the guard's lifetime. old_ stays empty when the
// variable was not set before, which lets the destructor unset it again instead of leaving an
// empty value.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

AgentProgramsLock::AgentProgramsLock(const fs::path& bin) {
  // The lock file lies two levels above `bin`: "/x/a/bin" gives "/x/tests.lock". Folders that
  // share that grandparent therefore share one lock.
  fs::path file = bin.parent_path().parent_path() / "tests.lock";
  // The lock belongs to the open file, so closing the descriptor releases it. O_CLOEXEC matters
  // because a program started meanwhile would otherwise inherit the descriptor and keep the lock
  // after this object is gone.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd_, 0) << file;
  // Blocks until the other holder lets go; a signal that interrupts the wait only starts it again.
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

AgentProgramsLock::~AgentProgramsLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The condition is tested before the clock, so even a zero wait tries it once. A slow condition
// can overrun the limit, because the clock is read only between tries.
bool until(const std::function<bool()>& ready, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool peer_read_all(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  char peer[32], self[32];
  // The table prints the address as a hexadecimal word in the machine's byte order, here
  // little-endian, and the port in normal order: port 8080 appears as "0100007F:1F90".
  std::snprintf(peer, sizeof peer, "0100007F:%04X", ntohs(remote.sin_port));
  std::snprintf(self, sizeof self, "0100007F:%04X", ntohs(local.sin_port));
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    // The field is "send:receive" in hexadecimal, so a zero second half means the peer has taken
    // all that has reached its socket.
    if (from == peer && to == self) return queues.ends_with(":00000000");
  }
  return false;
}

void run_to_end(boost::asio::awaitable<void> task, int threads) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  // On a strand, as the server runs every task: the races inside a task hand cancellation from one
  // branch to another, which is safe only when they never run at once.
  boost::asio::co_spawn(boost::asio::make_strand(ctx), std::move(task), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: `threads` = 4 adds three. The task
  // must already be queued here, since run() returns at once on a context without work.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  // Read only after the joins, as the handler may have set it on a pool thread. Rethrowing here
  // brings the task's exception to the test.
  if (failure) std::rethrow_exception(failure);
}

// A zombie counts as gone: it has stopped running, though its parent has not collected it yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may hold some itself, so the last one is taken. In
  // "42 (a) b) Z 1" the state letter is two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid, std::chrono::milliseconds wait) {
  return until([&] { return gone(pid); }, wait);
}

// Stricter than eventually_gone: signal 0 still succeeds on a zombie, so this waits until the
// process has been collected as well.
bool eventually_reaped(pid_t pid, std::chrono::milliseconds wait) {
  return until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, wait);
}

pid_t read_pid(const fs::path& file, std::chrono::milliseconds wait) {
  pid_t pid = 0;
  until([&] {
    // Opened afresh on each try, since the file may not exist yet or may still be empty.
    std::ifstream in(file);
    return in >> pid && pid > 0;
  }, wait);
  return pid > 0 ? pid : 0;
}

pid_t spawn_group_leader(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own id, so the returned pid also names the group and a test can
  // signal the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program, and `argv` must
  // not be empty.
  int rc = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << argv[0];
  return pid;
}

void init_repo(const fs::path& folder) {
  fs::create_directories(folder);
  // The settings are stored in the repository, so commits work without a global identity and never
  // ask for a signing key.
  sh("git init -q -b main && git config user.name Tester && git config user.email tester@example.com"
     " && git config commit.gpgsign false",
     folder);
}

namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The error just stops the sending; callers notice it by the
    // missing reply.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Parses the status line and headers at the start of `raw`; returns the header length or npos.
size_t parse_head(const std::string& raw, int& status, std::multimap<std::string, std::string>& headers) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  std::istringstream in(raw.substr(0, end));
  std::string line;
  std::getline(in, line);
  // In "HTTP/1.1 200 OK" the three digits start at offset 9.
  status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so lookups must use lower case too, as in "content-length".
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers.emplace(name, value);
  }
  return end + 4;
}

// Decodes as many whole chunks as `raw` holds from `pos`; returns false at the last chunk.
bool dechunk(std::string& raw, std::string& out) {
  while (true) {
    auto crlf = raw.find("\r\n");
    if (crlf == std::string::npos) return true;
    size_t size = std::stoul(raw.substr(0, crlf), nullptr, 16);
    if (size == 0) return false;
    // An incomplete chunk stays in `raw` for the next call. "5\r\nhello\r\n" has its first line
    // end at 1 and needs 1 + 2 + 5 + 2 = 10 bytes; with nine, nothing is taken.
    if (raw.size() < crlf + 2 + size + 2) return true;
    out.append(raw, crlf + 2, size);
    raw.erase(0, crlf + 2 + size + 2);
  }
}

}  // namespace

// The last argument turns exceptions off: a body that is not JSON gives a discarded value, which
// the test can check.
Json HttpResponse::json() const { return Json::parse(body, nullptr, false); }

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Returns whatever arrived, also on a timeout or a closed connection, and possibly bytes past
// `needle`. Callers must look for it in the result themselves.
std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds wait) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Any status line counts as an answer, an error for the unknown path included; the point is that
// the server accepts and replies.
bool server_answers(unsigned short port, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  send_all(fd, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  bool answered = read_until(fd, "\r\n", limit).starts_with("HTTP/1.");
  ::close(fd);
  return answered;
}

bool wait_for_server(unsigned short port, std::chrono::milliseconds wait) {
  return until([&] { return server_answers(port); }, wait);
}

HttpResponse Client::raw(const std::string& bytes) {
  HttpResponse res;
  int fd = connect_loopback(port_);
  if (fd < 0) return res;
  send_all(fd, bytes);
  std::string raw;
  char buf[65536];
  size_t body_start = std::string::npos;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit is 30 seconds of silence, not of total time; each arriving piece starts it again.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (body_start == std::string::npos) {
      res.headers.clear();
      body_start = parse_head(raw, res.status, res.headers);
      if (body_start != std::string::npos && res.status == 100) {
        raw.erase(0, body_start);
        body_start = std::string::npos;
        continue;
      }
    }
    if (body_start != std::string::npos) {
      auto cl = res.headers.find("content-length");
      // Stops once the announced length is there, so a server that keeps the connection open does
      // not cost the full poll timeout.
      if (cl != res.headers.end() && raw.size() >= body_start + std::stoul(cl->second)) break;
      if (res.header("transfer-encoding") == "chunked" && raw.ends_with("0\r\n\r\n")) break;
    }
  }
  ::close(fd);
  if (body_start == std::string::npos) return res;
  std::string body = raw.substr(body_start);
  if (res.header("transfer-encoding") == "chunked") {
    std::string out;
    dechunk(body, out);
    res.body = out;
  } else {
    auto cl = res.headers.find("content-length");
    // Without a length the body is everything up to the close.
    res.body = cl == res.headers.end() ? body : body.substr(0, std::stoul(cl->second));
  }
  return res;
}

HttpResponse Client::request(const std::string& method, const std::string& target, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (auto& [k, v] : headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host") {
      has_host = true;
      // An empty Host value is a request to send no Host header at all: has_host is already set,
      // so the default is not added either.
      if (v.empty()) continue;
    }
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: " + host() + "\r\n";
  // These methods announce a length even for an empty body, giving "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  return raw(req);
}

HttpResponse Client::json(const std::string& method, const std::string& target, const Json& body) {
  return request(method, target, body.dump(), {{"Content-Type", "application/json"}});
}

EventStream::EventStream(unsigned short port, const std::string& target) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::multimap<std::string, std::string> headers;
    size_t start = parse_head(raw_, status_, headers);
    if (start != std::string::npos) {
      headers_ = headers;
      raw_.erase(0, start);
      auto te = headers.find("transfer-encoding");
      // Decides where later bytes go: chunked data waits in raw_ until decoded, other data goes
      // straight to buffer_, where next_line looks.
      chunked_ = te != headers.end() && te->second == "chunked";
      auto cl = headers.find("content-length");
      if (!chunked_) {
        buffer_ = raw_;
        raw_.clear();
        if (cl != headers.end()) closed_ = true;
      }
      break;
    }
    if (!fill(deadline)) break;
  }
  // The fill that completed the head ran while status_ was still 0 and so decoded nothing; chunks
  // that came along with the head are decoded here.
  if (chunked_ && !dechunk(raw_, buffer_)) closed_ = true;
}

std::string EventStream::header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Does at most one read. False with closed_ unset means time ran out, and the stream can be tried
// again; false with closed_ set means it ended.
bool EventStream::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  if (status_ == 0 || chunked_) raw_.append(buf, static_cast<size_t>(n));
  else buffer_.append(buf, static_cast<size_t>(n));
  if (status_ != 0 && chunked_ && !dechunk(raw_, buffer_)) closed_ = true;
  return true;
}

std::optional<std::string> EventStream::next_line(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Reached only when no whole line is buffered, so lines received before the end are still
    // handed out after closed_ is set.
    if (closed_ || !fill(deadline)) return std::nullopt;
  }
}

std::optional<Json> EventStream::next(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    // Other lines, such as blank separators and event names, are skipped within the same deadline.
    // Each data line is parsed by itself, so an event's JSON must fit on one.
    if (line->starts_with("data: ")) return Json::parse(line->substr(6), nullptr, false);
  }
}

bool EventStream::ended(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_) {
    // Bytes that arrive during the wait are kept in the buffers, so next can still return them
    // afterwards.
    if (!fill(deadline)) break;
  }
  return closed_;
}

// Counts what the kernel holds for this socket, not what fill has already moved into raw_ or
// buffer_.
std::size_t EventStream::unread() const {
  int bytes = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// Owned jointly by the capture and the sink it installs, so a sink call that outlasts the capture
// still has a live mutex and list.
struct LogCapture::Shared {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

ThreadLimit::ThreadLimit(int max) {
  static int serial = 0;
  const std::string name = "corvelane-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // Tries the separate pids hierarchy first, then the unified one. When neither accepts the limit,
  // dir_ stays empty.
  for (std::filesystem::path root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    std::error_code ec;
    if (!std::filesystem::create_directory(root / name, ec)) continue;
    dir_ = root / name;
    // limit writes below dir_, which is why dir_ is set first and cleared again on failure.
    if (limit(max)) return;
    dir_.clear();
    std::filesystem::remove(root / name, ec);
  }
}

ThreadLimit::~ThreadLimit() {
  // The kernel refuses to remove a group that still has processes, so removal is retried while
  // they exit.
  if (!dir_.empty()) until([&] { return ::rmdir(dir_.c_str()) == 0; });
}

std::vector<std::string> ThreadLimit::runner() const {
  // The caller appends the program and its arguments. The shell takes the path as $0 and the rest
  // as "$@", puts itself into the group, then becomes the program, which is thus limited from its
  // start and keeps its pid.
  return {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (dir_ / "cgroup.procs").string()};
}

bool ThreadLimit::join(pid_t pid) const {
  std::ofstream out(dir_ / "cgroup.procs");
  // The flush forces the write now, so a refusal by the kernel shows in the result instead of
  // being lost when the file closes.
  return static_cast<bool>(out << pid << std::flush);
}

bool ThreadLimit::limit(int max) const {
  std::ofstream out(dir_ / "pids.max");
  return static_cast<bool>(out << max << std::flush);
}

int ThreadLimit::current() const {
  std::ifstream in(dir_ / "pids.current");
  // Stays -1 when the file cannot be opened.
  int n = -1;
  in >> n;
  return n;
}

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  auto s = shared_;
  previous_ = logging::set_sink([s](logging::Level level, std::string_view target, std::string_view message) {
    // Log calls may come from several threads, and lines() copies the list under the same mutex.
    std::lock_guard lock(s->mutex);
    s->lines.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + ": " +
                       std::string(message));
  });
}

LogCapture::~LogCapture() { logging::set_sink(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

std::size_t LogCapture::count(const std::string& message) const {
  std::size_t n = 0;
  for (auto& line : lines())
    if (line.ends_with(": " + message)) ++n;
  return n;
}

OtherUser::OtherUser() : name_("cvl" + std::to_string(::getpid())) {
  // Adding a user needs root, so otherwise useradd is not even tried. made_ also keeps the
  // destructor from deleting an account this object did not create.
  made_ = ::geteuid() == 0 && std::system(("useradd -M -N -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) == 0;
}

OtherUser::~OtherUser() {
  if (made_) (void)std::system(("userdel " + name_ + " 2>/dev/null").c_str());
}

Json add_workspace(Client& client, const fs::path& folder, const std::string& name) {
  auto res = client.post("/workspaces", {{"name", name}, {"path", folder.string()}});
  // A refusal marks the test as failed but does not stop it; the caller still gets the parsed
  // body.
  EXPECT_EQ(res.status, 200) << res.body;
  return res.json();
}

}  // namespace test
