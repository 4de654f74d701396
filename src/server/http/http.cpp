/*
 * Accepts HTTP/1.1 connections, reads requests with Beast, answers each through a handler and
 * closes down in order when a token is cancelled. serve starts an accept loop, which starts one
 * session per socket; a session turns the parsed message into a Request, awaits the handler, then
 * writes the Response, streams it in chunks or gives the socket away to an upgrade. Router can
 * serve as that handler, picking a route by path and method. All sessions share one Shared, whose
 * count of open connections serve waits on before it returns. Each connection has its own strand,
 * so its session and the stop callback never run at once.
 */
#include "server/http/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/core/error.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// "/a/b" -> ["a", "b"]; "/" -> [""]; "/a/" -> ["a", ""]
std::vector<std::string> split_path(std::string_view path) {
  // Only one leading slash is dropped, so "//a" gives ["", "a"] and does not match a pattern "/a".
  if (path.starts_with('/')) path.remove_prefix(1);
  auto pieces = text::split(path, '/');
  return {pieces.begin(), pieces.end()};
}

}  // namespace

// The first match wins when a header is repeated. The view points into `headers` and holds only
// while they are unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Lets a caller tell a repeated header from a single one, which header() hides by returning the
// first.
std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) ++n;
  return n;
}

// Parses the whole query again on each call and returns a copy, since the parsed list is gone
// afterwards. The first of several equal keys wins; a key without '=' gives an empty string, not
// nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  for (auto& [key, value] : parse_query(query))
    if (key == name) return value;
  return std::nullopt;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays part of its key or value. Only the
// first '=' of a pair separates: "a=1&b&&c=x+y=z" gives ("a", "1"), ("b", ""), ("c", "x y=z").
// Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto pair : text::split(query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

// A missing name gives a reference to a static empty string, so the result can be bound without a
// check. Router never stores an empty parameter, so for its params an empty result means that the
// pattern has no such name.
const std::string& Request::param(std::string_view name) const {
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

// Replaces every header of that name, whatever its case, and puts the new one at the end. Use
// add_header for headers that may repeat, such as Set-Cookie.
void Response::set_header(std::string name, std::string value) {
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (text::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](auto& h) { return text::iequals(h.first, name); });
}

Response Response::json(unsigned status, const Json& value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = server::compact(value);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// A code Beast does not know gives an empty phrase. The view is rebuilt from pointer and length
// because Beast's string view may be another type than the standard one.
std::string_view reason_phrase(unsigned status) {
  auto s = bhttp::int_to_status(status);
  if (s == bhttp::status::unknown) return {};
  return std::string_view(bhttp::obsolete_reason(s).data(), bhttp::obsolete_reason(s).size());
}

// Never fails: a '%' without two hex digits after it is copied as it stands, so "%4" and "%zz"
// stay unchanged. "%41" becomes 4 * 16 + 1 = 65, 'A'. The result may hold any byte, also invalid
// UTF-8, so callers that need text must check it.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits, so a decoded character is not looked at again: "%2B" stays '+' even
      // when plus_as_space is set, and "%2541" gives "%41".
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Stores one route per method in the comma-separated list, each with its own copy of the segments
// and the handler. "GET,POST" makes two routes. Routes are tried in the order they were added.
Router& Router::add(std::string_view methods, std::string pattern, Handler handler) {
  auto segments = split_path(pattern);
  for (auto method : text::split(methods, ','))
    if (!method.empty()) routes_.push_back(Route{std::string(method), segments, handler});
  return *this;
}

// The merged routes go behind the existing ones, so on a clash this router's own route wins. Its
// own fallback is kept too; the other's is taken only when there is none.
Router& Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

// The first route that fits both path and method answers. If some path fits but no method does,
// the answer is 405 and the fallback is not asked; the fallback sees only paths that no route
// matches.
asio::awaitable<Response> Router::operator()(Request& request) const {
  auto segments = split_path(request.path);
  bool path_matched = false;
  for (auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool ok = true, bad_param = false;
    // Compares segment by segment. The path was split while still encoded, so for "/files/{name}"
    // the path "/files/a%2Fb" has two segments and gives name = "a/b". Fixed segments are compared
    // undecoded, and '+' stays '+' in a path.
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& pat = route.segments[i];
      if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}') {
        // A parameter must not be empty: "/files/" does not match "/files/{name}".
        if (segments[i].empty()) ok = false;
        else params[pat.substr(1, pat.size() - 2)] = percent_decode(segments[i], false);
        // Only noted here and answered after the method check, so a route for another method does
        // not turn the request into a 400.
        if (ok && !text::valid_utf8(params[pat.substr(1, pat.size() - 2)])) bad_param = true;
      } else if (pat != segments[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    path_matched = true;
    if (route.method != request.method) continue;
    // A path parameter that does not decode to text cannot be read.
    if (bad_param) co_return Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
    request.params = std::move(params);
    co_return co_await route.handler(request);
  }
  if (path_matched) co_return Response::text(405, "Method Not Allowed");
  if (fallback_) co_return co_await fallback_(request);
  co_return Response::text(404, "Not Found");
}

namespace {

// State common to all sessions of one serve call. The handlers and the token are set before the
// accept loop starts and only read afterwards; `open` is changed from different strands and is
// therefore atomic.
struct Shared {
  std::atomic<int> open{0};
  Handler handler;
  Handler refused;
  runtime::Token shutdown;
};

// Splits the target at its first '?': "/a?x=1?y" gives path "/a" and query "x=1?y". The path stays
// percent-encoded, which Router relies on. The body is moved out, so whoever still needs it in
// `req` must copy it before this call.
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
  // insert keeps repeated headers, where set would leave only the last one.
  for (auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  // Sets the framing headers from the body's size, so it must come after the body has been filled
  // in.
  out.prepare_payload();
  return out;
}

// Sends the head, then lets the handler push chunks until it returns. The length is not known
// beforehand, hence the chunked coding; the connection is not reused and is closed at the end.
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
        // Whatever the client sends is thrown away; only an error, end of file included, leaves
        // the loop. This coroutine holds its own reference to the stream and may outlive
        // run_stream, whose closing of the socket makes the pending read fail.
        char buf[512];
        while (true) {
          auto [e, n] = co_await stream->socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e) break;
        }
        gone.cancel();
      },
      asio::detached);

  auto failed = std::make_shared<bool>(false);
  // Gives false once the client is gone or a write has failed, which tells the handler to stop. A
  // chunk must hold at least one byte: in chunked coding a size of zero marks the end of the body.
  // Await each write before starting the next, or their bytes could mix.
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
    // The status and headers are already sent, so an error can no longer become an error answer
    // and is only logged.
    logging::error("app_lib::server::sse", "Event stream failed");
  }
  // The zero-size chunk tells the client that the body is complete. It is pointless once the
  // connection has failed.
  if (!*failed && !gone.cancelled()) {
    auto last = bhttp::make_chunk_last();
    co_await asio::async_write(*stream, last, asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

// Runs one connection from its first request to its close. The caller has already raised `open`;
// Count lowers it again on every way out, so that serve's wait can end.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Shared> shared, bool allowed) {
  struct Count {
    std::shared_ptr<Shared> s;
    bool active = true;
    ~Count() {
      if (active) s->open--;
    }
  } count{shared};

  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // True from the moment a request head has been read until its answer is written. A stop cancels
  // the socket only while this is false, so it ends an idle wait but not a request in progress.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  auto reg = shared->shutdown.on_cancel([stream, busy, ex] {
    // Posted to the connection's strand because the token may be cancelled from another thread,
    // while the socket may be used only from its strand.
    asio::post(ex, [stream, busy] {
      if (!busy->load()) {
        boost::system::error_code ignored;
        stream->socket().cancel(ignored);
      }
    });
  });

  beast::flat_buffer buffer;
  while (!shared->shutdown.cancelled() || busy->load()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    bool too_large = false, unreadable = false;
    // A declared length over the limit is refused while the header is read; the header itself
    // has been parsed by then.
    if (ec == bhttp::error::body_limit) too_large = true;
    else if (ec) break;
    busy->store(true);
    {
      auto& head = parser.get();
      auto expect = head.find(bhttp::field::expect);
      // A client that waits for "100 Continue" sends its body only after this answer. It is left
      // out for a body already known to be too large, so the client is not invited to send it.
      if (!too_large && expect != head.end() && text::ascii_lower(expect->value()) == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        auto [cec, cn] = co_await bhttp::async_write(*stream, cont, asio::as_tuple(asio::use_awaitable));
        if (cec) break;
      }
    }
    // A request without a body is already done after its head. A chunked body declares no length,
    // so the limit can also be hit here.
    if (!too_large && !parser.is_done()) {
      auto [ec2, n2] = co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec2 == bhttp::error::body_limit) too_large = true;
      else if (ec2) unreadable = true;
    }
    auto& raw = parser.get();
    unsigned version = raw.version();
    bool keep_alive = raw.keep_alive() && !too_large && !unreadable;
    bool upgrade = wants_upgrade(raw);
    std::shared_ptr<void> native;
    // Must be copied before to_request moves the body out of `raw`. It stays null unless the
    // request asks for a websocket.
    if (upgrade) native = std::make_shared<bhttp::request<bhttp::string_body>>(raw);
    Request request = to_request(raw);
    // The handler runs even for a body that was too large or could not be read. It gets an empty
    // body and must look at these flags to tell that from a request sent without one.
    request.body_too_large = too_large;
    request.body_unreadable = unreadable;
    if (too_large || unreadable) request.body.clear();
    request.native = native;

    Response res;
    try {
      if (allowed) res = co_await shared->handler(request);
      else res = co_await shared->refused(request);
    } catch (...) {
      auto err = server::ApiError::from_current();
      res = Response::json(err.status, Json{{"error", err.message}});
    }

    if (res.upgrade && res.status == 101) {
      // The socket leaves the server's care: it is not waited for at shutdown.
      count.active = false;
      shared->open--;
      reg.reset();
      auto sock = stream->release_socket();
      asio::co_spawn(ex, res.upgrade(std::move(sock), std::move(native)), asio::detached);
      co_return;
    }
    if (res.stream) {
      // `busy` stays true meanwhile, so a stop does not cut the stream, yet serve still waits for
      // it. The streaming handler must end by itself on shutdown.
      co_await run_stream(stream, res, version);
      co_return;
    }
    // Checked after the handler has run, so a stop that came meanwhile still makes this answer
    // announce the close.
    if (shared->shutdown.cancelled()) keep_alive = false;
    auto out = to_beast(res, version, keep_alive);
    auto [wec, wn] = co_await bhttp::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
    busy->store(false);
    if (!wec && (too_large || unreadable)) {
      // The client may still be sending the rest of the body: read it away for a moment, so that
      // closing does not reset the connection before the answer has arrived.
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Set once before the loop, so the two seconds bound the whole drain, not each read. A
      // client that keeps sending cannot hold the connection longer.
      stream->expires_after(std::chrono::seconds(2));
      std::vector<char> sink(64 * 1024);
      while (true) {
        auto [rec, rn] = co_await stream->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
      }
    }
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

}  // namespace

namespace {

// The accept loop. It runs on a strand, so the cancel that the shutdown token posts to it can
// never run beside the start of an accept and be lost.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared, runtime::Token shutdown,
                                  PeerCheck peer_ok) {
  // The executor must belong to an io_context: the cast below is unchecked.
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
    // A new strand for each accept becomes the socket's executor. The steps of one connection run
    // one after another, while different connections can run in parallel.
    auto strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shutdown.cancelled() || ec == asio::error::operation_aborted) break;
      // With no descriptors left, the waiting connection stays in the queue and accept would fail
      // again at once. The pause keeps the loop from spinning until some are freed.
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open) {
        co_await runtime::sleep_for(std::chrono::milliseconds(50), shutdown);
      }
      continue;
    }
    boost::system::error_code e1, e2;
    auto peer = socket.remote_endpoint(e1);
    auto local = socket.local_endpoint(e2);
    // A peer whose endpoints cannot be read counts as refused. Without a `peer_ok` all others are
    // allowed. A refused connection still gets a session, which answers through `refused`.
    bool allowed = !e1 && !e2 && (!peer_ok || peer_ok(peer, local));
    // Raised before the session is spawned, so serve cannot see zero while a new session has yet
    // to start.
    shared->open++;
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex, session(std::move(socket), shared, allowed), asio::detached);
  }
  *accepting = false;
  // Closes the caller's listener, so it must be opened again before another serve can use it.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return;
}

}  // namespace

// Returns only after the accept loop has ended and `open` is zero. The acceptor is held by
// reference and must live until then. Upgraded sockets have left the count and may still be
// running.
asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, runtime::Token shutdown, PeerCheck peer_ok,
                            Handler refused) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->refused = std::move(refused);
  shared->shutdown = shutdown;
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto strand = asio::make_strand(io);
  auto loop = accept_loop(acceptor, shared, shutdown, std::move(peer_ok));
  auto accepting = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_await std::move(accepting);
  // Drain: wait until every counted connection has closed.
  asio::steady_timer timer(ex);
  // Sessions do not signal their end, so the count is polled every 10 ms. It cannot rise any more,
  // because the accept loop has finished.
  while (shared->open.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return;
}

}  // namespace http
