// The HTTP layer, the loopback guard, CORS and JSON bodies, over real loopback connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <future>
#include <sstream>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/peer.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/app/guard.hpp"
#include "server/http/connection.hpp"
#include "support.hpp"

// The largest request body that is read: 3 MiB.
constexpr std::size_t kBodyLimit = 3 * 1024 * 1024;

namespace {

using test::Json;

// A server with the real layers around a small route table that echoes what it read.
class HttpLayers : public ::testing::Test {
 protected:
  // Layers the handler from the inside out: the router, CORS around it, and the loopback guard
  // outermost. A request therefore has to pass the guard before CORS or routing sees it. The owner
  // check is handed to the accept loop separately, with its own handler for refused connections.
  void SetUp() override {
    port_ = test::free_port();
    env_.push_back(std::make_unique<test::ScopedEnv>("CORVELANE_FAKE_ENGINE", "1"));
    // The same port goes into the environment and to the acceptor below, so both have to be set
    // from port_.
    env_.push_back(std::make_unique<test::ScopedEnv>("CORVELANE_TEST_PORT", std::to_string(port_)));
    http::Router table;
    // The checks run in a fixed order and the first failure is the answer: the body, unknown
    // fields, name, then kind. A body with a good name and a field "other" therefore answers
    // "Unknown field".
    table.add("POST", "/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = server::api::Body::read(req);
      if (!body) co_return server::api::error_response(body.error());
      // "note" is allowed but never read, which lets the limit tests put padding or nested arrays
      // there without changing the answer.
      if (auto ok = server::api::fields(*body, {"name", "kind", "note"}); !ok)
        co_return server::api::error_response(ok.error());
      // The limit counts bytes, not characters: "12345678" passes, while five two-byte letters
      // make 10 bytes and are refused.
      auto name = server::api::text(*body, "name", 8);
      if (!name) co_return server::api::error_response(name.error());
      // An absent kind is accepted; a present one must equal one of the two words exactly, so
      // "Plan" and "plan " fail.
      if (body->value.contains("kind")) {
        auto kind = server::api::choices(*body, "kind", {"build", "plan"});
        if (!kind) co_return server::api::error_response(kind.error());
      }
      co_return http::Response::json(200, {{"name", *name}});
    });
    table.add("GET,POST", "/items/{id}", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"id", req.param("id")}, {"q", req.query_param("q").value_or("")}});
    });
    table.add("POST", "/hooks/{id}/{event}", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, {{"event", req.param("event")}});
    });
    // The type carries a charset on purpose: this answer is the input for the test of how error
    // answers are rewritten.
    table.add("GET", "/plain", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::text(410, "gone", "application/json; charset=utf-8");
    });
    table.add("GET", "/json4xx", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(409, {{"error", "mine"}});
    });
    table.fallback([](http::Request&) -> asio::awaitable<http::Response> {
      co_return server::api::error_response(server::ApiError::not_found());
    });
    // Copies of the lambda below share this one table through the pointer, and the table lives as
    // long as the last of them.
    auto shared = std::make_shared<http::Router>(std::move(table));
    http::Handler app =
        server::app::local_only(server::app::cors([shared](http::Request& r) { return (*shared)(r); }),
                                server::app::RefusalLog(server::app::kRejectedNonLocal, io_.get_executor(), token_));
    // The constructor already binds and listens, so a client that connects before the threads run
    // waits in the backlog instead of being refused.
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    server::app::RefusalLog peers(server::app::kRefusedOtherUser, io_.get_executor(), token_);
    http::Handler refused = [peers](http::Request&) -> asio::awaitable<http::Response> {
      co_return server::app::refuse(peers);
    };
    // The completion handler runs however the accept loop ends, with or without an exception, and
    // fulfils the promise that TearDown waits for.
    asio::co_spawn(io_, http::serve(*acceptor_, app, token_, server::app::same_user_peer, std::move(refused)),
                   [this](std::exception_ptr) { done_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. Cancelling lets the accept loop end while the threads still run its
  // handlers; stopping the context then makes run() return even if work is left, so that the joins
  // finish. The threads use the members, so they must be joined before the fixture is destroyed.
  void TearDown() override {
    token_.cancel();
    // The wait is bounded, so a loop that does not end cannot block the test run here. The future
    // can be taken from the promise only once, and this is the place that takes it.
    done_.get_future().wait_for(std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  test::Client client() { return test::Client(port_); }
  std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  unsigned short port_ = 0;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  // Members are destroyed in reverse order, so the context must stay declared before the acceptor
  // that uses it, and after the environment settings, which then outlive it.
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  runtime::Token token_;
  std::promise<void> done_;
  std::vector<std::thread> threads_;
};

// The host must match as exact text: another case, a missing port or one more digit after the port
// is refused. Two of the ten hosts pass.
TEST_F(HttpLayers, GuardAcceptsOnlyTheLoopbackHostWithTheApiPort) {
  std::string p = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"localhost", 403},       {"127.0.0.1", 403},
      {"127.0.0.1:80", 403},   {"LOCALHOST:" + p, 403}, {"[::1]:" + p, 403},       {"example.com:" + p, 403},
      {"127.0.0.1:8787", 403}, {"127.0.0.1:" + p + "0", 403},
  };
  // The capture has to exist before the first refusal, because that is the one logged at once.
  test::LogCapture logs;
  std::size_t refused = 0;
  for (auto& c : cases) {
    auto res = client().request("GET", "/items/a", "", {{"Host", c.host}});
    EXPECT_EQ(res.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(res.json(), Json({{"error", "Origin or host is not allowed"}})) << c.host;
      EXPECT_EQ(res.header("content-type"), "application/json");
      // The first refusal is logged as it happens; those of the next minute are held back.
      EXPECT_EQ(logs.count("Rejected non-local API origin or host"), 1u) << c.host;
      ++refused;
    }
  }
  // No Host header at all.
  auto res = client().request("GET", "/items/a", "", {{"Host", ""}});
  EXPECT_EQ(res.status, 403);
  ++refused;
  // The stop writes the count of those held back: every refusal but the first.
  token_.cancel();
  // Eight hosts of the table and the request without a Host make nine refusals. One was logged at
  // once, so the line says "8 more".
  std::string held =
      "Rejected non-local API origin or host (" + std::to_string(refused - 1) + " more since the last such line)";
  // The line is written by the server's threads after the cancel, so the test polls for it instead
  // of looking once.
  EXPECT_TRUE(test::until([&] { return logs.count(held) == 1; })) << testing::PrintToString(logs.lines());
}

// The exemption needs the full "/hooks/" prefix: "/hooks" and "/hooksx/a/b" are still checked.
// Neither has a route, yet both answer 403 and not 404, because the guard runs before the router.
// Origins are compared whole, so even a trailing slash is refused.
TEST_F(HttpLayers, GuardChecksOriginExceptUnderHooks) {
  struct Case {
    std::string method, path, origin;
    int status;
  } cases[] = {
      {"GET", "/items/a", "vantrel://localhost", 200},
      {"GET", "/items/a", "http://vantrel.localhost", 200},
      {"GET", "/items/a", "http://evil.example", 403},
      {"GET", "/items/a", "http://vantrel.localhost/", 403},
      {"GET", "/items/a", "null", 403},
      {"POST", "/hooks/p1/Stop", "http://evil.example", 200},
      {"POST", "/hooks", "http://evil.example", 403},
      {"POST", "/hooksx/a/b", "http://evil.example", 403},
  };
  for (auto& c : cases) {
    auto res = client().request(c.method, c.path, "", {{"Origin", c.origin}});
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.origin;
  }
  // A hook request still needs the right Host.
  auto res = client().request("POST", "/hooks/p1/Stop", "", {{"Host", "localhost"}});
  EXPECT_EQ(res.status, 403);
}

TEST_F(HttpLayers, CorsPreflightAndHeadersOnAnswers) {
  // The path has no route on purpose: the CORS layer answers a preflight itself, and the router's
  // 404 is never reached.
  auto pre = client().request("OPTIONS", "/no/such/route", "",
                              {{"Origin", "vantrel://localhost"}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "vantrel://localhost");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PATCH,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type");

  // The answer names the origin that asked, not a fixed one, which is why Vary has to mention it:
  // a cache must not hand one origin's answer to another.
  auto res = client().request("GET", "/items/x", "", {{"Origin", "http://vantrel.localhost"}});
  EXPECT_EQ(res.header("access-control-allow-origin"), "http://vantrel.localhost");
  EXPECT_EQ(res.header("access-control-allow-credentials"), "true");
  EXPECT_NE(res.header("vary").find("origin"), std::string::npos);

  // A request without an Origin passes the guard and is answered, but gets no CORS header.
  auto plain = client().request("GET", "/items/x");
  EXPECT_FALSE(plain.has_header("access-control-allow-origin"));

  // A preflight from a foreign origin is stopped by the guard, which lies outside the CORS layer.
  auto foreign = client().request("OPTIONS", "/items/x", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(HttpLayers, RoutingPathParametersAndErrorForms) {
  // Both parts are percent-decoded, and in the query a plus sign also becomes a space: "x+y%21" is
  // read as "x y!".
  auto res = client().request("GET", "/items/a%20b?q=x+y%21");
  EXPECT_EQ(res.json(), Json({{"id", "a b"}, {"q", "x y!"}}));

  auto missing = client().request("GET", "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), Json({{"error", "Not found"}}));

  // The byte FF occurs nowhere in UTF-8, so this parameter cannot be turned into text.
  auto not_text = client().request("GET", "/items/%FF");
  EXPECT_EQ(not_text.status, 400);
  EXPECT_EQ(not_text.json(), Json({{"error", "Bad Request"}}));

  // A trailing slash is not dropped: the path no longer matches "/items/{id}" and falls through to
  // the fallback.
  auto trailing = client().request("GET", "/items/a/");
  EXPECT_EQ(trailing.status, 404);

  // A path parameter that does not decode to UTF-8 cannot be read: the framework's 400 in the
  // common error form. The wrong method still answers 405 first.
  auto unreadable = client().request("GET", "/items/a%FFb");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.json(), Json({{"error", "Bad Request"}}));
  EXPECT_EQ(client().request("DELETE", "/items/a%FFb").status, 405);
  // The two escapes together form one UTF-8 letter, so validity is judged on the decoded whole and
  // not byte by byte.
  EXPECT_EQ(client().request("GET", "/items/%C3%A9").json()["id"], "\xc3\xa9");

  auto wrong = client().request("DELETE", "/items/a");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.json(), Json({{"error", "Method Not Allowed"}}));
  EXPECT_EQ(wrong.header("content-type"), "application/json");

  // A 4xx answer with a JSON type that is not exactly "application/json" is rewritten.
  auto gone = client().request("GET", "/plain");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.json(), Json({{"error", "Gone"}}));
  // The type here is exactly "application/json", so the handler's own message survives.
  auto own = client().request("GET", "/json4xx");
  EXPECT_EQ(own.json(), Json({{"error", "mine"}}));
}

// Goes through the checks of the echo route in their order: content type and JSON syntax, the
// object at the top, unknown fields, then the values. The message shows which step refused.
TEST_F(HttpLayers, BodyMessages) {
  auto send = [&](const std::string& body, const std::string& type) {
    return client().request("POST", "/echo", body, {{"Content-Type", type}});
  };
  struct Case {
    std::string body, type;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":"a"})", "application/json", 200, ""},
      {R"({"name":"a"})", "Application/JSON; charset=utf-8", 200, ""},
      {R"({"name":"a"})", "application/merge-patch+json", 200, ""},
      {R"({"name":"a"})", "text/plain", 400, "Expected a valid JSON body"},
      {R"({"name":"a"})", "application/jsonx", 400, "Expected a valid JSON body"},
      {R"({"name":"a"} x)", "application/json", 400, "Expected a valid JSON body"},
      {"", "application/json", 400, "Expected a valid JSON body"},
      {"{\"name\":\"\xff\"}", "application/json", 400, "Expected a valid JSON body"},
      {R"([1,2])", "application/json", 400, "Expected a JSON object"},
      {R"("text")", "application/json", 400, "Expected a JSON object"},
      {"{\"name\":\"a\"}  \n", "application/json", 200, ""},
      {R"({"name":"a","other":null})", "application/json", 400, "Unknown field"},
      {R"({})", "application/json", 400, "Invalid name"},
      {R"({"name":" \t\n"})", "application/json", 400, "Invalid name"},
      {R"({"name":1})", "application/json", 400, "Invalid name"},
      {R"({"name":"a\u0000"})", "application/json", 400, "Invalid name"},
      {R"({"name":"12345678"})", "application/json", 200, ""},
      {R"({"name":"123456789"})", "application/json", 400, "Invalid name"},
      {"{\"name\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}", "application/json", 400, "Invalid name"},
      {R"({"name":"a","kind":"plan"})", "application/json", 200, ""},
      {R"({"name":"a","kind":"Plan"})", "application/json", 400, "Invalid kind"},
      {R"({"name":"a","kind":"plan "})", "application/json", 400, "Invalid kind"},
      {R"({"name":"a","name":"b"})", "application/json", 200, ""},
  };
  for (auto& c : cases) {
    auto res = send(c.body, c.type);
    EXPECT_EQ(res.status, c.status) << c.body << " " << c.type;
    if (!c.error.empty()) {
      EXPECT_EQ(res.json(), Json({{"error", c.error}})) << c.body;
    }
  }
  // A name of nothing but white space is invalid, but spaces around a real name are kept, not
  // trimmed.
  auto spaced = send(R"({"name":" a "})", "application/json");
  EXPECT_EQ(spaced.json()["name"], " a ");
  // Duplicate keys are no error; the last value wins.
  auto last = send(R"({"name":"a","name":"b"})", "application/json");
  EXPECT_EQ(last.json()["name"], "b");
}

TEST_F(HttpLayers, BodyLimitAndNesting) {
  // A valid object of exactly 3 MiB is read; one byte more is refused.
  std::string prefix = R"({"name":"a","note":")";
  // The 2 stands for the closing quote and brace, so prefix, padding and end add up to 3145728
  // bytes. The body below subtracts 1 instead and is one byte longer.
  std::string exact = prefix + std::string(kBodyLimit - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kBodyLimit);
  auto ok = client().request("POST", "/echo", exact, {{"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200);
  std::string over = prefix + std::string(kBodyLimit - prefix.size() - 1, 'x') + "\"}";
  auto res = client().request("POST", "/echo", over, {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json(), Json({{"error", "Expected a valid JSON body"}}));

  // The outer object counts as one level and the arrays add depth - 1: nested(128) is the object
  // with 127 arrays inside, the deepest that is read.
  auto nested = [](int depth) {
    return R"({"name":"a","note":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(client().request("POST", "/echo", nested(128), {{"Content-Type", "application/json"}}).status, 200);
  EXPECT_EQ(client().request("POST", "/echo", nested(129), {{"Content-Type", "application/json"}}).json(),
            Json({{"error", "Expected a valid JSON body"}}));
}

TEST(BodyParse, NestingDepthLimit) {
  // Builds depth - 1 arrays around an empty object, so depth levels in all. The object wrapped
  // around it below adds one: nested(127) makes 128 levels and is read, nested(128) makes 129 and
  // is not.
  auto nested = [](int depth) { return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']'); };
  auto at_limit = R"({"a":)" + nested(127) + "}";
  EXPECT_TRUE(server::api::Body::parse("application/json", at_limit));
  auto too_deep = R"({"a":)" + nested(128) + "}";
  auto res = server::api::Body::parse("application/json", too_deep);
  // Must end the test when the parse succeeds, since there is no error to read then.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Expected a valid JSON body");
}

// Brackets inside strings, escaped quotes among them, are text: they nest nothing.
TEST(BodyParse, BracketsInsideStringsDoNotCountAsNesting) {
  // Far more than the 128 levels allowed, so counting these brackets by mistake would refuse the
  // body.
  const std::string many(300, '[');
  // The hard cases are about where a string ends. In "\\" the backslash is itself escaped, so the
  // next quote closes the string. In the third body the brackets then stand in a key and are text;
  // in the fourth they stand outside any string and the body is refused.
  struct Case {
    std::string body;
    bool read;
  } cases[] = {
      {R"({"a":")" + many + R"("})", true},
      {R"({"a":"\")" + many + R"(\"","b":"{{{"})", true},
      {R"({"a":"\\",")" + many + R"(":1})", true},
      {R"({"a":"\\","b":)" + many + "}", false},
      {R"({"a":[")" + many + R"(",{"b":"]]]]"}]})", true},
  };
  for (auto& c : cases) {
    auto res = server::api::Body::parse("application/json", c.body);
    EXPECT_EQ(res.has_value(), c.read) << c.body.substr(0, 40);
  }
}

}  // namespace

namespace {

// A loopback client running as another local user is refused; the owner of the socket is looked
// up in the kernel's tables.
TEST_F(HttpLayers, ConnectionsOfAnotherLocalUserAreRefused) {
  // Only root may switch to another uid, which the child has to do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child passes the server's answer back through this pipe, so that all expectations run in
  // the parent.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The request is prepared before the fork: the child only makes system calls.
  std::string request = "GET /items/a HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Only the forking thread exists in the child. A lock that a server thread held at this moment,
  // such as the allocator's, would stay locked there for good.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group goes first: after setuid the process no longer has the right to change it. Each
    // failing step has its own exit code, and _exit leaves without running the parent's cleanup in
    // the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // Without the flag, a connection the server has already closed could kill the child by
    // SIGPIPE, hiding the exit code.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(4);
    char buf[4096];
    ssize_t n;
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // answer.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The parent has closed its own write end above; otherwise the read loop would never see the end
  // of the pipe after the child exits.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked before the answer, so that a child that failed to switch user or connect is not taken
  // for a wrong answer.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
  EXPECT_TRUE(got.ends_with(R"({"error":"Origin or host is not allowed"})")) << got;
  // The same request from this user passes.
  EXPECT_EQ(client().get("/items/a").status, 200);
}

}  // namespace

namespace {

// The real route table of a running server: its fallback, its 405s and its layers.
TEST(RouteTable, UnknownPathsWrongMethodsAndPreflightsOnTheRealServer) {
  test::Server server;
  auto client = server.client();
  // No case needs an existing thread or workspace: each is decided by the path, the method or the
  // decoding of the parameter.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/threads/x/stop", 405, "Method Not Allowed"},
      {"DELETE", "/notifications", 405, "Method Not Allowed"},
      {"GET", "/no/such/path", 404, "Not found"},
      {"GET", "/workspaces/", 404, "Not found"},
      {"GET", "/threads/%FF/messages", 400, "Bad Request"},
  };
  for (auto& c : cases) {
    auto res = client.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(res.json(), Json({{"error", c.error}})) << c.method << " " << c.target;
  }
  auto pre = client.request("OPTIONS", "/no/such/path", "",
                            {{"Origin", "http://vantrel.localhost"}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PATCH,PUT,DELETE,OPTIONS");
  // The path and method of this request are ordinary; the origin alone brings the 403.
  auto foreign = client.request("GET", "/workspaces", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json(), Json({{"error", "Origin or host is not allowed"}}));
}

}  // namespace


namespace {

// The owner of a loopback client socket comes from its live row; a leftover row of an earlier
// connection in TIME_WAIT (listed under uid 0) on the same port is passed over. A uid that is not
// a whole 32-bit decimal number gives no owner, never a wrapped or cut one.
TEST(PeerOwner, LiveSocketRowWinsOverTimeWaitLeftovers) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](int sl, const std::string& local, const std::string& st, const std::string& uid) {
    return "   " + std::to_string(sl) + ": " + local + " 0100007F:1F90 " + st +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 12345 1\n";
  };
  // The second table puts the leftover row first, so taking the first match would give uid 0. The
  // largest 32-bit number is still an owner; one more would wrap to 0, which is root, and "-1"
  // would wrap to the largest. "1000x" must not be cut to 1000.
  struct Case {
    std::string table;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {header + row(0, "0100007F:D425", "01", "1000"), 1000u},
      {header + row(0, "0100007F:D425", "06", "0") + row(1, "0100007F:D425", "01", "1000"), 1000u},
      {header + row(0, "0100007F:D425", "06", "0"), std::nullopt},
      {header + row(0, "0100007F:D426", "01", "1000"), std::nullopt},
      {header + row(0, "0100007F:D425", "01", "4294967295"), 4294967295u},
      {header + row(0, "0100007F:D425", "01", "4294967296"), std::nullopt},
      {header + row(0, "0100007F:D425", "01", "-1"), std::nullopt},
      {header + row(0, "0100007F:D425", "01", "+1000"), std::nullopt},
      {header + row(0, "0100007F:D425", "01", "1000x"), std::nullopt},
  };
  for (auto& c : cases) {
    std::istringstream in(c.table);
    EXPECT_EQ(platform::owner_in_table(in, "0100007F:D425"), c.owner) << c.table;
  }
}

}  // namespace

namespace {

// The socket calls fill in address and port in network byte order, while the endpoint takes both
// in host order.
asio::ip::tcp::endpoint endpoint_of(const sockaddr_in& addr) {
  return {asio::ip::make_address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port)};
}

// The owner check of one live loopback connection: the socket of a client running as another
// local user does not match this user, whether the kernel is asked for that one socket or the
// tables are read; a client of this user matches both ways. The kernel query answers itself for
// a live connection, with the client's uid.
TEST(PeerOwner, AnotherLocalUserIsRefusedByTheKernelQueryAndByTheTables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port is left at zero, so bind picks a free one; getsockname below writes it back into
  // addr, which the child then connects to.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint32_t me = ::geteuid();

  // One pass per uid, each with its own child: the switch of user is permanent for a process and
  // must not touch the parent.
  for (std::uint32_t as : {65534u, me}) {
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The client keeps its connection open until the parent closes its end of the pipe.
      ::close(hold[1]);
      if (as != me && (::setgid(as) != 0 || ::setuid(as) != 0)) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      // No byte is ever sent: read blocks until the last write end is closed and then returns 0.
      // That is why the child closes its own copy of that end first.
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    // Blocks until the child's connection has arrived, so the lookups below see a live socket.
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    sockaddr_in peer_addr{}, local_addr{};
    socklen_t pl = sizeof peer_addr, ll = sizeof local_addr;
    ASSERT_EQ(::getpeername(conn, reinterpret_cast<sockaddr*>(&peer_addr), &pl), 0);
    ASSERT_EQ(::getsockname(conn, reinterpret_cast<sockaddr*>(&local_addr), &ll), 0);
    auto peer = endpoint_of(peer_addr);
    auto local = endpoint_of(local_addr);

    // The ports come from the endpoints in host order, while the address bytes are copied as they
    // stand, in network order.
    platform::TcpEnd client{{}, peer.port(), false}, server{{}, local.port(), false};
    std::memcpy(client.address.data(), &peer_addr.sin_addr, 4);
    std::memcpy(server.address.data(), &local_addr.sin_addr, 4);
    // The client's end goes first, because its owner is wanted; the server's end belongs to this
    // process in both passes.
    auto answer = platform::tcp_connection_owner(client, server);
    EXPECT_TRUE(answer.answered) << as;
    EXPECT_EQ(answer.uid, std::optional<std::uint32_t>(as));
    // Each lookup is forced in turn, so that one way cannot hide a wrong result of the other.
    for (auto how : {server::app::OwnerLookup::kernel_query, server::app::OwnerLookup::tables}) {
      EXPECT_EQ(server::app::peer_owner_matches(peer, local, how, me), as == me)
          << "client uid " << as << ", lookup " << static_cast<int>(how);
    }
    // This is the check that the fixture hands to the accept loop; it picks the lookup itself and
    // must agree with both.
    EXPECT_EQ(server::app::same_user_peer(peer, local), as == me) << as;

    ::close(hold[1]);
    ::close(conn);
    // The write end must be closed before this wait: the child only leaves its read loop then, and
    // the two would otherwise wait for each other.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << as;
  }
  ::close(listener);
}

}  // namespace
