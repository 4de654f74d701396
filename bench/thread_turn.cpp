// One thread turn of 10,000 output lines of claude's shapes (a stub agent that prints them as
// fast as the server reads), with 0, 1 and 10 thread-stream clients (`curl -N` children), once with
// the message row written at every update (interval 0, the "before") and once at most every
// 250 ms (the "after"). For each run: the server's CPU time (getrusage), the bytes it wrote
// (write_bytes of /proc/self/io) with the database and WAL sizes, the time of each block of 1,000
// lines (stamped by the stub as it writes; the pipe holds at most a few hundred lines), and the
// longest wait for the Inner lock seen by a probe that takes it every millisecond (an upper bound
// of the longest hold; the mutex is not fair, so back-to-back batches add up in it). Then the same
// lines through `Output::apply` alone, timing each batch's hold. Each run is a process of its own.
// Figures only.
//
//   cmake --build build --target bench_thread_turn && build/bench/bench_thread_turn
//   build/bench/bench_thread_turn <interval ms> <clients>     (one run)
//   build/bench/bench_thread_turn apply <interval ms>         (the holds of Output::apply alone)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/loopback.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/runner.hpp"
#include "server/agents/turn.hpp"
#include "server/app/serve.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 10'000;
constexpr int kBlock = 1'000;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return -1;
}

long long size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// The transcript: the session, then groups of assistant text, a tool use and its result, then the
// result line.
std::string transcript() {
  std::string out = R"({"type":"system","subtype":"init","session_id":"bench-session"})" "\n";
  for (int i = 1; i < kLines - 1; ++i) {
    std::string n = std::to_string(i);
    Json line;
    switch (i % 3) {
      case 1:
        line = {{"type", "assistant"},
                {"message", {{"id", "a" + n}, {"content", {{{"type", "text"}, {"text", "Step " + n + ": reading the parser and its tests."}}}}}}};
        break;
      case 2:
        line = {{"type", "assistant"},
                {"message",
                 {{"id", "a" + n},
                  {"content", {{{"type", "tool_use"}, {"id", "t" + n}, {"name", "Bash"}, {"input", {{"command", "rg -n parse src/" + n}}}}}}}}};
        break;
      default:
        line = {{"type", "user"},
                {"message",
                 {{"content",
                   {{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(i - 1)}, {"content", "src/parser.rs:" + n + ": fn parse()"}}}}}}};
    }
    out += line.dump() + "\n";
  }
  out += R"({"type":"result","is_error":false,"session_id":"bench-session","usage":{"input_tokens":10,"output_tokens":5}})" "\n";
  return out;
}

// A stub agent: prints the transcript line by line and stamps every 1,000th line (monotonic
// seconds) into `stamps`.
void write_stub(const fs::path& script, const fs::path& lines, const fs::path& stamps) {
  std::ofstream(script) << "#!/usr/bin/python3\nimport sys, time\nout = sys.stdout\nst = open('" << stamps.string()
                        << "', 'w')\nst.write('%.6f\\n' % time.monotonic())\n"
                           "for n, line in enumerate(open('"
                        << lines.string()
                        << "'), 1):\n    out.write(line)\n    out.flush()\n    if n % " << kBlock
                        << " == 0:\n        st.write('%.6f\\n' % time.monotonic())\n        st.flush()\n";
  fs::permissions(script, fs::perms::owner_all);
}

int one_run(int interval_ms, int clients) {
  auto home = fs::temp_directory_path() / ("corvelane-bench-turn-" + std::to_string(::getpid()));
  fs::create_directories(home / "ws");
  auto port = test::free_port();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("CORVELANE_FAKE_ENGINE", "1", 1);
  ::setenv("CORVELANE_TEST_PORT", std::to_string(port).c_str(), 1);
  std::ofstream(home / "lines.jsonl") << transcript();
  write_stub(home / "agent", home / "lines.jsonl", home / "stamps");

  boost::asio::io_context io(4);
  server::app::Control control;
  std::promise<void> done;
  boost::asio::co_spawn(io, server::app::serve(control, home / "corvelane.db"),
                        [&done](std::exception_ptr, server::Status) { done.set_value(); });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  std::optional<server::State> served;
  for (int i = 0; i < 1000 && !served; ++i) {
    served = control.state();
    if (!served) std::this_thread::sleep_for(10ms);
  }
  if (!served) return 1;
  // The turn's own registry: outside test mode, the stub as claude.
  server::State state = *served;
  state.engines = std::make_shared<server::agents::Engines>("bench", "/usr/bin:/bin", false);
  {
    std::lock_guard lock(state.engines->cache_mutex);
    state.engines->cache.runtime.path = "/usr/bin:/bin";
    state.engines->cache.runtime.binaries = {{"claude", home / "agent"}};
    state.engines->cache.refreshed_at = Clock::now();
  }
  std::string at = server::now();
  Json workspace{{"id", server::uid()}, {"name", "ws"}, {"path", (home / "ws").string()}, {"pinned", false}, {"createdAt", at}};
  Json thread{{"id", server::uid()}, {"workspaceId", workspace["id"]}, {"engine", "claude"}, {"model", "m"},
              {"effort", "high"}, {"mode", "build"}, {"title", "New thread"}, {"status", "idle"}, {"createdAt", at},
              {"updatedAt", at}};
  std::string id = thread["id"];
  {
    auto inner = state.lock();
    (void)inner->updated(server::Table::workspaces, workspace);
    (void)inner->updated(server::Table::threads, thread);
  }

  std::vector<pid_t> curls;
  for (int i = 0; i < clients; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string url = "http://127.0.0.1:" + std::to_string(port) + "/threads/" + id + "/stream";
      ::execl("/usr/bin/curl", "curl", "-N", "-s", "-o", "/dev/null", url.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    curls.push_back(pid);
  }
  std::this_thread::sleep_for(500ms);  // the clients connect

  // The lock probe: (when, wait) samples.
  std::atomic<bool> probing{true};
  std::vector<std::pair<double, double>> waits;
  std::thread probe([&] {
    while (probing) {
      auto t0 = Clock::now();
      { auto inner = state.lock(); }
      auto t1 = Clock::now();
      waits.emplace_back(std::chrono::duration<double>(t1.time_since_epoch()).count(),
                         std::chrono::duration<double, std::milli>(t1 - t0).count());
      std::this_thread::sleep_for(1ms);
    }
  });

  double cpu0 = cpu_seconds();
  long long written0 = write_bytes();
  auto start = Clock::now();
  server::agents::Turn turn;
  {
    auto inner = state.lock();
    auto prepared = server::agents::prepare(*inner, server::Table::threads, id, "bench", {});
    if (!prepared) return 1;
    turn = std::move(prepared->first);
  }
  std::promise<void> ended;
  boost::asio::co_spawn(io, server::agents::launch(state, turn, std::chrono::milliseconds(interval_ms)),
                        [&ended](std::exception_ptr) { ended.set_value(); });
  ended.get_future().wait();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds() - cpu0;
  long long written = write_bytes() - written0;
  probing = false;
  probe.join();
  std::string status(server::string(*state.lock()->db.get(server::Table::threads, id), "status"));

  std::vector<double> stamps;
  {
    std::ifstream in(home / "stamps");
    double s;
    while (in >> s) stamps.push_back(s);
  }
  std::printf("interval %3d ms, %2d clients: status %s, wall %.2f s, CPU %.2f s, written %.1f MiB, db %.1f MiB, wal %.1f MiB\n",
              interval_ms, clients, status.c_str(), wall, cpu, written / 1048576.0,
              size_of(home / "corvelane.db") / 1048576.0, size_of(home / "corvelane.db-wal") / 1048576.0);
  std::printf("  per 1,000 lines (ms) / longest Inner wait (ms):");
  for (std::size_t b = 1; b < stamps.size(); ++b) {
    double longest = 0;
    for (auto& [when, wait] : waits)
      if (when >= stamps[b - 1] && when < stamps[b]) longest = std::max(longest, wait);
    std::printf(" %.0f/%.1f", (stamps[b] - stamps[b - 1]) * 1000, longest);
  }
  double longest = 0;
  for (auto& [when, wait] : waits) longest = std::max(longest, wait);
  std::printf("\n  longest Inner wait overall: %.1f ms\n", longest);
  std::fflush(stdout);

  for (pid_t pid : curls) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  served.reset();
  control.stop();
  done.get_future().wait_for(20s);
  io.stop();
  for (auto& t : workers) t.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(nullptr);
  std::_Exit(0);
}

// The same lines through the parser and `Output::apply` alone, one batch per line, without a
// process or a client: each call's duration is the Inner hold of its batch.
int holds(int interval_ms) {
  auto home = fs::temp_directory_path() / ("corvelane-bench-hold-" + std::to_string(::getpid()));
  fs::create_directories(home / "ws");
  ::setenv("HOME", home.c_str(), 1);
  auto opened = server::app::open_state(home / "corvelane.db", runtime::Token());
  if (!opened) return 1;
  server::State state = *opened;
  boost::asio::io_context io(1);
  std::string at = server::now();
  Json workspace{{"id", server::uid()}, {"name", "ws"}, {"path", (home / "ws").string()}, {"pinned", false}, {"createdAt", at}};
  Json thread{{"id", server::uid()}, {"workspaceId", workspace["id"]}, {"engine", "claude"}, {"model", "m"},
              {"effort", "high"}, {"mode", "build"}, {"title", "New thread"}, {"status", "idle"}, {"createdAt", at},
              {"updatedAt", at}};
  server::agents::Turn turn;
  {
    auto inner = state.lock();
    (void)inner->updated(server::Table::workspaces, workspace);
    (void)inner->updated(server::Table::threads, thread);
    turn = std::move(server::agents::prepare(*inner, server::Table::threads, thread["id"], "bench", {})->first);
  }
  auto output = server::agents::Output::create(turn, io.get_executor(), std::chrono::milliseconds(interval_ms));
  server::agents::Parser parser;
  std::istringstream lines(transcript());
  std::string line;
  double cpu0 = cpu_seconds(), longest = 0, block_longest = 0;
  auto block_start = Clock::now();
  std::printf("apply alone, interval %3d ms, per 1,000 lines (ms) / longest hold (ms):", interval_ms);
  for (int n = 1; std::getline(lines, line); ++n) {
    auto updates = parser.line("claude", line);
    auto t0 = Clock::now();
    (void)output->apply(state, turn, *updates);
    double held = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    block_longest = std::max(block_longest, held);
    longest = std::max(longest, held);
    if (n % kBlock == 0) {
      std::printf(" %.0f/%.1f", std::chrono::duration<double, std::milli>(Clock::now() - block_start).count(),
                  block_longest);
      block_start = Clock::now();
      block_longest = 0;
    }
  }
  std::printf("\n  CPU %.2f s, longest hold %.1f ms\n", cpu_seconds() - cpu0, longest);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "apply") return holds(std::atoi(argv[2]));
  if (argc == 3) return one_run(std::atoi(argv[1]), std::atoi(argv[2]));
  std::printf("thread turn of %d claude-shaped lines\n", kLines);
  for (int interval : {0, 250}) {
    for (int clients : {0, 1, 10}) {
      pid_t pid = ::fork();
      if (pid == 0) {
        std::string a = std::to_string(interval), b = std::to_string(clients);
        ::execl("/proc/self/exe", argv[0], a.c_str(), b.c_str(), (char*)nullptr);
        ::_exit(127);
      }
      ::waitpid(pid, nullptr, 0);
    }
  }
  for (int interval : {0, 250}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string a = std::to_string(interval);
      ::execl("/proc/self/exe", argv[0], "apply", a.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
