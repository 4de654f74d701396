// The browser page check against a local web server, the framing rule, and opening addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/desktop.hpp"
#include "server/external/browser.hpp"
#include "support.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A response as the test server sends it.
std::string page(const std::string& status, const std::vector<std::string>& headers, const std::string& body = "hello") {
  // The answer is built as raw bytes, so a case can send header spellings, duplicates and values
  // that a well-behaved server library might refuse or tidy up.
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // A 204 response has no body by HTTP's rules, so both the length and the body are left out for
  // it, whatever `body` holds.
  if (!status.starts_with("204")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Matches `run()`, which closes the connection after one answer; a client must not try to reuse
  // it.
  out += "Connection: close\r\n\r\n";
  if (!status.starts_with("204")) out += body;
  return out;
}

// A web server on a free loopback port: each request path answers with its prepared response
// (unknown paths: 404), one connection at a time; the response "" closes without answering.
class PageServer {
 public:
  // The port in `addr` stays zero, so the kernel picks a free one at bind and `getsockname` reads
  // it back for `url()`. The socket is already listening when the thread starts, so a client may
  // connect as soon as the constructor returns: early connections wait in the backlog.
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and then the descriptor is
  // closed. Closing earlier would let `run()` poll a descriptor number that may already belong to
  // something else.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  unsigned short port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Thread body: accepts a connection, reads the request head, records it, answers by path and
  // closes. Slow clients hold up the next ones, since nothing here runs in parallel.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice `stop_` when no client connects; a blocking
      // accept would hang the destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the head, which may arrive in several pieces. A
      // client that stays silent for 5 seconds or hangs up ends the read, and whatever came so far
      // is handled as the request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        auto n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
        if (request.front() == '\x16') break;  // a TLS handshake: answered with plain text below
      }
      std::string line = request.substr(0, request.find("\r\n"));
      // The path lies between the first two spaces: in "GET /plain HTTP/1.1" they are at 3 and 10,
      // so `substr(4, 6)` gives "/plain". Without any space the path is empty and gets the 404
      // unless a page has that key.
      auto first = line.find(' ');
      auto second = line.find(' ', first + 1);
      std::string path = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
      {
        // Recorded before the answer goes out, so a client that has its response can rely on
        // finding its request in `requests()`.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto it = pages_.find(path);
      std::string answer = it == pages_.end() ? page("404 Not Found", {}) : it->second;
      // `MSG_NOSIGNAL` turns a write to a client that has already gone into an error return;
      // otherwise SIGPIPE would end the whole test process.
      if (!answer.empty()) ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  // Not changed once the thread runs, so `run()` reads it without the lock.
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // Set by the destructor's thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `requests_`, which the server thread fills while the test reads it.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Ten sources of 30 characters, each with a leading space, 300 in all. The "/csp-long" case
// expects 120 characters from index 1: four sources and the spaces after them (29 + 3 * 30 + 1),
// so the reported detail is cut there.
const std::string kLongSources = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += " https://host-number-" + std::to_string(i) + ".example";
  return s;
}();

TEST(BrowserCheck, ReportsWhetherThePageCanBeFramed) {
  PageServer pages({
      {"/plain", page("200 OK", {"Content-Type: text/html"})},
      {"/missing", page("404 Not Found", {})},
      {"/broken", page("500 Internal Server Error", {})},
      {"/csp-self", page("200 OK", {"Content-Security-Policy: default-src 'self'; frame-ancestors 'self'"})},
      {"/csp-caps", page("200 OK", {"content-security-policy: FRAME-ANCESTORS 'None'"})},
      {"/csp-bare", page("200 OK", {"Content-Security-Policy: script-src 'self'; frame-ancestors"})},
      {"/csp-star", page("200 OK", {"Content-Security-Policy: frame-ancestors *", "X-Frame-Options: deny"})},
      {"/csp-scheme", page("200 OK", {"Content-Security-Policy: frame-ancestors https:"})},
      {"/csp-two", page("200 OK", {"Content-Security-Policy: frame-ancestors *",
                                   "Content-Security-Policy: frame-ancestors 'self'  https://a.example"})},
      {"/csp-policies", page("200 OK", {"Content-Security-Policy: default-src *, frame-ancestors 'none'"})},
      {"/report-only", page("200 OK", {"Content-Security-Policy-Report-Only: frame-ancestors 'none'"})},
      {"/csp-long", page("200 OK", {"Content-Security-Policy: frame-ancestors" + kLongSources})},
      {"/xfo-same", page("200 OK", {"X-Frame-Options: sameorigin"})},
      {"/xfo-list", page("200 OK", {"X-Frame-Options: allowall, deny , sameorigin"})},
      {"/xfo-allow", page("200 OK", {"X-Frame-Options: ALLOW-FROM https://a.example"})},
      {"/xfo-second", page("200 OK", {"X-Frame-Options: allowall", "x-frame-options: SameOrigin"})},
      {"/xfo-not-ascii", page("200 OK", {"X-Frame-Options: deny \xc3\xa9"})},
      {"/xfo-error", page("500 Internal Server Error", {"X-Frame-Options: DENY"})},
      {"/no-body", page("204 No Content", {"X-Frame-Options: DENY"})},
      {"/redirect", page("302 Found", {"Location: /xfo-same"})},
      {"/redirect-head", page("301 Moved Permanently", {"X-Frame-Options: DENY", "Location: /plain"})},
      {"/loop", page("302 Found", {"Location: /loop"})},
      {"/to-ftp", page("302 Found", {"Location: ftp://127.0.0.1:21/"})},
      {"/hang-up", ""},
      // The head arrives, the promised body never does.
      {"/head-only", "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Length: 100\r\n\r\n"},
      {"/interim", "HTTP/1.1 100 Continue\r\n\r\n" + page("200 OK", {"X-Frame-Options: sameorigin"})},
      {"/a%20b", page("200 OK", {"X-Frame-Options: DENY"})},
  });
  // Ends in a space on purpose: "/csp-bare" has no sources, and its expected detail is this text
  // with nothing after it.
  const std::string csp = "Content-Security-Policy: frame-ancestors ";
  // Expected results show the rules: a `frame-ancestors *` overrides X-Frame-Options, one blocking
  // policy among several is enough, and after a redirect the final page's headers count, not the
  // redirect's own. Error statuses are judged by headers like any page. A redirect loop, an ftp
  // target or a hang-up still gives "ok"; "unreachable" is for a refused connection, an unknown
  // name or a failed TLS handshake. "/a b" is blocked only if it is requested as "/a%20b", since
  // the 404 for other paths carries no header.
  struct Case {
    std::string url;
    Json expected;
  } cases[] = {
      {pages.url("/plain"), {{"state", "ok"}}},
      {pages.url("/missing"), {{"state", "ok"}}},
      {pages.url("/broken"), {{"state", "ok"}}},
      {pages.url("/csp-self"), {{"detail", csp + "'self'"}, {"state", "blocked"}}},
      {pages.url("/csp-caps"), {{"detail", csp + "'None'"}, {"state", "blocked"}}},
      {pages.url("/csp-bare"), {{"detail", csp}, {"state", "blocked"}}},
      {pages.url("/csp-star"), {{"state", "ok"}}},
      {pages.url("/csp-scheme"), {{"detail", csp + "https:"}, {"state", "blocked"}}},
      {pages.url("/csp-two"), {{"detail", csp + "'self' https://a.example"}, {"state", "blocked"}}},
      {pages.url("/csp-policies"), {{"detail", csp + "'none'"}, {"state", "blocked"}}},
      {pages.url("/report-only"), {{"state", "ok"}}},
      {pages.url("/csp-long"), {{"detail", csp + kLongSources.substr(1, 120)}, {"state", "blocked"}}},
      {pages.url("/xfo-same"), {{"detail", "X-Frame-Options: SAMEORIGIN"}, {"state", "blocked"}}},
      {pages.url("/xfo-list"), {{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}}},
      {pages.url("/xfo-allow"), {{"state", "ok"}}},
      {pages.url("/xfo-second"), {{"detail", "X-Frame-Options: SAMEORIGIN"}, {"state", "blocked"}}},
      {pages.url("/xfo-not-ascii"), {{"state", "ok"}}},
      {pages.url("/xfo-error"), {{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}}},
      {pages.url("/no-body"), {{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}}},
      {pages.url("/redirect"), {{"detail", "X-Frame-Options: SAMEORIGIN"}, {"state", "blocked"}}},
      {pages.url("/redirect-head"), {{"state", "ok"}}},
      {pages.url("/loop"), {{"state", "ok"}}},
      {pages.url("/to-ftp"), {{"state", "ok"}}},
      {pages.url("/hang-up"), {{"state", "ok"}}},
      {pages.url("/head-only"), {{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}}},
      {pages.url("/interim"), {{"detail", "X-Frame-Options: SAMEORIGIN"}, {"state", "blocked"}}},
      {pages.url("/a b"), {{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}}},
      {"http://127.0.0.1:" + std::to_string(test::free_port()) + "/", {{"state", "unreachable"}}},
      {"http://name.invalid/", {{"state", "unreachable"}}},
      // A TLS handshake that fails: the server does not speak TLS.
      {"https://127.0.0.1:" + std::to_string(pages.port()) + "/plain", {{"state", "unreachable"}}},
  };
  test::Server server;
  auto client = server.client();
  for (const auto& c : cases) {
    auto res = client.post("/browser/check", {{"url", c.url}});
    // The check itself succeeds with 200 even for an unreachable page; the outcome is in the body.
    EXPECT_EQ(res.status, 200) << c.url << " " << res.body;
    EXPECT_EQ(res.json(), c.expected) << c.url;
  }
  // The page is asked for with the browser's user agent, by GET.
  auto seen = pages.requests();
  // An assert rather than an expect, because `front()` on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  // Relies on "/plain" staying the first case: the checks run one after another, so it is also the
  // first request recorded.
  EXPECT_TRUE(seen.front().starts_with("GET /plain HTTP/1.1\r\n")) << seen.front();
  EXPECT_NE(seen.front().find("\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                              "(KHTML, like Gecko) Version/18.0 Safari/605.1.15\r\n"),
            std::string::npos);
}

// Six threads make five checks each and mix blocked and plain pages, so an answer delivered to the
// wrong caller shows up as a mismatch.
TEST(BrowserCheck, ConcurrentChecksShareOneClient) {
  PageServer pages({
      {"/plain", page("200 OK", {})},
      {"/blocked", page("200 OK", {"X-Frame-Options: DENY"})},
  });
  test::Server server;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      auto client = server.client();
      for (int i = 0; i < 5; ++i) {
        // Neighbouring threads are on opposite pages at the same step: thread 0 starts with
        // "/blocked", thread 1 with "/plain".
        bool blocked = (t + i) % 2 == 0;
        auto res = client.post("/browser/check", {{"url", pages.url(blocked ? "/blocked" : "/plain")}});
        Json expected = blocked ? Json{{"detail", "X-Frame-Options: DENY"}, {"state", "blocked"}} : Json{{"state", "ok"}};
        if (res.status == 200 && res.json() == expected) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 30);
}

// Calls the rule directly with header lists, without any network. Tabs and runs of spaces collapse
// to one space, a `;` ends the directive, and a lone `*` among the sources allows framing while
// `**` does not. A value with a control character such as \x01 is passed over, so X-Frame-Options
// decides in that case. "deny-please" shows that whole tokens are compared.
TEST(BrowserCheck, FramingRuleReadsOnlyPlainHeaderValues) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    // Empty when nothing forbids framing; otherwise the header in its usual spelling, whatever
    // case it was sent in.
    std::optional<std::string> detail;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Content-Security-Policy", "frame-ancestors\t'self'   https://x ;"}},
       "Content-Security-Policy: frame-ancestors 'self' https://x"},
      {{{"Content-Security-Policy", "frame-ancestors 'self' *"}}, std::nullopt},
      {{{"Content-Security-Policy", "frame-ancestors *"}, {"Content-Security-Policy", "frame-ancestors * 'self'"}},
       std::nullopt},
      {{{"Content-Security-Policy", "frame-ancestors **"}}, "Content-Security-Policy: frame-ancestors **"},
      {{{"Content-Security-Policy", "frame-ancestors 'none' \x01"}, {"X-Frame-Options", "DENY"}},
       "X-Frame-Options: DENY"},
      {{{"Content-Security-Policy", "frame-ancestors *"}, {"X-Frame-Options", "sameorigin"}}, std::nullopt},
      {{{"X-FRAME-OPTIONS", "\tDeNy\t"}}, "X-Frame-Options: DENY"},
      {{{"X-Frame-Options", "deny-please"}}, std::nullopt},
      {{{"X-Frame-Options", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::external::frame_block(c.headers), c.detail) << Json(c.headers).dump();
  }
}

TEST(BrowserCheck, RequestBodiesAreValidatedOnBothRoutes) {
  struct Case {
    Json body;
    std::string error;
    bool check_only = false;  // only the check parses the address; opening hands it over as written
  } cases[] = {
      {{{"url", "ftp://example.com/"}}, "URL must use http or https"},
      {{{"url", "HTTP://example.com/"}}, "URL must use http or https"},
      {{{"url", "example.com"}}, "URL must use http or https"},
      {{{"url", " http://example.com/"}}, "URL must use http or https"},
      {{{"url", "http://"}}, "Invalid url", true},
      {{{"url", "http://exa mple.com/"}}, "Invalid url", true},
      {{{"url", "  "}}, "Invalid url"},
      {{{"url", ""}}, "Invalid url"},
      {{{"url", 5}}, "Invalid url"},
      {Json::object(), "Invalid url"},
      {{{"url", "http://a/" + std::string(8184, 'a')}}, "Invalid url"},
      {{{"url", "http://a/"}, {"kind", "x"}}, "Unknown field"},
  };
  test::Server server;
  auto client = server.client();
  for (const auto& c : cases) {
    // `std::string` rather than `auto`, so that the comparison below is of text and not of
    // pointers.
    for (std::string route : {"/browser/check", "/browser/open"}) {
      if (c.check_only && route == "/browser/open") {
        EXPECT_EQ(client.post(route, c.body).status, 204) << c.body.dump();
        continue;
      }
      auto res = client.post(route, c.body);
      EXPECT_EQ(res.status, 400) << route << " " << c.body.dump();
      EXPECT_EQ(res.json(), Json({{"error", c.error}})) << route << " " << c.body.dump();
    }
  }
}

TEST(BrowserCheck, OpenHandsTheAddressToTheDesktopBrowser) {
  test::TempDir dir("corvelane-browser");
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin/xdg-open",
                   "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + (dir / "out.tmp").string() + "'\n" +
                       "echo end >> '" + (dir / "out.tmp").string() + "'\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  test::ScopedEnv path("PATH", (dir / "bin").string());
  // The `?` and `&` would be special to a shell, so the address arrives whole only if it is passed
  // on as a single, unaltered argument.
  const std::string url = "http://localhost:5173/path?q=a&b=c";
  ASSERT_TRUE(platform::desktop::open_url(url));
  std::string seen;
  // The script runs as a separate process and may still be writing when `open_url` returns, so the
  // file is read again until the end marker appears.
  test::until([&] {
    seen = test::read_file(dir / "out.tmp");
    return seen.ends_with("end\n");
  });
  EXPECT_EQ(seen, url + "\nend\n");

  // This directory is not created, so no `xdg-open` can be found, and the failure to start must
  // come back to the caller as an error code.
  test::ScopedEnv empty("PATH", (dir / "nothing").string());
  auto missing = platform::desktop::open_url(url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
