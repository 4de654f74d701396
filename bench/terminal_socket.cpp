// Measures the terminal WebSocket beside a bare pseudo-terminal and tmux, in one run:
// - 50 MB of coloured text lines printed by a shell pane's `cat` until the last byte reaches a
//   WebSocket client; anchors: the same `cat` read straight from a pseudo-terminal's master with
//   nothing in between, and the same `cat` run inside a detached tmux session until tmux has
//   read it all (the command signals tmux once `cat` has written its last byte);
// - the keystroke echo round trip (the line discipline's echo of `cat` in canonical mode) over
//   the WebSocket, median and 99th percentile, against the same echo on a bare pseudo-terminal;
// - the server's resident memory with 20 live shell panes, idle and with full scrollbacks;
// - while those 20 print at once: the longest hold of the `Inner` lock (every lock and unlock of
//   that one mutex timed through the linker's wrapping of the pthread calls) and the latency of
//   GET /panes.
// The server core runs in-process on a free loopback port with a temporary home. Figures only.
//
//   cmake --build build --target bench_terminal_socket && build/bench/bench_terminal_socket
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/websocket.hpp"
#include "server/terminals/terminal.hpp"
#include "served.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The `Inner` mutex's holds. The link wraps pthread_mutex_lock and pthread_mutex_unlock for this
// program only; one pointer comparison is added to every other mutex.
namespace holds {
std::atomic<pthread_mutex_t*> watched{nullptr};
std::atomic<long long> longest_ns{0};
std::atomic<long long> count{0};
std::atomic<long long> over_ms{0};  // holds of more than 1 ms
thread_local Clock::time_point taken;
}  // namespace holds

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_unlock(pthread_mutex_t* m);

int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  int r = __real_pthread_mutex_lock(m);
  if (r == 0 && m == holds::watched.load(std::memory_order_relaxed)) holds::taken = Clock::now();
  return r;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  if (m == holds::watched.load(std::memory_order_relaxed)) {
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - holds::taken).count();
    long long seen = holds::longest_ns.load(std::memory_order_relaxed);
    while (ns > seen && !holds::longest_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
    holds::count.fetch_add(1, std::memory_order_relaxed);
    if (ns > 1'000'000) holds::over_ms.fetch_add(1, std::memory_order_relaxed);
  }
  return __real_pthread_mutex_unlock(m);
}
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::size_t kFlood = 50'000'000;  // bytes of the throughput run
constexpr std::size_t kBusy = 6'000'000;    // bytes each of the 20 panes prints: three scrollbacks
constexpr int kPanes = 20;
constexpr int kKeys = 1000;  // echo samples
constexpr int kLine = 100;   // keys typed before a line end lets `cat` empty its line
constexpr int kRuns = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Text lines of 100 bytes with a colour change in each, `bytes` in all.
void write_text(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t n = 0; n < bytes; n += line.size()) {
    line = "\x1b[3" + std::to_string(n / 100 % 8) + "m" + std::to_string(n);
    line += "\x1b[0m ";
    while (line.size() < 99) line += static_cast<char>('a' + line.size() % 26);
    line += '\n';
    if (n + line.size() > bytes) line.resize(bytes - n);
    out << line;
  }
}

struct Api {
  unsigned short port;
  // Sends one request and returns the status and the parsed body (null when empty).
  std::pair<int, Json> call(http::verb verb, const std::string& target, const Json& body = nullptr) const {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
    }
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Json parsed = res.body().empty() ? Json() : Json::parse(res.body(), nullptr, false);
    return {res.result_int(), parsed};
  }
};

// The "o" text of one compact frame, still JSON-escaped; empty for other frames. Enough to find an
// ASCII marker without decoding every frame.
std::string_view escaped_output(std::string_view frame) {
  constexpr std::string_view head = R"({"d":")", tail = R"(","t":"o"})";
  if (!frame.starts_with(head) || !frame.ends_with(tail)) return {};
  return frame.substr(head.size(), frame.size() - head.size() - tail.size());
}

// Reads frames until the output holds `marker` (split across frames or not); false when the
// connection ended first.
bool read_until(test::WebSocket& ws, std::string_view marker) {
  std::string window;
  for (;;) {
    auto frame = ws.next(120s);
    if (!frame) return false;
    window += escaped_output(*frame);
    if (window.find(marker) != std::string::npos) return true;
    if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
  }
}

bool type(test::WebSocket& ws, const std::string& text) {
  return ws.send(Json{{"d", text}, {"t", "i"}}.dump());
}

// A child on a new pseudo-terminal of 32 rows by 120 columns running `command` through /bin/sh;
// the master side is returned.
pid_t spawn_on_pty(const std::string& command, int& master) {
  winsize size{};
  size.ws_row = 32;
  size.ws_col = 120;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Milliseconds until the whole output of `command` on a bare pseudo-terminal is read.
double bare_flood(const fs::path& file) {
  auto start = Clock::now();
  int master = -1;
  pid_t pid = spawn_on_pty("cat '" + file.string() + "'", master);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n <= 0) break;  // EIO once the child's side is closed
    total += static_cast<std::size_t>(n);
  }
  double ms = ms_since(start);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  if (total < kFlood) std::fprintf(stderr, "bare pty read only %zu bytes\n", total);
  return ms;
}

// Milliseconds until tmux has read the whole output of `cat` in a detached session.
std::optional<double> tmux_flood(const fs::path& file) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) return std::nullopt;
  std::string tmux = "tmux -L corvelane-bench-" + std::to_string(::getpid()) + " -f /dev/null ";
  std::string inside = "tmux wait-for go; cat '" + file.string() + "'; tmux wait-for -S done; sleep 600";
  bench::shell(tmux + "new-session -d -x 120 -y 32 \"" + inside + "\"");
  // The session's command runs as a client of the same server: its tmux calls reach it.
  double ms = bench::time_ms([&] { bench::shell(tmux + "wait-for -S go \\; wait-for done"); });
  bench::shell(tmux + "kill-server");
  return ms;
}

// Milliseconds per keystroke echo: `write` sends one key, `until` waits for text in the output.
struct Echo {
  std::function<void(const std::string&)> write;
  std::function<void(const std::string&)> until;
};

std::vector<double> echo_samples(const Echo& e) {
  std::vector<double> samples;
  for (int line = 0; line < kKeys / kLine; ++line) {
    for (int i = 0; i < kLine; ++i) {
      auto start = Clock::now();
      e.write("x");
      e.until("x");
      samples.push_back(ms_since(start) * 1000.0);
    }
    e.write("\r");
    e.until(std::string(kLine, 'x') + "\r\n");
  }
  return samples;
}

// The echo of `cat` on a bare pseudo-terminal.
std::vector<double> bare_echo() {
  int master = -1;
  pid_t pid = spawn_on_pty("exec cat", master);
  std::string seen;
  Echo e{[&](const std::string& text) { (void)!::write(master, text.data(), text.size()); },
         [&](const std::string& text) {
           char buffer[4096];
           while (seen.find(text) == std::string::npos) {
             ssize_t n = ::read(master, buffer, sizeof buffer);
             if (n <= 0) return;
             seen.append(buffer, static_cast<std::size_t>(n));
           }
           seen.clear();
         }};
  auto samples = echo_samples(e);
  ::kill(pid, SIGKILL);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return samples;
}

// The echo of `cat` in a shell pane, over the WebSocket.
std::vector<double> socket_echo(test::WebSocket& ws) {
  std::string seen;
  Echo e{[&](const std::string& text) { type(ws, text); },
         [&](const std::string& text) {
           while (seen.find(text) == std::string::npos) {
             auto frame = ws.next(60s);
             if (!frame) return;
             Json parsed = Json::parse(*frame);
             if (parsed["t"] == "o") seen += parsed["d"].get<std::string>();
           }
           seen.clear();
         }};
  return echo_samples(e);
}

void report_echo(const char* label, const std::vector<double>& us) {
  std::printf("  %-28s median %8.1f us, p99 %8.1f us (%zu keys)\n", label, percentile(us, 0.5), percentile(us, 0.99),
              us.size());
}

}  // namespace

int main() {
  auto home = fs::temp_directory_path() / ("corvelane-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "project");
  ::setenv("SHELL", "/bin/bash", 1);
  fs::path flood = home / "flood.txt";
  write_text(flood, kFlood);
  bench::Served served(home, home / "data" / "corvelane.db");
  auto& state = served.state;
  auto port = served.port;
  holds::watched = state->inner->mutex.native_handle();

  Api api{port};
  auto [status, workspace] = api.call(http::verb::post, "/workspaces",
                                      Json{{"name", "bench"}, {"path", (home / "project").string()}});
  if (status != 200) {
    std::fprintf(stderr, "no workspace: %d %s\n", status, workspace.dump().c_str());
    return 1;
  }
  auto shell_pane = [&] {
    auto [code, made] = api.call(http::verb::post, "/panes", Json{{"workspaceId", workspace["id"]}, {"kind", "shell"}});
    if (code != 200) {
      std::fprintf(stderr, "no pane: %d %s\n", code, made.dump().c_str());
      std::exit(1);
    }
    return made["pane"]["id"].get<std::string>();
  };
  // A viewer of a shell pane that has printed its prompt and runs what it is given.
  auto viewer = [&](const std::string& id) {
    test::WebSocket ws(port, "/panes/" + id + "/terminal");
    type(ws, "echo RE''ADY\r");
    if (!read_until(ws, "READY")) std::fprintf(stderr, "pane %s gave no prompt\n", id.c_str());
    return ws;
  };
  std::printf("terminal WebSocket, %u server threads\n", served.threads);

  // Throughput.
  std::string id = shell_pane();
  auto ws = viewer(id);
  std::vector<double> ours, bare, tmux;
  for (int run = 0; run < kRuns; ++run) {
    std::string marker = "END-OF-RUN-" + std::to_string(run);
    ours.push_back(bench::time_ms([&] {
      type(ws, "cat '" + flood.string() + "'; echo END''-OF-RUN-" + std::to_string(run) + "\r");
      if (!read_until(ws, marker)) std::fprintf(stderr, "the run's end never arrived\n");
    }));
    bare.push_back(bare_flood(flood));
    if (auto t = tmux_flood(flood)) tmux.push_back(*t);
  }
  double mb = static_cast<double>(kFlood) / 1e6;
  std::printf("50 MB printed until its last byte is read (median of %d):\n", kRuns);
  std::printf("  %-28s %8.0f ms  %7.1f MB/s\n", "WebSocket client", bench::median(ours), mb / bench::median(ours) * 1000);
  std::printf("  %-28s %8.0f ms  %7.1f MB/s  (WebSocket %.2fx)\n", "bare pseudo-terminal", bench::median(bare),
              mb / bench::median(bare) * 1000, bench::median(ours) / bench::median(bare));
  if (!tmux.empty())
    std::printf("  %-28s %8.0f ms  %7.1f MB/s  (WebSocket %.2fx)\n", "tmux", bench::median(tmux),
                mb / bench::median(tmux) * 1000, bench::median(ours) / bench::median(tmux));
  else
    std::printf("  tmux is not installed (scripts/setup.sh installs it)\n");

  // Echo round trip.
  type(ws, "echo ST''ART; exec cat\r");
  read_until(ws, "START\\r\\n");
  auto socket_us = socket_echo(ws);
  auto bare_us = bare_echo();
  std::printf("keystroke echo round trip of cat in canonical mode:\n");
  report_echo("WebSocket", socket_us);
  report_echo("bare pseudo-terminal", bare_us);
  std::printf("  WebSocket against bare: median %.2fx, p99 %.2fx\n", percentile(socket_us, 0.5) / percentile(bare_us, 0.5),
              percentile(socket_us, 0.99) / percentile(bare_us, 0.99));

  // Twenty terminals: memory idle, holds and latency while they print, memory when full.
  api.call(http::verb::delete_, "/panes/" + id);
  long before = rss_kib();
  std::vector<std::string> ids;
  std::vector<test::WebSocket> viewers;
  for (int i = 0; i < kPanes; ++i) {
    ids.push_back(shell_pane());
    viewers.push_back(viewer(ids.back()));
  }
  std::this_thread::sleep_for(2s);
  long idle = rss_kib();
  holds::longest_ns = 0;
  holds::count = 0;
  holds::over_ms = 0;
  auto printing = Clock::now();
  for (int i = 0; i < kPanes; ++i)
    type(viewers[i], "head -c " + std::to_string(kBusy) + " '" + flood.string() + "'; echo BUSY''-DONE\r");
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kPanes; ++i)
    readers.emplace_back([&, i] {
      read_until(viewers[i], "BUSY-DONE");
      finished++;
    });
  std::vector<double> list_ms;
  while (finished.load() < kPanes) {
    list_ms.push_back(bench::time_ms([&] { api.call(http::verb::get, "/panes"); }));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& t : readers) t.join();
  double printed = ms_since(printing);
  double longest_hold = static_cast<double>(holds::longest_ns.load()) / 1e3;
  long holds_seen = holds::count.load(), long_holds = holds::over_ms.load();
  long right_after = rss_kib();
  std::size_t smallest = SIZE_MAX;
  {
    auto inner = state->lock();
    for (auto& p : ids) smallest = std::min(smallest, inner->terminals.at(p)->scrollback.size());
  }
  // The last housekeeping passes copy the full scrollbacks for their saves; then the saves end.
  std::this_thread::sleep_for(1500ms);
  server::terminal::wait_saves();
  long full = rss_kib();
  ::malloc_trim(0);  // what the allocator keeps beyond the live data goes back
  long trimmed = rss_kib();
  std::printf("%d shell panes, each with a WebSocket viewer:\n", kPanes);
  std::printf("  resident memory: %ld MiB before, %ld MiB idle (+%ld KiB a pane); full scrollbacks (smallest %zu KiB):"
              " %ld MiB as the printing ends, %ld MiB once the log saves are done, %ld MiB after malloc_trim\n",
              before / 1024, idle / 1024, (idle - before) / kPanes, smallest / 1024, right_after / 1024, full / 1024,
              trimmed / 1024);
  std::printf("  while all %d print %zu MB each (%.0f ms): longest Inner hold %.0f us, %ld of %ld holds over 1 ms;"
              " GET /panes median %.2f ms, p99 %.2f ms, longest %.2f ms (%zu requests)\n",
              kPanes, kBusy / 1'000'000, printed, longest_hold, long_holds, holds_seen, percentile(list_ms, 0.5),
              percentile(list_ms, 0.99), percentile(list_ms, 1.0), list_ms.size());

  viewers.clear();
  holds::watched = nullptr;
  served.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
