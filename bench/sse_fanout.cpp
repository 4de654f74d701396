// Measures the activity stream's fan-out: how many events per second reach 1, 10 and 100 open
// stream clients, and how long one event takes from publish to arrival at a client (median and
// 99th percentile). The server core runs in-process on a free loopback port with a temporary
// home; the clients are plain sockets read by one polling thread. Figures only.
//
//   cmake --build build --target bench_sse_fanout && build/bench/bench_sse_fanout [clients...]
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/loopback.hpp"
#include "server/app/serve.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr long kBatch = 256;                 // events published before waiting (below the bus capacity)
constexpr auto kThroughputTime = 3s;         // how long each throughput run publishes
constexpr int kLatencySamples = 300;         // single events timed from publish to arrival

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int connect_stream(unsigned short port) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request = "GET /activity/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: text/event-stream\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// The value after `"key":` in a line, or -1.
long long member(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtoll(line.data() + at + key.size(), nullptr, 10);
}

struct Client {
  int fd = -1;
  std::string buffer;
  bool headers_done = false;
  std::atomic<long long> last_seq{-1};
  std::atomic<long> snapshots{0};  // "engines.updated" seen: the first snapshot and any fresh one
};

// Reads every client until told to stop; records the arrival delay of timed events.
class Readers {
 public:
  Readers(std::vector<std::unique_ptr<Client>>& clients) : clients_(clients) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
  }
  std::vector<long long> take_delays() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

 private:
  void loop() {
    std::vector<pollfd> fds;
    for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
    char buf[1 << 16];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          fds[i].fd = -1;
          continue;
        }
        consume(*clients_[i], std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  void consume(Client& c, std::string_view bytes) {
    long long arrived = now_ns();
    c.buffer.append(bytes);
    if (!c.headers_done) {
      auto end = c.buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      c.buffer.erase(0, end + 4);
      c.headers_done = true;
    }
    // Chunk size lines and blank lines are skipped; only "data: " lines count.
    std::size_t start = 0;
    while (true) {
      auto nl = c.buffer.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(c.buffer.data() + start, nl - start);
      start = nl + 1;
      if (!line.starts_with("data: ")) continue;
      if (line.find("\"engines.updated\"") != std::string_view::npos) {
        c.snapshots++;
        continue;
      }
      long long seq = member(line, "\"seq\":");
      if (seq < 0) continue;
      long long sent = member(line, "\"t\":");
      if (sent > 0) {
        std::lock_guard lock(mutex_);
        delays_.push_back(arrived - sent);
      }
      c.last_seq.store(seq);
    }
    c.buffer.erase(0, start);
  }

  std::vector<std::unique_ptr<Client>>& clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<long long> delays_;
};

bool wait_all(std::vector<std::unique_ptr<Client>>& clients, long long seq, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool all = true;
    for (auto& c : clients)
      if (c->last_seq.load() < seq) {
        all = false;
        break;
      }
    if (all) return true;
    std::this_thread::yield();
  }
  return false;
}

double percentile(std::vector<long long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;  // microseconds
}

void run(const server::State& state, unsigned short port, int count, long long& seq) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Client>();
    c->fd = connect_stream(port);
    if (c->fd < 0) {
      std::fprintf(stderr, "cannot connect client %d\n", i);
      return;
    }
    clients.push_back(std::move(c));
  }
  Readers readers(clients);
  // Every client is subscribed once it has its first snapshot.
  auto deadline = Clock::now() + 10s;
  for (auto& c : clients)
    while (c->snapshots.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);

  // Throughput: batches below the bus capacity, each waited for at every client.
  long long first = seq + 1;
  auto start = Clock::now();
  while (Clock::now() - start < kThroughputTime) {
    for (long i = 0; i < kBatch; ++i) {
      auto inner = state.lock();
      inner->publish({{"type", "bench"}, {"seq", ++seq}});
    }
    if (!wait_all(clients, seq, 30s)) {
      std::fprintf(stderr, "clients stopped receiving\n");
      return;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double events = static_cast<double>(seq - first + 1);
  long fresh = 0;
  for (auto& c : clients) fresh += c->snapshots.load() - 1;

  // Latency: one event at a time, timed from just before the publish to its arrival.
  readers.take_delays();
  for (int i = 0; i < kLatencySamples; ++i) {
    {
      auto inner = state.lock();
      inner->publish({{"type", "bench"}, {"seq", ++seq}, {"t", now_ns()}});
    }
    if (!wait_all(clients, seq, 30s)) break;
    std::this_thread::sleep_for(1ms);
  }
  auto delays = readers.take_delays();

  std::printf("%4d clients: %10.0f events/s per client, %11.0f deliveries/s, latency median %7.1f us, p99 %7.1f us"
              " (%zu samples, %ld fresh snapshots)\n",
              count, events / seconds, events * count / seconds, percentile(delays, 0.5), percentile(delays, 0.99),
              delays.size(), fresh);
  for (auto& c : clients) ::close(c->fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};

  auto home = fs::temp_directory_path() / ("corvelane-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  auto port = test::free_port();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("CORVELANE_FAKE_ENGINE", "1", 1);
  ::setenv("CORVELANE_TEST_PORT", std::to_string(port).c_str(), 1);

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));
  server::Control control;
  std::promise<void> done;
  boost::asio::co_spawn(io, server::serve(control, home / "corvelane.db"),
                        [&done](std::exception_ptr, server::Status) { done.set_value(); });
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

  std::optional<server::State> state;
  for (int i = 0; i < 1000 && !state; ++i) {
    state = control.state();
    if (!state) std::this_thread::sleep_for(10ms);
  }
  if (!state) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("activity stream fan-out, %u server threads, batches of %ld events\n", threads, kBatch);
  long long seq = 0;
  for (int count : counts) run(*state, port, count, seq);

  state.reset();
  control.stop();
  done.get_future().wait_for(20s);
  io.stop();
  for (auto& t : workers) t.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
