// Measures the activity stream's fan-out: how many events per second reach 1, 10 and 100 open
// stream clients, and how long one event takes from publish to arrival at a client (median and
// 99th percentile). The server core runs in-process on a free loopback port with a temporary
// home; the clients are plain sockets read by one polling thread. The anchor is a plain epoll
// broadcaster measured the same way: each publish hands it one frame, and it writes that frame
// to every client. Figures only.
//
// Then bursts: 10,000 events published at once, without waiting for any client, three times for
// each side; the figure is the rate at which the whole burst reaches every client (events a second
// per client, min/median/max) and how many fresh snapshots the clients got meanwhile (a client
// that fell behind gets one). The server and the broadcaster run on the first half of the usable
// cores, the clients' reading thread on the other half.
//
//   cmake --build build --target bench_sse_fanout && build/bench/bench_sse_fanout [clients...]
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/loopback.hpp"
#include "served.hpp"
#include "support.hpp"
#include "server/app/serve.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr long kBatch = 256;                 // events published before waiting (below the bus capacity)
constexpr auto kThroughputTime = 3s;         // how long each throughput run publishes
constexpr int kLatencySamples = 300;         // single events timed from publish to arrival
constexpr long kBurst = 10000;               // events of one burst
constexpr int kBursts = 3;

// The cores of the measured side and of the clients' reader: two halves of the usable ones.
std::vector<int> g_serving, g_driving;

void split_cores() {
  auto cores = bench::split_cores();
  g_serving = std::move(cores.serving);
  g_driving = std::move(cores.driving);
}

using bench::cores_text;
using bench::pin_self;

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
    pin_self(g_driving);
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

// The anchor: one thread on epoll that accepts clients, reads their requests away and answers
// each with a chunked event-stream head and a first snapshot frame; `publish` queues one frame
// and wakes it through an eventfd, and it writes the queued frames to every client in turn.
class Broadcaster {
 public:
  Broadcaster() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("broadcaster");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listener_);
    add(wake_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Broadcaster() {
    stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }
  unsigned short port() const { return port_; }

  void publish(std::string_view data) {
    {
      std::lock_guard lock(mutex_);
      pending_ += chunk("data: " + std::string(data) + "\n\n");
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  static std::string chunk(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n";
  }
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void loop() {
    epoll_event events[64];
    char buf[4096];
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
                             chunk("data: {\"type\":\"engines.updated\"}\n\n");
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients_.push_back(client);
          add(client);
        } else if (fd == wake_) {
          std::uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          std::string frames;
          {
            std::lock_guard lock(mutex_);
            frames.swap(pending_);
          }
          for (int client : clients_) write_all(client, frames);
        } else {
          // The request head arrives once; the answer's head follows it.
          if (::recv(fd, buf, sizeof buf, 0) > 0) write_all(fd, head);
          else ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
  }

  int listener_ = -1, wake_ = -1, epoll_ = -1;
  unsigned short port_ = 0;
  std::vector<int> clients_;  // used by the loop's thread only
  std::mutex mutex_;
  std::string pending_;  // guarded by `mutex_`
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The rates of one side's bursts (events a second per client) and the fresh snapshots they cost.
struct Burst {
  double min = 0, median = 0, max = 0;
  long fresh = 0;
};
Burst g_last_burst;

// Publishes one event: its sequence number and, when not 0, its publish time.
using Publish = std::function<void(long long seq, long long sent)>;

// Runs `count` clients against the stream on `port`; answers the latency percentiles (median,
// 99th) in microseconds.
std::pair<double, double> run(const char* label, const Publish& publish, unsigned short port, int count,
                              long long& seq) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Client>();
    c->fd = connect_stream(port);
    if (c->fd < 0) {
      std::fprintf(stderr, "cannot connect client %d\n", i);
      return {0, 0};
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
    for (long i = 0; i < kBatch; ++i) publish(++seq, 0);
    if (!wait_all(clients, seq, 30s)) {
      std::fprintf(stderr, "clients stopped receiving\n");
      return {0, 0};
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double events = static_cast<double>(seq - first + 1);
  long fresh = 0;
  for (auto& c : clients) fresh += c->snapshots.load() - 1;

  // Latency: one event at a time, timed from just before the publish to its arrival.
  readers.take_delays();
  for (int i = 0; i < kLatencySamples; ++i) {
    publish(++seq, now_ns());
    if (!wait_all(clients, seq, 30s)) break;
    std::this_thread::sleep_for(1ms);
  }
  auto delays = readers.take_delays();

  std::pair<double, double> latency{percentile(delays, 0.5), percentile(delays, 0.99)};
  std::printf("%-11s %4d clients: %10.0f events/s per client, %11.0f deliveries/s, latency median %7.1f us, p99 %7.1f us"
              " (%zu samples, %ld fresh snapshots)\n",
              label, count, events / seconds, events * count / seconds, latency.first, latency.second, delays.size(),
              fresh);

  // Bursts: every event published at once; the clock stops when the last one has reached every
  // client.
  std::vector<double> rates;
  long burst_fresh = 0;
  for (int b = 0; b < kBursts; ++b) {
    long before = 0;
    for (auto& c : clients) before += c->snapshots.load();
    auto start = Clock::now();
    for (long i = 0; i < kBurst; ++i) publish(++seq, 0);
    if (!wait_all(clients, seq, 60s)) {
      std::fprintf(stderr, "clients stopped receiving\n");
      break;
    }
    rates.push_back(static_cast<double>(kBurst) / std::chrono::duration<double>(Clock::now() - start).count());
    long after = 0;
    for (auto& c : clients) after += c->snapshots.load();
    burst_fresh += after - before;
    std::this_thread::sleep_for(100ms);
  }
  std::sort(rates.begin(), rates.end());
  Burst burst{rates.empty() ? 0 : rates.front(), rates.empty() ? 0 : rates[rates.size() / 2],
              rates.empty() ? 0 : rates.back(), burst_fresh};
  std::printf("%-11s %4d clients: bursts of %ld events: %8.0f / %8.0f / %8.0f events/s per client (min/median/max of %d),"
              " %ld fresh snapshots\n",
              label, count, kBurst, burst.min, burst.median, burst.max, kBursts, burst.fresh);
  g_last_burst = burst;
  for (auto& c : clients) ::close(c->fd);
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};

  // The measured side (server or broadcaster, and the publisher) on one half of the cores; the
  // clients' reader pins itself to the other half.
  split_cores();
  pin_self(g_serving);
  std::printf("serving on cores %s, clients read on cores %s\n", cores_text(g_serving).c_str(),
              cores_text(g_driving).c_str());
  auto home = fs::temp_directory_path() / ("corvelane-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  bench::Served served(home, home / "corvelane.db");
  auto& state = served.state;
  auto port = served.port;
  unsigned threads = served.threads;
  std::printf("activity stream fan-out, %u server threads, batches of %ld events\n", threads, kBatch);
  long long seq = 0;
  Publish to_server = [&](long long n, long long sent) {
    Json event{{"type", "bench"}, {"seq", n}};
    if (sent != 0) event["t"] = sent;
    auto inner = state->lock();
    inner->publish(std::move(event));
  };
  for (int count : counts) {
    auto ours = run("server", to_server, port, count, seq);
    Burst ours_burst = g_last_burst;
    long long anchor_seq = 0;
    Broadcaster broadcaster;
    Publish to_anchor = [&](long long n, long long sent) {
      std::string event = "{\"type\":\"bench\",\"seq\":" + std::to_string(n);
      if (sent != 0) event += ",\"t\":" + std::to_string(sent);
      broadcaster.publish(event + "}");
    };
    auto anchor = run("epoll (C)", to_anchor, broadcaster.port(), count, anchor_seq);
    Burst anchor_burst = g_last_burst;
    std::printf("%4d clients: bursts of %ld events at %.0f events/s per client (median) against the broadcaster's"
                " %.0f: %.2fx; %ld fresh snapshots\n",
                count, kBurst, ours_burst.median, anchor_burst.median,
                anchor_burst.median > 0 ? ours_burst.median / anchor_burst.median : 0.0, ours_burst.fresh);
    std::printf("%4d clients: p99 %.1f us against the broadcaster's %.1f us: %.2fx; median %.2fx\n", count,
                ours.second, anchor.second, anchor.second > 0 ? ours.second / anchor.second : 0.0,
                anchor.first > 0 ? ours.first / anchor.first : 0.0);
  }

  served.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
