#include "server/http/connection.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/memory.hpp"
#include "server/core/error.hpp"
#include "server/core/log.hpp"
#include "server/core/text.hpp"
#include "server/http/upgrade.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Shared {
  std::atomic<int> open{0};
  Handler handler;
  Handler refused;
  runtime::Token shutdown;
  PeerCheck peer_ok;
};

// Whether the connection may talk to the server, decided once from its two endpoints.
bool peer_allowed(const tcp::socket& socket, const PeerCheck& peer_ok) {
  boost::system::error_code e1, e2;
  auto peer = socket.remote_endpoint(e1);
  auto local = socket.local_endpoint(e2);
  return !e1 && !e2 && (!peer_ok || peer_ok(peer, local));
}

Request to_request(bhttp::request<bhttp::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (auto& field : req) r.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
  r.body = std::move(req.body());
  return r;
}

bool wants_upgrade(const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(bhttp::field::upgrade);
  if (it == req.end()) return false;
  return text::ascii_lower(it->value()).find("websocket") != std::string::npos;
}

bhttp::response<bhttp::string_body> to_beast(Response& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(res.status);
  for (auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

asio::awaitable<void> run_stream(std::shared_ptr<beast::tcp_stream> stream, Response& res, unsigned version) {
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(res.status);
  for (auto& [k, v] : res.headers) head.insert(k, v);
  head.chunked(true);
  head.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto [ec, written] = co_await bhttp::async_write_header(*stream, sr, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;

  // Notice a client that goes away: any read result ends the stream.
  runtime::Token gone;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [stream, gone]() -> asio::awaitable<void> {
        char buf[512];
        while (true) {
          auto [e, n] = co_await stream->socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e) break;
        }
        gone.cancel();
      },
      asio::detached);

  auto failed = std::make_shared<bool>(false);
  StreamWrite write = [stream, gone, failed](std::string_view chunk) -> asio::awaitable<bool> {
    if (*failed || gone.cancelled()) co_return false;
    auto body = bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size()));
    auto [e, n] = co_await asio::async_write(*stream, body, asio::as_tuple(asio::use_awaitable));
    if (e) {
      *failed = true;
      gone.cancel();
      co_return false;
    }
    co_return true;
  };
  try {
    co_await res.stream(write, gone);
  } catch (...) {
    logging::error("app_lib::server::sse", "Event stream failed");
  }
  if (!*failed && !gone.cancelled()) {
    auto last = bhttp::make_chunk_last();
    co_await asio::async_write(*stream, last, asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

// One request as read from a connection, with what the answer needs to know of the exchange.
struct Incoming {
  Request request;
  unsigned version = 11;
  bool keep_alive = false;
  // The body was refused (over the limit) or could not be read: the client may still be sending
  // it, so the connection ends after the answer.
  bool body_unread = false;
};

// Reads the next request: the header, the interim "100 Continue" when the client waits for it,
// then the body up to the limit. Answers none when the connection ended or failed before a
// request header arrived, or when the interim answer could not be written. `busy` is set once a
// header has arrived.
asio::awaitable<std::optional<Incoming>> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                      std::atomic<bool>& busy) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(kBodyLimit);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  bool too_large = false, unreadable = false;
  // A declared length over the limit is refused while the header is read; the header itself has
  // been parsed by then.
  if (ec == bhttp::error::body_limit) too_large = true;
  else if (ec) co_return std::nullopt;
  busy.store(true);
  {
    auto& head = parser.get();
    auto expect = head.find(bhttp::field::expect);
    if (!too_large && expect != head.end() && text::ascii_lower(expect->value()) == "100-continue") {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
      auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return std::nullopt;
    }
  }
  if (!too_large && !parser.is_done()) {
    auto [ec2, n2] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec2 == bhttp::error::body_limit) too_large = true;
    else if (ec2) unreadable = true;
  }
  auto& raw = parser.get();
  Incoming incoming;
  incoming.version = raw.version();
  incoming.keep_alive = raw.keep_alive() && !too_large && !unreadable;
  incoming.body_unread = too_large || unreadable;
  std::shared_ptr<UpgradeRequest> upgrade;
  if (wants_upgrade(raw)) upgrade = std::make_shared<UpgradeRequest>(UpgradeRequest{raw});
  incoming.request = to_request(raw);
  incoming.request.body_too_large = too_large;
  incoming.request.body_unreadable = unreadable;
  if (incoming.body_unread) incoming.request.body.clear();
  incoming.request.upgrade_request = std::move(upgrade);
  co_return incoming;
}

// The answer of the handler, or of the refusal for a connection that may not talk to the server.
// An exception that escapes the handler answers in the error form.
asio::awaitable<Response> answer(Shared& shared, bool allowed, Request& request) {
  Response res;
  try {
    if (allowed) res = co_await shared.handler(request);
    else res = co_await shared.refused(request);
  } catch (...) {
    auto err = server::ApiError::from_current();
    res = Response::json(err.status, Json{{"error", err.message}});
  }
  co_return res;
}

// The client may still be sending the rest of a body that was not read: read it away for a
// moment, so that closing does not reset the connection before the answer has arrived.
asio::awaitable<void> drain_unread_body(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// One connection: read a request, answer it, write the answer; again while the connection is
// kept alive and the server is not stopping. An answer that streams or upgrades takes the
// connection over. At shutdown an idle connection is closed at once; an exchange under way ends
// first. The peer check runs here, in the connection's own task, so the accept loop only accepts.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Shared> shared) {
  struct Count {
    std::shared_ptr<Shared> s;
    bool active = true;
    ~Count() {
      if (active) s->open--;
    }
  } count{shared};

  bool allowed = peer_allowed(socket, shared->peer_ok);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  auto reg = shared->shutdown.on_cancel([stream, busy, ex] {
    asio::post(ex, [stream, busy] {
      if (!busy->load()) {
        boost::system::error_code ignored;
        stream->socket().cancel(ignored);
      }
    });
  });

  beast::flat_buffer buffer;
  while (!shared->shutdown.cancelled() || busy->load()) {
    auto incoming = co_await read_request(*stream, buffer, *busy);
    if (!incoming) break;
    auto res = co_await answer(*shared, allowed, incoming->request);

    if (res.upgrade && res.status == 101) {
      // The socket leaves the server's care: it is not waited for at shutdown.
      count.active = false;
      shared->open--;
      reg.reset();
      auto sock = stream->release_socket();
      auto upgrade = res.upgrade(std::move(sock), std::move(incoming->request.upgrade_request));
      asio::co_spawn(ex, std::move(upgrade), asio::detached);
      co_return;
    }
    if (res.stream) {
      co_await run_stream(stream, res, incoming->version);
      co_return;
    }

    bool keep_alive = incoming->keep_alive && !shared->shutdown.cancelled();
    auto out = to_beast(res, incoming->version, keep_alive);
    auto [wec, wn] = co_await bhttp::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
    busy->store(false);
    if (out.body().size() >= platform::kLargeAnswer) {
      // A large answer leaves much freed memory behind, which goes back to the system.
      std::string().swap(out.body());
      asio::post(runtime::blocking_pool(), [] { platform::release_free_memory(); });
    }
    if (!wec && incoming->body_unread) co_await drain_unread_body(*stream);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

// The accept loop. It runs on a strand, so the cancel that the shutdown token posts to it can
// never run beside the start of an accept and be lost.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared, runtime::Token shutdown) {
  auto ex = co_await asio::this_coro::executor;
  // Each connection runs on a strand of the io_context's own executor type.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  // The cancel may arrive after the loop has ended and the acceptor is gone: the flag, read and
  // written only on this strand, says whether it is still there.
  auto accepting = std::make_shared<bool>(true);
  auto reg = shutdown.on_cancel([&acceptor, ex, accepting] {
    asio::post(ex, [&acceptor, accepting] {
      if (!*accepting) return;
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
    });
  });
  while (!shutdown.cancelled()) {
    auto strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shutdown.cancelled() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open) {
        co_await runtime::sleep_for(std::chrono::milliseconds(50), shutdown);
      }
      continue;
    }
    shared->open++;
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex, session(std::move(socket), shared), asio::detached);
  }
  *accepting = false;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return;
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, runtime::Token shutdown, PeerCheck peer_ok,
                            Handler refused) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->refused = std::move(refused);
  shared->shutdown = shutdown;
  shared->peer_ok = std::move(peer_ok);
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto strand = asio::make_strand(io);
  auto loop = accept_loop(acceptor, shared, shutdown);
  auto accepting = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_await std::move(accepting);
  // Drain: wait until every counted connection has closed.
  asio::steady_timer timer(ex);
  while (shared->open.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return;
}

}  // namespace http
