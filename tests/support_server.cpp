/*
 * Runs the server under test in two ways: inside the test process on its own io_context threads,
 * or as a child process whose standard error is read back and split into log lines. Both first
 * settle a home folder and environment, and both go through the same check before running outside
 * test mode. In-process, the environment is set before the start, which returns once the server is
 * ready or has failed; a restart is a stop followed by that same start. A child is started by its
 * constructor and reaped by a wait or by its destructor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <regex>

#include "server/agents/engines.hpp"
#include "server/app/serve.hpp"
#include "server/core/runtime.hpp"
#include "support.hpp"
#include "support_impl.hpp"

extern char** environ;

namespace test {

namespace {

// Decides by the relative path from `root`: /tmp/a under /tmp gives "a" and counts, /home/x gives
// "../home/x" and does not. A path equal to `root` gives "." and counts as under it.
bool lies_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path rel = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(root, ec));
  return !ec && !rel.empty() && *rel.begin() != "..";
}

// Where homes outside test mode go: below the build folder, unless the build itself lies in the
// temporary folder (a fresh clone built in /tmp), where any home would mean test mode; then below
// the user's cache folder.
fs::path live_root() {
  fs::path root = CORVELANE_LIVE_ROOT;
  const char* tmpdir = std::getenv("TMPDIR");
  bool temporary = lies_under(root, "/tmp") || (tmpdir != nullptr && *tmpdir != '\0' && lies_under(root, tmpdir));
  if (!temporary) return root;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative cache folder is ignored in favour of ~/.cache.
  fs::path base = cache != nullptr && *cache == '/' ? fs::path(cache) : fs::path(std::getenv("HOME")) / ".cache";
  return base / "corvelane-tests" / "live";
}

}  // namespace

TempDir live_home() {
  fs::path root = live_root();
  fs::create_directories(root);
  // TempDir cannot be copied; returning the temporary directly builds it in the caller's object,
  // so the folder is removed only once, at the end of that object.
  return TempDir("corvelane-live", root);
}

std::map<std::string, std::optional<std::string>> live_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"SHELL", CORVELANE_STUB_SHELL},
          {"CORVELANE_FAKE_ENGINE", std::nullopt},
          {"CORVELANE_TEST_PORT", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt}};
}

// The database path is the one `Server::db_path` gives for the same home.
std::map<std::string, std::optional<std::string>> test_env(const fs::path& home, unsigned short port) {
  return {{"HOME", home.string()},
          {"CORVELANE_FAKE_ENGINE", "1"},
          {"CORVELANE_TEST_PORT", std::to_string(port)},
          {"CORVELANE_DB", (home / "data" / "corvelane.db").string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"SHELL", "/bin/bash"}};
}

// Reads the environment of the calling process, so the variables must be in place before the call.
// ADD_FAILURE only records the failure; the throw is what ends the test.
void require_live() {
  std::string fault;
  if (auto reason = server::agents::test_mode_reason()) fault = "test mode would be on: " + *reason;
  else if (!port_free(kLivePort)) fault = "127.0.0.1:" + std::to_string(kLivePort) + " is taken";
  if (fault.empty()) return;
  ADD_FAILURE() << "cannot run outside test mode: " << fault;
  throw std::runtime_error("cannot run outside test mode: " + fault);
}

Server::Server() : Server(Options{}) {}

// The members initialise in declaration order: `options_` comes first because the home and the
// port are chosen from it.
Server::Server(Options options)
    : options_(std::move(options)),
      home_(options_.live ? live_home() : TempDir("corvelane-home")),
      port_(options_.live ? kLivePort : free_port()) {
  if (options_.live) {
    for (auto& [k, v] : live_env(home_.path())) env_.push_back(std::make_unique<ScopedEnv>(k, v));
  } else {
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("CORVELANE_FAKE_ENGINE", options_.fake_engine ? "1" : "0"));
    env_.push_back(std::make_unique<ScopedEnv>("CORVELANE_TEST_PORT", std::to_string(port_)));
  }
  // Applied last, so a caller's value replaces one set above under the same name.
  for (auto& [k, v] : options_.env) env_.push_back(std::make_unique<ScopedEnv>(k, v));
  start();
}

void Server::start() {
  if (options_.live) require_live();
  // Each start gets a new io_context and control, since a stopped context does not run again by
  // itself.
  impl_ = std::make_unique<Impl>();
  auto promise = std::make_shared<std::promise<server::Status>>();
  impl_->done = promise->get_future();
  // Spawned before the threads start: `run` returns at once on a context without work. The handler
  // shares ownership of the promise, which outlives this function.
  boost::asio::co_spawn(impl_->io, server::app::serve(impl_->control, db_path()),
                        [promise](std::exception_ptr e, server::Status status) {
                          // An exception becomes an error status, so `done` is fulfilled however
                          // the server ends.
                          if (e) status = std::unexpected(server::ApiError{"exception", 500});
                          promise->set_value(status);
                        });
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  // Ready once the port answers and the engine monitor's first detection has stored its list, so
  // that no "engines.updated" of the start-up reaches a test's event stream later.
  auto detected = [this] {
    auto engines = impl_->control.state()->engines;
    std::lock_guard lock(engines->cache_mutex);
    return engines->cache.refreshed_at.has_value();
  };
  bool ended = false;
  bool ready = until(
      [&] {
        // A server that ends early stops the polling at once instead of using up the 20 seconds.
        // The state is tested before `detected`, which dereferences it.
        ended = impl_->done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        return ended || (impl_->control.state() && port_answers(port_) && detected());
      },
      std::chrono::seconds(20));
  if (ready && !ended) return;
  ADD_FAILURE() << "the test server did not start";
}

void Server::stop() {
  // An empty thread list marks a server already stopped, which makes a second call, such as the
  // destructor's after an explicit stop, do nothing.
  if (!impl_ || impl_->threads.empty()) return;
  impl_->control.stop();
  impl_->done.wait_for(std::chrono::seconds(20));
  // Upgraded sockets are not waited for by the server; they end on the same cancellation, and
  // their last steps must run before the context goes.
  until([&] { return impl_->io.stopped(); });
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // A blocking task that has just finished may still hold the context's executor: the pool's
  // threads end before the context goes.
  runtime::stop_blocking_pool();
}

Program::Program(Options options) {
  std::map<std::string, std::optional<std::string>> overrides;
  if (options.live_home) overrides = live_env(*options.live_home);
  for (auto& [k, v] : options.env) overrides[k] = v;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first "=", so "A=b=c" is the variable A with the value "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : overrides) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  if (options.live_home) {
    // The check reads this process's environment: it is given the child's for the moment.
    std::vector<std::unique_ptr<ScopedEnv>> as_child;
    // A name absent from the child's variables is unset here too. The values are restored at the
    // end of this block, before the program starts.
    for (const char* name : {"HOME", "TMPDIR", "CORVELANE_FAKE_ENGINE"}) {
      auto it = vars.find(name);
      as_child.push_back(std::make_unique<ScopedEnv>(name, it == vars.end() ? std::nullopt
                                                                            : std::optional<std::string>(it->second)));
    }
    require_live();
  }
  std::vector<std::string> strings;
  for (auto& [k, v] : vars) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once `strings` is complete, because growing it could move the text
  // they point to.
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec keeps both original ends out of the program; the copy made on descriptor 2 stays
  // open across the exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (!options.terminal.empty()) {
    // A session leader without a terminal takes the first one it opens as its controlling
    // terminal, with its own group in the foreground.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&fa, 0, options.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
  }
  // File actions run in the order added, so an output file replaces the terminal on descriptor 1.
  if (options.out) posix_spawn_file_actions_addopen(&fa, 1, options.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<std::string> command = options.runner;
  command.push_back(options.binary);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // No PATH search is done, hence the absolute path. With a runner {"/usr/bin/prlimit",
  // "--as=200000000", "--"}, argv[0] is prlimit and the program's path is the fourth word.
  int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  stderr_fd_ = pipefd[0];
  if (rc != 0) {
    // With -1 the other methods and the destructor leave processes alone.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << command[0] << ": " << std::strerror(rc);
  }
}

Program::~Program() {
  // A reaped process id may be reused by the system, so one already collected by `wait` is not
  // signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stderr_fd_);
}

int Program::wait(std::chrono::milliseconds limit) {
  int status = 0;
  if (pid_ <= 0 || !until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
  exited_ = true;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Program::err() {
  std::string out;
  char buf[4096];
  pollfd p{stderr_fd_, POLLIN, 0};
  // Stops after 100 ms without output, or at the end of the pipe, where poll reports a hang-up and
  // read returns 0. What is read leaves the pipe, so the next call returns only later output.
  while (::poll(&p, 1, 100) > 0) {
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

ErrText split_err(const std::string& text) {
  static const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] (.*))");
  ErrText out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline. A final newline adds no empty line, while an empty line
    // in the middle is kept in `other`.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    // The whole line must match: "[2024-01-02][03:04:05][core][WARN] slow" gives target "core",
    // level "WARN" and message "slow".
    if (std::regex_match(line, m, kLine)) out.log.push_back(LogLine{m[1], m[2], m[3]});
    else out.other.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> ErrText::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& line : log)
    if (line.level == level) out.push_back(line.message);
  return out;
}

void Program::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

void Server::restart() {
  stop();
  start();
}

Server::~Server() { stop(); }

server::State Server::state() const {
  auto state = impl_->control.state();
  if (!state) throw std::runtime_error("the test server has no state");
  return *state;
}

}  // namespace test
