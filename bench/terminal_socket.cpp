// Measures the terminal WebSocket beside its anchors, each figure three times (min / median /
// max) in one run:
// - 50 MB of coloured text lines printed by a shell pane's `cat` until the last byte reaches a
//   WebSocket client; anchors: the same `cat` run inside a detached tmux session until tmux has
//   read it all (the command signals tmux once `cat` has written its last byte), and the same
//   `cat` read straight from a pseudo-terminal's master with nothing in between;
// - the keystroke echo round trip (the line discipline's echo of `cat` in canonical mode) over
//   the WebSocket, against the same echo through a tmux client attached on a pseudo-terminal of
//   its own, and on a bare pseudo-terminal; and the same WebSocket echo while another viewer
//   floods its own pane with input frames of 250 KiB, and while another pane's `yes` floods its
//   viewer with output, which acknowledges each frame as it reads it (as the page does once its
//   terminal parsed it), beside the echo without either;
// - 20 live shell panes with a viewer each: GET /panes while they are idle and while all print
//   at once, the longest hold of the `Inner` lock meanwhile (every lock and unlock of that one
//   mutex timed through the linker's wrapping of the pthread calls), apart the longest of the
//   holds whose thread the scheduler never took off its core, and resident memory. The printing
//   programs are that figure's load: they print on the load driver's cores, and then once more
//   on the server's own, where 20 shells and their commands share the server's cores. The
//   requests are timed from a core of their own, every 2 ms, the idle anchor once the panes are
//   idle and their logs saved;
// - 300 viewers that never read a pane with a full scrollback: the resident memory they add.
// The server core runs in-process on a free loopback port with a temporary home. Started under
// `taskset`, the server's threads, its panes and the anchors' programs keep the cores given; the
// load driver (the clients, the requests, the 20 printing panes' programs) moves to the other
// cores. Figures only.
//
//   cmake --build build --target bench_terminal_socket && taskset -c 0-3 build/bench/bench_terminal_socket
//
// With the argument `echo`, only the keystroke echo is measured.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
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
// program only; one pointer comparison is added to every other mutex. A hold of `Inner` also
// reads its thread's count of involuntary switches at both ends: a hold whose thread the
// scheduler took off its core meanwhile (the server's cores run 20 printing shells too) lasts as
// long as the thread waits for a core, whatever work it does under the lock.
namespace holds {
std::atomic<pthread_mutex_t*> watched{nullptr};
std::atomic<long long> longest_ns{0};
std::atomic<long long> count{0};
std::atomic<long long> over_ms{0};            // holds of more than 1 ms
std::atomic<long long> longest_kept_ns{0};    // the longest hold whose thread kept its core
std::atomic<long long> switched_over_ms{0};   // holds of more than 1 ms whose thread lost its core
thread_local Clock::time_point taken;
thread_local long taken_switches;

long involuntary_switches() {
  struct rusage use {};
  ::getrusage(RUSAGE_THREAD, &use);
  return use.ru_nivcsw;
}

void raise(std::atomic<long long>& longest, long long ns) {
  long long seen = longest.load(std::memory_order_relaxed);
  while (ns > seen && !longest.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}
}  // namespace holds

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_unlock(pthread_mutex_t* m);

int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  int r = __real_pthread_mutex_lock(m);
  if (r == 0 && m == holds::watched.load(std::memory_order_relaxed)) {
    holds::taken_switches = holds::involuntary_switches();
    holds::taken = Clock::now();
  }
  return r;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  if (m == holds::watched.load(std::memory_order_relaxed)) {
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - holds::taken).count();
    bool switched = holds::involuntary_switches() != holds::taken_switches;
    holds::raise(holds::longest_ns, ns);
    if (!switched) holds::raise(holds::longest_kept_ns, ns);
    holds::count.fetch_add(1, std::memory_order_relaxed);
    if (ns > 1'000'000) holds::over_ms.fetch_add(1, std::memory_order_relaxed);
    if (ns > 1'000'000 && switched) holds::switched_over_ms.fetch_add(1, std::memory_order_relaxed);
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
constexpr int kKeys = 500;   // echo samples of a run
constexpr int kLine = 100;   // keys typed before a line end lets `cat` empty its line
constexpr int kRuns = 3;
constexpr int kSilent = 300;  // viewers that never read
constexpr auto kListEvery = std::chrono::milliseconds(2);  // the pause between two GET /panes
constexpr int kIdleLists = 1000;                            // GET /panes of the idle anchor

// ---- Cores ----

// The server's cores; the load driver's; of the latter, the one core of the thread that times
// requests while panes print, and the others, for what prints and reads.
cpu_set_t server_cpus, driver_cpus, prober_cpus, load_cpus;

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The cores the program was started on serve the server and the anchors; the others, when there
// are any, the load driver.
void split_cores() {
  CPU_ZERO(&server_cpus);
  sched_getaffinity(0, sizeof server_cpus, &server_cpus);
  CPU_ZERO(&driver_cpus);
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int c = 0; c < online && c < CPU_SETSIZE; ++c)
    if (!CPU_ISSET(c, &server_cpus)) CPU_SET(c, &driver_cpus);
  if (CPU_COUNT(&driver_cpus) == 0) driver_cpus = server_cpus;
  prober_cpus = load_cpus = driver_cpus;
  if (CPU_COUNT(&driver_cpus) < 2) return;
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &driver_cpus)) --last;
  CPU_ZERO(&prober_cpus);
  CPU_SET(last, &prober_cpus);
  CPU_CLR(last, &load_cpus);
}

void pin(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

// Runs `f` on the server's cores: what it starts keeps them.
template <class F>
auto on_server_cores(F&& f) {
  pin(server_cpus);
  struct Back {
    ~Back() { pin(driver_cpus); }
  } back;
  return f();
}

std::string tmux_command() {
  return "taskset -c " + cpu_list(server_cpus) + " tmux -L corvelane-bench-" + std::to_string(::getpid()) +
         " -f /dev/null ";
}

// "min / median / max" of three or more figures.
std::string spread(std::vector<double> v, const char* format = "%.1f") {
  std::sort(v.begin(), v.end());
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, v.front());
  std::snprintf(b, sizeof b, format, bench::median(v));
  std::snprintf(c, sizeof c, format, v.back());
  return std::string(a) + " / " + b + " / " + c;
}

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
  pin(server_cpus);
  struct Back {
    ~Back() { pin(driver_cpus); }
  } back;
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
  std::string tmux = tmux_command();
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
  pid_t pid = on_server_cores([&] { return spawn_on_pty("exec cat", master); });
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

// The echo of `cat` in a detached tmux session, through a tmux client attached on a
// pseudo-terminal of its own: a key goes to the client, which sends it to the tmux server, which
// writes it to the session's terminal and draws the echo back through the client. The status
// line is off, so every "x" in the client's output is an echo or a line `cat` printed.
std::optional<std::vector<double>> tmux_echo() {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) return std::nullopt;
  std::string tmux = tmux_command();
  bench::shell(tmux + "new-session -d -x 120 -y 32 'exec cat' \\; set -g status off");
  int master = -1;
  pid_t client = on_server_cores([&] { return spawn_on_pty("TERM=xterm-256color exec " + tmux + "attach", master); });
  std::size_t xs = 0;
  char buffer[8192];
  // Reads the client's output until `want` x's came, or for `quiet` when it is given.
  auto read_xs = [&](std::size_t want, int quiet_ms) {
    for (;;) {
      if (quiet_ms == 0 && xs >= want) return;
      pollfd fd{master, POLLIN, 0};
      if (::poll(&fd, 1, quiet_ms ? quiet_ms : 10000) <= 0) return;
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      xs += static_cast<std::size_t>(std::count(buffer, buffer + n, 'x'));
    }
  };
  read_xs(0, 500);  // the first screen
  std::size_t want = xs;
  std::vector<double> samples;
  for (int line = 0; line < kKeys / kLine; ++line) {
    for (int i = 0; i < kLine; ++i) {
      auto start = Clock::now();
      (void)!::write(master, "x", 1);
      read_xs(++want, 0);
      samples.push_back(ms_since(start) * 1000.0);
    }
    (void)!::write(master, "\r", 1);
    want += kLine;
    read_xs(want, 0);
  }
  bench::shell(tmux + "kill-server");
  ::close(master);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  return samples;
}

// A viewer that floods its own pane with input frames of 250 KiB (tab characters, two bytes each
// in JSON, within the typed-text limit) as fast as the server reads them, and reads whatever
// comes back, from one thread of the load driver's cores. The pane is made to take them without
// printing: raw mode without echo, into `cat` that writes nowhere.
class Flooder {
 public:
  Flooder(unsigned short port, const std::string& pane) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/panes/" + pane + "/terminal");
    ws_.read_message_max(64 * 1024 * 1024);
    // Each message in one frame, as a browser sends it.
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.write(boost::asio::buffer(Json{{"d", "stty raw -echo; echo FL''OOD; exec cat > /dev/null\r"}, {"t", "i"}}.dump()));
    std::string window;
    while (window.find("FLOOD") == std::string::npos) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      window += escaped_output(beast::buffers_to_string(buffer.data()));
    }
    frame_ = Json{{"d", std::string(125 * 1024, '\t')}, {"t", "i"}}.dump();
  }
  ~Flooder() { stop(); }

  // Floods until `stop`.
  void start() {
    stopping_ = false;
    frames_ = 0;
    thread_ = std::thread([this] {
      pin(load_cpus);
      io_.restart();
      // One read stays under way from the first run on; the writes stop with each run.
      if (!reading_) read();
      reading_ = true;
      writing_ = true;
      write();
      while (writing_) io_.run_for(50ms);
    });
  }
  // Stops flooding; the count of frames sent.
  long stop() {
    if (!thread_.joinable()) return frames_;
    stopping_ = true;
    thread_.join();
    return frames_;
  }

 private:
  void read() {
    ws_.async_read(incoming_, [this](beast::error_code ec, std::size_t) {
      incoming_.clear();
      if (!ec) read();
    });
  }
  void write() {
    ws_.async_write(boost::asio::buffer(frame_), [this](beast::error_code ec, std::size_t) {
      ++frames_;
      if (!ec && !stopping_) write();
      else writing_ = false;
    });
  }

  boost::asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer incoming_;
  std::string frame_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool reading_ = false, writing_ = false;  // on the flooding thread
  std::atomic<long> frames_{0};
};

// A pane whose `yes` floods its viewer with output, and the viewer, which reads on a thread of the
// load driver's cores and acknowledges each output frame as it reads it: the server paces it.
class OutputFlooder {
 public:
  OutputFlooder(unsigned short port, const std::string& pane) : ws_(port, "/panes/" + pane + "/terminal") {
    ws_.send(R"({"n":0,"t":"a"})");
    type(ws_, "echo RE''ADY\r");
    read_until("READY");
  }
  ~OutputFlooder() { stop(); }

  // Starts `yes` and reads its output until `stop`; returns once the flood is under way (8 MB
  // read), and counts the bytes read from then on. A viewer whose connection ended (it fell behind)
  // ends the program.
  void start() {
    stopping_ = false;
    ended_ = false;
    bytes_ = 0;
    type(ws_, "yes\r");
    thread_ = std::thread([this] {
      pin(load_cpus);
      while (!stopping_) {
        auto frame = ws_.next(120s);
        if (!frame || !frame->starts_with(R"({"d":)")) {
          if (frame) std::fprintf(stderr, "the flooded viewer got %s\n", frame->substr(0, 200).c_str());
          ended_ = true;
          return;
        }
        bytes_ += escaped_output(*frame).size();
        ws_.send(R"({"n":1,"t":"a"})");
      }
    });
    while (bytes_ < 8'000'000 && !ended_) std::this_thread::sleep_for(1ms);
    if (ended_) {
      std::fprintf(stderr, "the flooded viewer's connection ended\n");
      std::exit(1);
    }
    bytes_ = 0;
  }
  // Interrupts `yes` and reads until the prompt after it; the bytes of output (escaped) read since
  // the flood was under way.
  std::size_t stop() {
    if (!thread_.joinable()) return bytes_;
    stopping_ = true;
    thread_.join();
    type(ws_, "\x03");
    type(ws_, "echo ST''OP-" + std::to_string(++runs_) + "\r");
    read_until("STOP-" + std::to_string(runs_));
    return bytes_;
  }

 private:
  // Reads and acknowledges frames until the output holds `marker`.
  void read_until(const std::string& marker) {
    std::string window;
    while (auto frame = ws_.next(120s)) {
      ws_.send(R"({"n":1,"t":"a"})");
      window += escaped_output(*frame);
      if (window.find(marker) != std::string::npos) return;
      if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
    }
  }

  test::WebSocket ws_;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, ended_{false};
  std::atomic<std::size_t> bytes_{0};
  int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool echo_only = argc > 1 && std::string_view(argv[1]) == "echo";
  split_cores();
  auto home = fs::temp_directory_path() / ("corvelane-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "project");
  ::setenv("SHELL", "/bin/bash", 1);
  fs::path flood = home / "flood.txt";
  if (!echo_only) write_text(flood, kFlood);
  bench::Served served(home, home / "data" / "corvelane.db");
  pin(driver_cpus);  // the server's threads were started on the server's cores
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
  std::printf("terminal WebSocket, %u server threads; server and anchors on cores %s, load driver on %s\n",
              served.threads, cpu_list(server_cpus).c_str(), cpu_list(driver_cpus).c_str());
  std::printf("every figure: min / median / max of %d runs\n", kRuns);

  // Throughput.
  std::string id = shell_pane();
  auto ws = viewer(id);
  std::vector<double> ours, bare, tmux;
  for (int run = 0; run < kRuns && !echo_only; ++run) {
    std::string marker = "END-OF-RUN-" + std::to_string(run);
    ours.push_back(bench::time_ms([&] {
      type(ws, "cat '" + flood.string() + "'; echo END''-OF-RUN-" + std::to_string(run) + "\r");
      if (!read_until(ws, marker)) std::fprintf(stderr, "the run's end never arrived\n");
    }));
    if (auto t = tmux_flood(flood)) tmux.push_back(*t);
    bare.push_back(bare_flood(flood));
  }
  if (!echo_only) {
    std::printf("50 MB printed until its last byte is read, ms:\n");
    std::printf("  %-34s %s\n", "WebSocket client", spread(ours, "%.0f").c_str());
    if (!tmux.empty())
      std::printf("  %-34s %s   (WebSocket/tmux, medians: %.2fx; goal: at most 1x)\n", "tmux, detached (anchor)",
                  spread(tmux, "%.0f").c_str(), bench::median(ours) / bench::median(tmux));
    else
      std::printf("  tmux is not installed (scripts/setup.sh installs it)\n");
    std::printf("  %-34s %s   (WebSocket/bare, medians: %.2fx)\n", "bare pseudo-terminal",
                spread(bare, "%.0f").c_str(), bench::median(ours) / bench::median(bare));
  }

  // Echo round trip.
  if (echo_only) std::this_thread::sleep_for(2s);  // the server's start-up work is done
  type(ws, "echo ST''ART; exec cat\r");
  read_until(ws, "START\\r\\n");
  std::vector<double> socket_med, tmux_med, bare_med, socket_p99, flooded_med, flooded_p99, flood_rate;
  std::vector<double> output_med, output_p99, output_rate;
  std::string flooded = shell_pane(), printing = shell_pane();
  Flooder flooder(port, flooded);
  OutputFlooder yes(port, printing);
  for (int run = 0; run < kRuns; ++run) {
    auto socket_us = socket_echo(ws);
    socket_med.push_back(percentile(socket_us, 0.5));
    socket_p99.push_back(percentile(socket_us, 0.99));
    // The same echo while another viewer floods its own pane.
    flooder.start();
    auto flooding = Clock::now();
    auto flooded_us = socket_echo(ws);
    double seconds = ms_since(flooding) / 1000.0;
    flood_rate.push_back(static_cast<double>(flooder.stop()) / seconds);
    flooded_med.push_back(percentile(flooded_us, 0.5));
    flooded_p99.push_back(percentile(flooded_us, 0.99));
    // The same echo while another pane floods its viewer with output.
    yes.start();
    auto printing_from = Clock::now();
    auto printed_us = socket_echo(ws);
    double printed_s = ms_since(printing_from) / 1000.0;
    output_rate.push_back(static_cast<double>(yes.stop()) / 1e6 / printed_s);
    output_med.push_back(percentile(printed_us, 0.5));
    output_p99.push_back(percentile(printed_us, 0.99));
    if (auto t = tmux_echo()) tmux_med.push_back(percentile(*t, 0.5));
    bare_med.push_back(percentile(bare_echo(), 0.5));
  }
  std::printf("keystroke echo round trip of cat in canonical mode, median us of %d keys:\n", kKeys);
  std::printf("  %-34s %s   (p99 %s)\n", "WebSocket", spread(socket_med).c_str(), spread(socket_p99).c_str());
  std::printf("  %-34s %s   (p99 %s; flooded/idle, medians: %.2fx; goal: at most 2x; %s frames a second)\n",
              "  while a viewer floods its pane", spread(flooded_med).c_str(), spread(flooded_p99).c_str(),
              bench::median(flooded_med) / bench::median(socket_med), spread(flood_rate, "%.0f").c_str());
  std::printf("  %-34s %s   (p99 %s; flooded/idle, medians: %.2fx; goal: at most 2x; %s MB a second read)\n",
              "  while a pane floods with output", spread(output_med).c_str(), spread(output_p99).c_str(),
              bench::median(output_med) / bench::median(socket_med), spread(output_rate, "%.0f").c_str());
  if (!tmux_med.empty())
    std::printf("  %-34s %s   (WebSocket/tmux, medians: %.2fx; goal: at most 1.2x)\n", "tmux, attached client (anchor)",
                spread(tmux_med).c_str(), bench::median(socket_med) / bench::median(tmux_med));
  std::printf("  %-34s %s\n", "bare pseudo-terminal", spread(bare_med).c_str());
  if (echo_only) {
    holds::watched = nullptr;
    served.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }

  // Twenty terminals: GET /panes idle and while they print, the Inner holds meanwhile, memory. The
  // panes of the echo rows go first: the twenty are the only ones.
  for (const auto& pane : {id, flooded, printing}) api.call(http::verb::delete_, "/panes/" + pane);
  long before = rss_kib();
  std::vector<std::string> ids;
  std::vector<test::WebSocket> viewers;
  for (int i = 0; i < kPanes; ++i) {
    ids.push_back(shell_pane());
    viewers.push_back(viewer(ids.back()));
  }
  std::this_thread::sleep_for(2s);
  long idle = rss_kib();
  // GET /panes every `kListEvery` while `more`: a window of printing gives several hundred times,
  // so that its p99 is not just its second slowest. Every answer must be the list of the panes:
  // the time of any other answer measures nothing, and the program ends.
  auto list_p99 = [&](const std::function<bool()>& more) {
    std::vector<double> ms;
    while (more()) {
      std::pair<int, Json> answer;
      ms.push_back(bench::time_ms([&] { answer = api.call(http::verb::get, "/panes"); }));
      if (answer.first != 200 || !answer.second.is_array() || answer.second.size() != ids.size()) {
        std::fprintf(stderr, "GET /panes answered %d %s\n", answer.first, answer.second.dump().substr(0, 200).c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(kListEvery);
    }
    return ms;
  };
  // Moves the pane shells to `cores`; the commands they start from then on run there too.
  auto place = [&](const cpu_set_t& cores) {
    auto inner = state->lock();
    for (auto& p : ids)
      if (auto& t = *inner->terminals.at(p); t.pid) sched_setaffinity(*t.pid, sizeof cores, &cores);
  };
  // The figures of one window in which every pane prints `kBusy` bytes.
  struct Printing {
    std::vector<double> took, p99, median, longest, over_ms, switched, kept;
    void window(const std::vector<double>& list_ms, double ms) {
      took.push_back(ms);
      p99.push_back(percentile(list_ms, 0.99));
      median.push_back(percentile(list_ms, 0.5));
      longest.push_back(static_cast<double>(holds::longest_ns.load()) / 1e6);
      over_ms.push_back(static_cast<double>(holds::over_ms.load()));
      kept.push_back(static_cast<double>(holds::longest_kept_ns.load()) / 1e6);
      switched.push_back(static_cast<double>(holds::switched_over_ms.load()));
    }
  };
  // Until the panes are idle again and the logs of the last window are saved (a pane's log is
  // saved once its output has been quiet for a moment).
  auto settle = [&] {
    std::this_thread::sleep_for(1500ms);
    server::terminals::wait_saves();
  };
  int windows = 0;
  auto print_all = [&](Printing& into) {
    settle();
    holds::longest_ns = 0;
    holds::count = 0;
    holds::over_ms = 0;
    holds::longest_kept_ns = 0;
    holds::switched_over_ms = 0;
    auto printing = Clock::now();
    std::string done = "BUSY-DONE-" + std::to_string(windows++);
    for (int i = 0; i < kPanes; ++i)
      type(viewers[i], "head -c " + std::to_string(kBusy) + " '" + flood.string() + "'; echo " +
                           done.substr(0, 2) + "''" + done.substr(2) + "\r");
    std::atomic<int> finished{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kPanes; ++i)
      readers.emplace_back([&, i] {
        pin(load_cpus);
        read_until(viewers[i], done);
        finished++;
      });
    auto busy_ms = list_p99([&] { return finished.load() < kPanes; });
    for (auto& t : readers) t.join();
    into.window(busy_ms, ms_since(printing));
  };
  std::vector<double> idle_p99;
  Printing apart, shared;  // the printing programs on the load's cores; on the server's
  pin(prober_cpus);
  for (int run = 0; run < kRuns; ++run) {
    settle();
    int asked = 0;
    auto idle_ms = list_p99([&] { return asked++ < kIdleLists; });
    idle_p99.push_back(percentile(idle_ms, 0.99));
    place(load_cpus);
    print_all(apart);
    place(server_cpus);
    print_all(shared);
  }
  pin(driver_cpus);
  long right_after = rss_kib();
  std::size_t smallest = SIZE_MAX;
  for (auto& p : ids) {
    auto inner = state->lock();
    auto& t = *inner->terminals.at(p);
    std::lock_guard out(t.out);
    smallest = std::min(smallest, t.scrollback.size());
  }
  std::this_thread::sleep_for(6s);  // the last saves are queued
  server::terminals::wait_saves();
  long full = rss_kib();
  ::malloc_trim(0);
  long trimmed = rss_kib();
  auto report = [&](const Printing& f) {
    std::printf("  %-34s %s\n", "printing took, ms", spread(f.took, "%.0f").c_str());
    std::printf("  %-34s %s   (median %s; busy/idle p99, medians: %.2fx; goal: at most 3x)\n",
                "GET /panes p99 while printing, ms", spread(f.p99, "%.2f").c_str(), spread(f.median, "%.2f").c_str(),
                bench::median(f.p99) / bench::median(idle_p99));
    std::printf("  %-34s %s   (goal: at most 2 ms; holds over 1 ms: %s, of them with their thread taken off its core: %s)\n",
                "longest Inner hold, ms", spread(f.longest, "%.3f").c_str(), spread(f.over_ms, "%.0f").c_str(),
                spread(f.switched, "%.0f").c_str());
    std::printf("  %-34s %s\n", "  of holds that kept their core, ms", spread(f.kept, "%.3f").c_str());
  };
  std::printf("%d shell panes, each with a WebSocket viewer, all printing %zu MB at once:\n", kPanes,
              kBusy / 1'000'000);
  std::printf("  %-34s %s\n", "GET /panes p99 idle (anchor), ms", spread(idle_p99, "%.2f").c_str());
  std::printf(" the printing shells and commands on the load driver's cores (%s; the requests from %s):\n",
              cpu_list(load_cpus).c_str(), cpu_list(prober_cpus).c_str());
  report(apart);
  std::printf(" the same on the server's own cores (%s): %d shells, their commands and the server share them\n",
              cpu_list(server_cpus).c_str(), kPanes);
  report(shared);
  std::printf("  resident memory: %ld MiB before, %ld MiB idle (+%ld KiB a pane); full scrollbacks (smallest %zu KiB):"
              " %ld MiB as the printing ends, %ld MiB once the log saves are done, %ld MiB after malloc_trim\n",
              before / 1024, idle / 1024, (idle - before) / kPanes, smallest / 1024, right_after / 1024, full / 1024,
              trimmed / 1024);
  viewers.clear();
  for (auto& p : ids) api.call(http::verb::delete_, "/panes/" + p);

  // Viewers that never read.
  std::string quiet = shell_pane();
  {
    auto filler = viewer(quiet);
    type(filler, "head -c 2200000 '" + flood.string() + "'; echo FI''LLED\r");
    read_until(filler, "FILLED");
  }
  std::this_thread::sleep_for(1s);
  std::size_t scrollback = 0;
  {
    auto inner = state->lock();
    auto& t = *inner->terminals.at(quiet);
    std::lock_guard out(t.out);
    scrollback = t.scrollback.size();
  }
  std::vector<double> added;
  for (int run = 0; run < kRuns; ++run) {
    ::malloc_trim(0);
    long at_start = rss_kib();
    std::vector<test::WebSocket> silent;
    for (int i = 0; i < kSilent; ++i) silent.emplace_back(port, "/panes/" + quiet + "/terminal");
    {
      // A viewer that reads its replay: the silent ones have theirs by then, or are writing it.
      test::WebSocket reading(port, "/panes/" + quiet + "/terminal");
      (void)reading.next(60s);
    }
    std::this_thread::sleep_for(1s);
    added.push_back(static_cast<double>(rss_kib() - at_start) / 1024.0);
    silent.clear();
    std::this_thread::sleep_for(1s);
  }
  std::printf("%d viewers that never read, on a pane with a full scrollback (%zu KiB):\n", kSilent, scrollback / 1024);
  std::printf("  %-34s %s   (goal: at most 50 MB)\n", "resident memory added, MiB", spread(added).c_str());

  holds::watched = nullptr;
  served.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
