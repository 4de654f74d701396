/*
 * Decides which connections and requests reach the routes, and shapes the answers that leave them.
 * A connection is judged by same_user_peer, which compares the owner of the peer's socket with the
 * server's effective user. A request then meets local_only, which checks Host and Origin, and
 * cors, which adds the headers a browser needs. Refused requests are answered through refuse,
 * which counts them in a RefusalLog; its copies share one bounded log line, flushed by a timed
 * wait or by cancelling the stop token.
 */
#include "server/app/guard.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/peer.hpp"
#include "server/app/serve.hpp"
#include "server/core/log.hpp"
#include "server/core/text.hpp"

namespace server::app {

namespace {
constexpr std::string_view kTarget = logging::target::routes;
}

bool allowed_origin(std::string_view origin) {
  if (!text::visible_ascii(origin)) return false;
  for (auto o : kAllowedOrigins)
    if (o == origin) return true;
  return false;
}

// The comparison is exact and needs the port: for port 4000, "localhost:4000" passes, while
// "localhost" and "LOCALHOST:4000" do not.
bool allowed_host(std::string_view host, std::uint16_t port) {
  if (!text::visible_ascii(host)) return false;
  std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

namespace {

using BoundedClock = logging::Bounded::Clock;

// Writes what `line` held back once `due` has come; at the stop, the stop has written it.
asio::awaitable<void> flush_when_due(std::shared_ptr<logging::Bounded> line, BoundedClock::time_point due,
                                     runtime::Token stop) {
  auto left = due - BoundedClock::now();
  if (left > BoundedClock::duration::zero()) {
    // The result of the wait is not needed, since the flush follows whether the time ran out or
    // the stop cut it short.
    auto waiting = runtime::sleep_for(left, stop);
    co_await std::move(waiting);
  }
  line->flush(BoundedClock::now());
}

}  // namespace

struct RefusalLog::Shared {
  std::shared_ptr<logging::Bounded> line;
  asio::any_io_executor executor;
  runtime::Token stop;
  runtime::Token::Registration at_stop;
};

RefusalLog::RefusalLog(std::string_view message, asio::any_io_executor executor, runtime::Token stop)
    : shared_(std::make_shared<Shared>()) {
  auto line =
      std::make_shared<logging::Bounded>(logging::Level::Warn, kTarget, std::string(message), kRefusalLogInterval);
  // The callback holds the line and not shared_, so it does not keep alive the object that owns
  // its registration. It must take its copy before the line is moved below.
  shared_->at_stop = stop.on_cancel([line] { line->flush(BoundedClock::now()); });
  shared_->line = std::move(line);
  shared_->executor = std::move(executor);
  shared_->stop = std::move(stop);
}

void RefusalLog::note() const {
  // A time comes back only when a later flush has to be arranged. The coroutine takes its own
  // share of the line, so it may outlive this log.
  if (auto due = shared_->line->note(BoundedClock::now()))
    asio::co_spawn(shared_->executor, flush_when_due(shared_->line, *due, shared_->stop), asio::detached);
}

http::Response refuse(const RefusalLog& log) {
  log.note();
  return http::Response::json(403, {{"error", "Origin or host is not allowed"}});
}

http::Handler cors(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    auto origin = req.header("origin");
    bool allowed = origin && allowed_origin(*origin);
    auto decorate = [&](http::Response& res) {
      // The origin is echoed because browsers refuse a wildcard together with credentials. A
      // foreign origin gets no such header, so its page cannot read the answer.
      if (allowed) res.set_header("access-control-allow-origin", std::string(*origin));
      res.set_header("access-control-allow-credentials", "true");
      // Added rather than set, to keep a Vary header that the inner handler wrote.
      res.add_header("vary", "origin, access-control-request-method, access-control-request-headers");
    };
    if (req.method == "OPTIONS") {
      auto res = http::Response::empty(200);
      decorate(res);
      res.set_header("access-control-allow-methods", "GET,POST,PATCH,PUT,DELETE,OPTIONS");
      res.set_header("access-control-allow-headers", "content-type");
      co_return res;
    }
    auto res = co_await inner(req);
    decorate(res);
    co_return res;
  };
}

http::Handler local_only(http::Handler inner, RefusalLog log) {
  return [inner = std::move(inner), log = std::move(log)](http::Request& req) -> asio::awaitable<http::Response> {
    // One Host header, naming the loopback address or name with the API port.
    auto host = req.header("host");
    if (!host || req.header_count("host") != 1 || !allowed_host(*host, server::port())) co_return refuse(log);
    // Paths under /hooks/ skip the origin checks only; the Host check has already run.
    if (!req.path.starts_with("/hooks/")) {
      if (req.header_count("origin") > 1) co_return refuse(log);
      // A request without an Origin header passes, as programs other than browsers usually send
      // none.
      if (auto origin = req.header("origin"); origin && !allowed_origin(*origin)) co_return refuse(log);
    }
    auto res = co_await inner(req);
    // Streams and upgrades keep their response, whose body is not a finished text to replace. A
    // plain-text 404 becomes {"error":"Not Found"}.
    if (res.status >= 400 && res.status <= 499 && !res.stream && !res.upgrade) {
      auto ct = res.header("content-type");
      if (!ct || *ct != "application/json") {
        auto reason = http::reason_phrase(res.status);
        std::string message = reason.empty() ? "Invalid request" : std::string(reason);
        res = http::Response::json(res.status, {{"error", message}});
      }
    }
    co_return res;
  };
}

namespace {

// An endpoint as the kernel's socket query names it: its address bytes, never its text.
platform::TcpEnd tcp_end(const asio::ip::tcp::endpoint& end) {
  platform::TcpEnd out;
  auto addr = end.address();
  out.port = end.port();
  out.v6 = addr.is_v6();
  if (out.v6) {
    out.address = addr.to_v6().to_bytes();
  } else {
    auto v4 = addr.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.address.begin());
  }
  return out;
}

}  // namespace

bool same_user_peer(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  auto addr = peer.address();
  if (!addr.is_loopback() && !(addr.is_v6() && addr.to_v6().is_v4_mapped() &&
                               asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback()))
    return false;
  static const auto uid = static_cast<std::uint32_t>(::geteuid());
  return peer_owner_matches(peer, local, OwnerLookup::kernel_query, uid);
}

bool peer_owner_matches(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local, OwnerLookup how,
                        std::uint32_t uid) {
  auto addr = peer.address();
  if (how == OwnerLookup::kernel_query) {
    auto answer = platform::tcp_connection_owner(tcp_end(peer), tcp_end(local));
    // An answer that names no owner counts as a mismatch; the tables are read only when the query
    // was not answered.
    if (answer.answered) return answer.uid && *answer.uid == uid;
  }
  auto owner = platform::tcp_socket_owner(addr.to_string(), peer.port(), addr.is_v6());
  if (!owner.tables_readable) return true;  // nothing to check against: the Host/Origin guard still applies
  // Readable tables that do not list the socket also give false.
  return owner.uid && *owner.uid == uid;
}

}  // namespace server::app
