// The server loop under slow, stalled, greedy and malformed clients: deadlines, the connection
// cap, answers to refused requests, HEAD, large answers written from their file, and the stop.
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "loopback.hpp"
#include "server/app/guard.hpp"
#include "server/http/connection.hpp"
#include "support.hpp"

namespace {

// How many runs of the /stream handler have seen a write fail and ended.
std::atomic<int> streams_ended{0};

using test::Json;
using namespace std::chrono_literals;

// A raw client socket that sends bytes and watches for the server's answer and close.
class Raw {
 public:
  explicit Raw(unsigned short port) : fd_(test::connect_loopback(port)) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the server closes or `wait` passes; answers whether it closed.
  bool closed_within(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until the received bytes hold `needle` or `wait` passes.
  bool received(std::string_view needle, std::chrono::milliseconds wait = test::kHang) {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (got_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }
  // Makes the receive buffer small, so that a large answer stalls soon.
  void shrink_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  int fd_;
  std::string got_;
};

// The bare server loop with short deadlines around a small route table; with a peer check, the
// refused peers are answered by the guard's refusal.
class Loop {
 public:
  explicit Loop(http::Limits limits, http::PeerCheck peer_ok = nullptr) : port_(test::free_port()) {
    http::Router table;
    table.add("GET", "/items/{id}", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"id", req.param("id")}});
    });
    table.add("POST", "/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"length", req.body.size()}});
    });
    // What the handler was given: its parameter, query, header names in order and body.
    table.add("GET,POST", "/seen/{id}", [](http::Request& req) -> asio::awaitable<http::Response> {
      Json names = Json::array();
      for (auto& [name, value] : req.headers) names.push_back(name);
      co_return http::Response::json(
          200, {{"id", req.param("id")}, {"query", req.query}, {"headers", names}, {"body", req.body}});
    });
    table.add("GET", "/ordered", [](http::Request&) -> asio::awaitable<http::Response> {
      auto res = http::Response::text(200, "hello", "text/plain");
      res.add_header("x-b", "2");
      res.add_header("x-a", "1");
      co_return res;
    });
    table.add("GET", "/nothing", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::empty(204);
    });
    table.add("GET", "/big", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::string(32 * 1024 * 1024, 'x'));
    });
    // An event stream that writes as long as its writes succeed.
    table.add("GET", "/stream", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response res;
      res.set_header("content-type", "text/event-stream");
      res.stream = [](http::StreamWrite write, runtime::Token) -> asio::awaitable<void> {
        const std::string chunk(256 * 1024, 'e');
        while (co_await write(chunk)) {
        }
        streams_ended.fetch_add(1);
      };
      co_return res;
    });
    auto shared = std::make_shared<http::Router>(std::move(table));
    http::Handler app = [shared](http::Request& r) { return (*shared)(r); };
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    http::Handler refused = app;
    if (peer_ok)
      refused = [log = server::app::RefusalLog(server::app::kRefusedOtherUser, io_.get_executor(), token_)](
                    http::Request&) -> asio::awaitable<http::Response> { co_return server::app::refuse(log); };
    asio::co_spawn(io_, http::serve(*acceptor_, app, token_, std::move(peer_ok), std::move(refused), limits),
                   [this](std::exception_ptr) { done_.set_value(); });
    finished_ = done_.get_future();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    token_.cancel();
    finished_.wait_for(10s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  // Starts the stop; answers whether serving ended within `wait`.
  bool stops_within(std::chrono::milliseconds wait) {
    token_.cancel();
    return finished_.wait_for(wait) == std::future_status::ready;
  }

 private:
  unsigned short port_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  runtime::Token token_;
  std::promise<void> done_;
  std::future<void> finished_;
  std::vector<std::thread> threads_;
};

http::Limits short_limits() {
  http::Limits limits;
  limits.head = 300ms;
  limits.body = 300ms;
  limits.stall = 300ms;
  limits.idle = 300ms;
  limits.stop_grace = 300ms;
  return limits;
}

// Each slow client is closed after its deadline (300 ms here; 30 or 60 s by default).
TEST(ServerLoop, SlowHeadStalledBodyAndIdleKeepAliveAreClosed) {
  Loop loop(short_limits());
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"slow head", "GET /items/a HTTP/1.1\r\nHo"},
      {"stalled body", "POST /echo HTTP/1.1\r\n" + loop.host() + "Content-Length: 100\r\n\r\nx"},
      {"idle keep-alive", "GET /items/a HTTP/1.1\r\n" + loop.host() + "\r\n"},
      {"nothing sent", ""},
  };
  for (auto& c : cases) {
    Raw raw(loop.port());
    ASSERT_TRUE(raw.ok());
    raw.send(c.bytes);
    EXPECT_TRUE(raw.closed_within(test::kWithinShortLimits)) << c.name;
    if (c.name == "idle keep-alive") EXPECT_NE(raw.got().find("{\"id\":\"a\"}"), std::string::npos);
    if (c.name == "stalled body") EXPECT_EQ(raw.got(), "") << "a stalled body is not answered";
  }
}

// A client that keeps a head or a body coming one byte at a time, each well within the stall
// deadline, is still cut at the head's or the body's whole deadline (1 s here, 30 s by default).
TEST(ServerLoop, DrippingHeadsAndBodiesAreCutAtTheirWholeDeadline) {
  auto limits = short_limits();
  limits.head = 1s;
  limits.body = 1s;
  Loop loop(limits);
  struct Case {
    std::string name, start;
  } cases[] = {
      {"dripping head", "GET /items/a HTTP/1.1\r\n" + loop.host() + "X-Drip: "},
      {"dripping body", "POST /echo HTTP/1.1\r\n" + loop.host() + "Content-Length: 1000\r\n\r\n"},
  };
  for (auto& c : cases) {
    Raw raw(loop.port());
    ASSERT_TRUE(raw.ok());
    raw.send(c.start);
    auto began = std::chrono::steady_clock::now();
    bool closed = false;
    // A byte every 100 ms for up to 5 s.
    for (int i = 0; i < 50 && !closed; ++i) {
      raw.send("x");
      closed = raw.closed_within(100ms);
    }
    auto held = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(held, 900ms) << c.name;
    EXPECT_EQ(raw.got(), "") << c.name << ": a request cut short is not answered";
  }
}

// An event stream whose client stops reading ends once a write has moved nothing for the stall
// deadline (300 ms here, 30 s by default).
TEST(ServerLoop, AnEventStreamWhoseClientStopsReadingEnds) {
  Loop loop(short_limits());
  Raw raw(loop.port());
  raw.shrink_receive_buffer();
  raw.send("GET /stream HTTP/1.1\r\n" + loop.host() + "\r\n");
  ASSERT_TRUE(raw.received("HTTP/1.1 200"));
  // The stream's own loop ends when a write fails: the client, which never reads again, would
  // only see the end after draining what the kernel still holds for it.
  test::until([&] { return streams_ended.load() != 0; });
  EXPECT_EQ(streams_ended.load(), 1);
}

TEST(ServerLoop, BeyondTheCapANewConnectionGets503AndOldOnesAreStillServed) {
  auto limits = short_limits();
  limits.idle = 30s;
  limits.max_connections = 3;
  Loop loop(limits);
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Raw>(loop.port()));
    open.back()->send("GET /items/" + std::to_string(i) + " HTTP/1.1\r\n" + loop.host() + "\r\n");
    ASSERT_TRUE(open.back()->received("\"}")) << i;
  }
  auto turned = test::Client(loop.port()).get("/items/new");
  EXPECT_EQ(turned.status, 503);
  EXPECT_EQ(turned.header("content-type"), "application/json");
  EXPECT_EQ(turned.json(), Json({{"error", "Service Unavailable"}}));
  open[1]->send("GET /items/again HTTP/1.1\r\n" + loop.host() + "\r\n");
  EXPECT_TRUE(open[1]->received("{\"id\":\"again\"}"));
  open.clear();
  // Once the old ones have gone, new connections are served again.
  EXPECT_TRUE(test::until([&] { return test::Client(loop.port()).get("/items/later").status == 200; }));
}

// The other user's client: opens N connections and prints "open"; sends nothing more until each
// has been closed by the server (at most 20 s is waited), then tries to send a 3 MiB body on each
// of the first four. Prints how many were closed, how many were answered 403 and how many bodies
// could not be sent.
constexpr const char* kOtherUserClient = R"(
import socket, sys, time, select
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print("open", flush=True)
got = {s: b"" for s in socks}
ended = set()
deadline = time.time() + 20
while len(ended) < n and time.time() < deadline:
    ready, _, _ = select.select([s for s in socks if s not in ended], [], [], max(0, deadline - time.time()))
    for s in ready:
        try:
            d = s.recv(65536)
        except OSError:
            d = b""
        if d:
            got[s] += d
        else:
            ended.add(s)
forbidden = sum(1 for s in socks if got[s].startswith(b"HTTP/1.1 403") and b"Origin or host is not allowed" in got[s])
unsent = 0
head = b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 3145728\r\n\r\n" % port
for s in socks[:4]:
    try:
        s.sendall(head + b"x" * 3145728)
    except OSError:
        unsent += 1
print("closed=%d forbidden=%d unsent=%d" % (len(ended), forbidden, unsent), flush=True)
)";

// Connections of another local user are refused as they are accepted: each is answered 403 and
// closed at once, without sending anything, and is not counted under the cap, so the owner is
// served while they are held; a body sent on them is not read.
TEST(ServerLoop, ConnectionsOfAnotherLocalUserAreClosedAtOnceAndNeverCounted) {
  test::OtherUser other;
  if (!other.made()) GTEST_SKIP() << "cannot add a local account (needs root and useradd)";
  auto limits = short_limits();
  limits.idle = 60s;
  limits.max_connections = 16;
  Loop loop(limits, server::app::same_user_peer);
  test::TempDir dir;
  test::write_file(dir / "client.py", kOtherUserClient);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "client.py").c_str(), 0644);
  constexpr int kHeld = 40;
  std::string command = other.run("/usr/bin/python3 " + (dir / "client.py").string() + " " +
                                  std::to_string(loop.port()) + " " + std::to_string(kHeld));
  FILE* client = ::popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
  EXPECT_EQ(std::string(line), "open\n");
  // Every connection of the other user has been made before this one: none of them counts.
  auto mine = test::Client(loop.port()).get("/items/mine");
  EXPECT_EQ(mine.status, 200) << mine.body;
  std::string summary;
  while (std::fgets(line, sizeof line, client)) summary += line;
  EXPECT_EQ(::pclose(client), 0);
  EXPECT_EQ(summary, "closed=40 forbidden=40 unsent=4\n");
}

TEST(ServerLoop, RequestsTheParserRefusesAreAnsweredInTheErrorForm) {
  Loop loop(http::Limits{});
  const std::string host = loop.host();
  struct Case {
    std::string name, bytes;
    int status;
    std::string error;
  } cases[] = {
      {"70 KB header", "GET /items/a HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
      {"100 KB target", "GET /items/" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "URI Too Long"},
      {"length with chunked", "POST /echo HTTP/1.1\r\n" + host +
                                  "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "Bad Request"},
      {"two lengths", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400,
       "Bad Request"},
      {"negative length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400, "Bad Request"},
      {"bare LF", "GET /items/a HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "Bad Request"},
      {"NUL in target", std::string("GET /items/a\0b HTTP/1.1\r\n", 25) + host + "\r\n", 400, "Bad Request"},
      {"HTTP/0.9", "GET /items/a\r\n\r\n", 400, "Bad Request"},
      {"blank before colon", "GET /items/a HTTP/1.1\r\n" + host + "X-One : 1\r\n\r\n", 400, "Bad Request"},
  };
  for (auto& c : cases) {
    auto res = test::Client(loop.port()).raw(c.bytes);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(res.json(), Json({{"error", c.error}})) << c.name;
  }
}

TEST(ServerLoop, HeadAnswersAsGetWithoutABody) {
  Loop loop(http::Limits{});
  auto got = test::Client(loop.port()).raw("GET /items/abc HTTP/1.1\r\n" + loop.host() + "Connection: close\r\n\r\n");
  Raw raw(loop.port());
  raw.send("HEAD /items/abc HTTP/1.1\r\n" + loop.host() + "\r\nGET /items/next HTTP/1.1\r\n" + loop.host() +
           "Connection: close\r\n\r\n");
  ASSERT_TRUE(raw.closed_within(test::kHang));
  auto& bytes = raw.got();
  ASSERT_EQ(bytes.rfind("HTTP/1.1 200", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("Content-Length: " + std::to_string(got.body.size()) + "\r\n"), std::string::npos) << bytes;
  // No body follows the head: the next bytes are the kept-alive connection's next answer.
  auto second = bytes.find("\r\n\r\n") + 4;
  EXPECT_EQ(bytes.compare(second, 12, "HTTP/1.1 200"), 0) << bytes;
  EXPECT_NE(bytes.find("{\"id\":\"next\"}"), std::string::npos);
  EXPECT_EQ(bytes.find("{\"id\":\"abc\"}"), std::string::npos);
}

// Each request of a kept-alive connection is read afresh: nothing of the one before it (headers,
// query, path parameter, body) is seen by the handler of the next.
TEST(ServerLoop, KeptAliveRequestsSeeOnlyTheirOwnHeadersQueryParameterAndBody) {
  Loop loop(http::Limits{});
  Raw raw(loop.port());
  ASSERT_TRUE(raw.ok());
  struct Case {
    std::string request;
    Json seen;
  } cases[] = {
      {"POST /seen/one?q=1 HTTP/1.1\r\n" + loop.host() +
           "X-First: 1\r\nX-A-Header-Name-Longer-Than-Fifteen: v\r\nContent-Length: 3\r\n\r\nabc",
       {{"id", "one"},
        {"query", "q=1"},
        {"headers", {"host", "x-first", "x-a-header-name-longer-than-fifteen", "content-length"}},
        {"body", "abc"}}},
      {"GET /seen/two HTTP/1.1\r\n" + loop.host() + "\r\n",
       {{"id", "two"}, {"query", ""}, {"headers", {"host"}}, {"body", ""}}},
      {"GET /seen/three?r HTTP/1.1\r\nX-1: a\r\nX-2: b\r\nX-3: c\r\n" + loop.host() + "\r\n",
       {{"id", "three"}, {"query", "r"}, {"headers", {"x-1", "x-2", "x-3", "host"}}, {"body", ""}}},
  };
  std::size_t from = 0;
  for (auto& c : cases) {
    raw.send(c.request);
    auto expected = c.seen.dump();
    ASSERT_TRUE(raw.received(expected)) << raw.got().substr(from);
    from = raw.got().size();
  }
}

// An answer's head is its status line, the handler's headers in their order, the connection
// token where the version's default is not what happens, then the length; a HEAD request gets the
// head alone, and a 204 no length.
TEST(ServerLoop, AnswerHeadsHoldTheHandlersHeadersInOrderThenConnectionThenLength) {
  Loop loop(http::Limits{});
  const std::string ordered = "x-b: 2\r\nx-a: 1\r\n";
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"1.1, close", "GET /ordered HTTP/1.1\r\n" + loop.host() + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n" + ordered +
           "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"1.0", "GET /ordered HTTP/1.0\r\n" + loop.host() + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n" + ordered + "Content-Length: 5\r\n\r\nhello"},
      {"1.0, kept alive, then 1.1 HEAD",
       "GET /ordered HTTP/1.0\r\n" + loop.host() + "Connection: keep-alive\r\n\r\nHEAD /ordered HTTP/1.1\r\n" +
           loop.host() + "Connection: close\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n" + ordered +
           "Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
           "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n" +
           ordered + "Connection: close\r\nContent-Length: 5\r\n\r\n"},
      {"204", "GET /nothing HTTP/1.1\r\n" + loop.host() + "Connection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  for (auto& c : cases) {
    Raw raw(loop.port());
    raw.send(c.request);
    EXPECT_TRUE(raw.closed_within(test::kHang)) << c.name;
    EXPECT_EQ(raw.got(), c.answer) << c.name;
  }
}

// The stop answers what it has in hand, but a stalled body or a client that does not read its
// answer ends after the stop grace (300 ms here, 5 s by default) instead of holding the stop: a
// request whose body stalls is answered 503 in the error form without its body and without
// running, a client that does not read is closed. An event stream held in a write by a client
// that does not read ends at once, although the stream itself pays no heed to the stop (the stall
// deadline is 30 s here).
TEST(ServerLoop, TheStopEndsStalledBodiesAndClientsThatDoNotRead) {
  struct Case {
    std::string name;
    std::string target;  // empty: a request whose body stalls
  } cases[] = {{"stalled body", ""}, {"not reading", "/big"}, {"stream not reading", "/stream"}};
  for (auto& c : cases) {
    http::Limits limits;
    limits.stop_grace = 300ms;
    Loop loop(limits);
    Raw raw(loop.port());
    if (!c.target.empty()) {
      raw.shrink_receive_buffer();
      raw.send("GET " + c.target + " HTTP/1.1\r\n" + loop.host() + "\r\n");
      ASSERT_TRUE(raw.received("HTTP/1.1 200")) << c.name;
    } else {
      raw.send("POST /echo HTTP/1.1\r\n" + loop.host() + "Content-Length: 100\r\n\r\nx");
      // The server has read what came and waits for the rest of the body.
      ASSERT_TRUE(test::until([&] { return test::peer_read_all(raw.fd()); })) << c.name;
    }
    EXPECT_TRUE(loop.stops_within(test::kWithinShortLimits)) << c.name;
    if (!c.target.empty()) continue;
    EXPECT_TRUE(raw.closed_within(test::kWithinShortLimits)) << c.name;
    EXPECT_TRUE(raw.got().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << raw.got();
    EXPECT_TRUE(raw.got().ends_with("\r\n\r\n{\"error\":\"Server is stopping\"}")) << raw.got();
    EXPECT_EQ(raw.got().find("length"), std::string::npos) << "the request did not run";
  }
}

}  // namespace
