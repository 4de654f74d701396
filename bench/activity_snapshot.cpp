// Times GET /workspaces on a store of many threads (20,000 by default) while activity streams
// (100 by default) open at once, beside the same GET without them, and how long each stream waits
// for the whole of its snapshot. Each run times the GETs of one window twice: first alone (the
// anchor), then with the streams opening at its start; the anchor's answer is checked before any
// timing. The server runs in-process on the first half of the usable cores; the GET loop and the
// streams' reader run on the other half. Three runs, printed as min/median/max. Figures only.
//
//   cmake --build build --target bench_activity_snapshot &&
//     taskset -c 0-7 build/bench/bench_activity_snapshot [threads [streams]]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/loopback.hpp"
#include "server/core/record.hpp"
#include "served.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 3;
constexpr auto kWindow = 3s;  // how long the GETs of one side are timed

using bench::cores_text;
using bench::pin_self;

// One GET on a fresh connection: the status and the body.
std::pair<int, std::string> get(unsigned short port, const std::string& target) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return {0, ""};
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  for (;;) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  auto body = answer.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : answer.substr(body + 4)};
}

// The 99th percentile of the GET times (ms) taken during `window`.
double get_p99(unsigned short port, Clock::duration window) {
  std::vector<double> times;
  auto end = Clock::now() + window;
  while (Clock::now() < end) {
    auto start = Clock::now();
    auto [status, body] = get(port, "/workspaces");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) {
      std::fprintf(stderr, "GET /workspaces answered %d\n", status);
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

// Opens `count` activity streams at once and reads each until its snapshot (`events` events) is
// whole; the longest wait from the opening to that, in ms. The streams are closed after.
double open_streams(unsigned short port, int count, std::size_t events) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Stream {
    int fd;
    std::size_t seen = 0;
    std::string tail;
    double at = -1;
  };
  std::vector<Stream> streams(static_cast<std::size_t>(count));
  auto start = Clock::now();
  std::string request = "GET /activity/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].fd = test::connect_loopback(port);
    ::send(streams[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  std::size_t done = 0;
  std::vector<char> buffer(1 << 20);
  const std::string kData = "data: ";
  while (done < streams.size()) {
    epoll_event ready[64];
    int n = ::epoll_wait(ep, ready, 64, 60000);
    if (n <= 0) {
      std::fprintf(stderr, "streams stalled: %zu of %d have their snapshot\n", done, count);
      std::exit(1);
    }
    for (int k = 0; k < n; ++k) {
      auto& s = streams[ready[k].data.u64];
      auto got = ::recv(s.fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        std::fprintf(stderr, "a stream ended before its snapshot\n");
        std::exit(1);
      }
      // Counts the event lines, a "data: " split between reads included.
      std::string text = s.tail + std::string(buffer.data(), static_cast<std::size_t>(got));
      for (auto at = text.find(kData); at != std::string::npos; at = text.find(kData, at + 1)) ++s.seen;
      s.tail = text.substr(text.size() - std::min(text.size(), kData.size() - 1));
      if (s.tail.find(kData.substr(0, 1)) == std::string::npos) s.tail.clear();
      if (s.at < 0 && s.seen >= events) {
        s.at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++done;
      }
    }
  }
  double longest = 0;
  for (auto& s : streams) {
    longest = std::max(longest, s.at);
    ::close(s.fd);
  }
  ::close(ep);
  return longest;
}

void print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s min %9.2f  median %9.2f  max %9.2f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 100;
  const auto cores = bench::split_cores();
  std::string tmpl = (fs::temp_directory_path() / "bench-activity-snapshot-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::path db = root / "corvelane.db";

  pin_self(cores.serving);  // the server's threads start here and keep these cores
  bench::Served served(root / "home", db);
  pin_self(cores.driving);
  std::printf("server cores %s, driver cores %s; %d threads, %d streams\n", cores_text(cores.serving).c_str(),
              cores_text(cores.driving).c_str(), threads, streams);

  // One workspace through the store, the threads in one transaction of a connection of our own.
  const std::string workspace = server::uid();
  {
    auto inner = served.state->lock();
    Json record{{"id", workspace}, {"name", "ws"}, {"path", root.string()}, {"pinned", false}, {"createdAt", server::now()}};
    if (!inner->updated(server::Table::workspaces, record)) {
      std::fprintf(stderr, "the workspace was not stored\n");
      return 1;
    }
  }
  {
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(conn, 10000);
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "INSERT INTO threads (id, parent, data) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    for (int i = 0; i < threads; ++i) {
      std::string id = server::uid();
      Json record{{"id", id},           {"workspaceId", workspace}, {"title", "Thread " + std::to_string(i)},
                  {"status", "idle"},   {"engine", "claude"},       {"createdAt", server::now()},
                  {"updatedAt", server::now()}};
      std::string data = server::compact(record);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, workspace.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(conn));
        return 1;
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    sqlite3_close(conn);
  }

  // The anchor's answer: the one workspace.
  auto [status, body] = get(served.port, "/workspaces");
  auto list = Json::parse(body, nullptr, false);
  if (status != 200 || !list.is_array() || list.size() != 1 || list[0]["id"] != workspace) {
    std::fprintf(stderr, "GET /workspaces answered %d: %s\n", status, body.c_str());
    return 1;
  }
  // A snapshot: the workspace, the engine list and every thread (no tabs, panes or notifications).
  const std::size_t events = 2 + static_cast<std::size_t>(threads);
  if (open_streams(served.port, 1, events) < 0) return 1;

  std::vector<double> alone, loaded, ratio, waits;
  for (int run = 0; run < kRuns; ++run) {
    double a = get_p99(served.port, kWindow);
    std::atomic<double> longest{0};
    std::thread opener([&] { longest = open_streams(served.port, streams, events); });
    double b = get_p99(served.port, kWindow);
    opener.join();
    alone.push_back(a);
    loaded.push_back(b);
    ratio.push_back(b / a);
    waits.push_back(longest.load());
    std::printf("run %d: GET /workspaces p99 %.2f ms alone, %.2f ms while %d streams open; longest snapshot wait %.0f ms\n",
                run + 1, a, b, streams, longest.load());
  }
  print("GET /workspaces p99, alone", alone, "ms");
  print("GET /workspaces p99, while the streams open", loaded, "ms");
  print("ratio", ratio, "x");
  print("longest wait for a whole snapshot", waits, "ms");
  served.stop();
  fs::remove_all(root);
  return 0;
}
