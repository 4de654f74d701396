#include "server/http/connection.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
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

#include "server/core/error.hpp"
#include "server/core/log.hpp"
#include "server/core/text.hpp"
#include "server/http/memory.hpp"
#include "server/http/upgrade.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, 16, 16384));
}

std::uint64_t soft_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return soft_descriptor_limit();
}

namespace {

// The largest request head, request line included (64 KiB).
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The piece in which a connection reads ahead and a file body is read and written.
constexpr std::size_t kPiece = 64 * 1024;
// The first read of a request: enough for a usual head, which grows beyond it when it must, so
// that a flood of connections that each send a little holds little.
constexpr std::size_t kFirstPiece = 4 * 1024;
// How long an unread rest of a request is read away before its connection closes.
constexpr auto kDrain = std::chrono::seconds(2);
// How many connections beyond the cap may be being answered 503 at once; beyond them a new
// connection is closed unanswered, so that the refusals themselves stay bounded.
constexpr int kTurnAwayLimit = 64;

struct Shared {
  std::atomic<int> open{0};
  std::atomic<int> turning_away{0};
  Handler handler;
  Handler refused;
  // Decides in each new connection's own task, before it is counted, whether it may talk to the
  // server; none admits all.
  PeerCheck peer_ok;
  runtime::Token shutdown;
  Limits limits;
};

// Counts a connection that opens unless `cap` are open already. The count is taken and checked
// in one step, so that no two openings pass the cap together.
bool try_open(Shared& shared, int cap) {
  int now = shared.open.load();
  do {
    if (now >= cap) return false;
  } while (!shared.open.compare_exchange_weak(now, now + 1));
  return true;
}

// Takes one of the turn-away places unless all are taken.
bool try_turn_away(Shared& shared) {
  int now = shared.turning_away.load();
  do {
    if (now >= kTurnAwayLimit) return false;
  } while (!shared.turning_away.compare_exchange_weak(now, now + 1));
  return true;
}

// Counts a connection that closed (or left the server's care).
void closed(Shared& shared) { --shared.open; }

// What a connection is doing; the stop decides by it what to end.
enum class Phase { waiting, head, body, handling, writing };

// One connection. Every member is used only on the connection's strand. Its socket is in
// non-blocking mode: a read or write is first tried in the call itself, and only what cannot be
// done at once waits on the socket.
//
// Its deadlines share one timer, the watchdog, which is never cancelled while the connection
// lives: setting a deadline only writes `deadline`, and the watchdog, whenever it fires, closes
// the socket if the deadline has passed and otherwise waits again. It waits at most `beat` at a
// time, the shortest of the loop's deadlines, so that a deadline set later is never earlier than
// the pending wait's expiry and needs no cancel; only a deadline shorter than `beat` (the drain)
// cancels it. A passed deadline closes the socket, which ends the operation under way.
struct Conn : std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;
  Conn(tcp::socket s, Limits::Duration beat)
      : socket(std::move(s)), watchdog(socket.get_executor()), beat(beat) {
    error_code ignored;
    socket.non_blocking(true, ignored);
  }
  tcp::socket socket;
  beast::flat_buffer buffer;
  // The request under way; the next one is read into it, so that it keeps its capacity.
  Request request;
  // The head of each answer is made here; it keeps its capacity for the next one.
  std::string head;
  Phase phase = Phase::waiting;
  // Grows with every read or write that moves bytes and with every change of phase.
  std::uint64_t progress = 0;
  bool done = false;
  // The connection carries an event stream: the stop ends it at once while it waits on a write,
  // and otherwise through the stream's own end.
  bool streaming = false;
  // The stop has reached the connection: a stream write no longer waits on the socket.
  bool stopping = false;
  // The stop ended the read of a body that stalled: its request is answered without it.
  bool body_cut = false;
  std::optional<asio::steady_timer> stop_timer;

  void enter(Phase next) {
    phase = next;
    ++progress;
  }

  // The socket closes once `limit` has passed without another deadline being set. Set before
  // each read or write; a passed deadline fails the operation under way or the next one.
  void expires_after(Limits::Duration limit) { expires_at(Clock::now() + limit); }

  // The socket closes at `when` unless another deadline is set before.
  void expires_at(Clock::time_point when) {
    deadline = when;
    if (!watching || deadline < watch_until) watch(std::min(deadline, Clock::now() + beat));
  }

  // No deadline (while a request is handled): the watchdog lets its pending wait run out and
  // waits no more.
  void expires_never() { deadline = Clock::time_point::max(); }

  // Ends the watchdog's wait; the connection is done with its deadlines.
  void stop_watching() {
    deadline = Clock::time_point::max();
    if (watching) watchdog.cancel();
    watching = false;
  }

 private:
  asio::steady_timer watchdog;
  Limits::Duration beat;
  Clock::time_point deadline = Clock::time_point::max();
  // Whether the watchdog waits, and until when.
  bool watching = false;
  Clock::time_point watch_until{};

  // Starts the watchdog's wait until `until` (replacing a pending one).
  void watch(Clock::time_point until) {
    watching = true;
    watch_until = until;
    watchdog.expires_at(until);
    watchdog.async_wait([self = weak_from_this()](const error_code& ec) {
      // A cancelled wait was replaced or its connection is gone: it touches nothing.
      if (ec) return;
      if (auto conn = self.lock()) conn->fired();
    });
  }

  void fired() {
    watching = false;
    if (deadline == Clock::time_point::max()) return;
    auto now = Clock::now();
    if (deadline <= now) {
      deadline = Clock::time_point::max();
      error_code ignored;
      socket.close(ignored);
      return;
    }
    watch(std::min(deadline, now + beat));
  }
};

// The watchdog's longest wait: the shortest of the loop's deadlines.
Limits::Duration watchdog_beat(const Limits& limits) {
  return std::max<Limits::Duration>(std::min({limits.head, limits.body, limits.stall, limits.idle}),
                                    std::chrono::milliseconds(1));
}

// Fills `r` with the request as read. `r` is the connection's own, kept from its previous request:
// its strings and headers are written over where they exist, so that they keep their capacity.
void to_request(bhttp::request<bhttp::string_body>& req, Request& r) {
  r.method.assign(req.method_string());
  r.target.assign(req.target());
  auto q = r.target.find('?');
  r.path.assign(r.target, 0, q);
  if (q != std::string::npos) r.query.assign(r.target, q + 1);
  else r.query.clear();
  std::size_t count = 0;
  for (auto& field : req) {
    if (count == r.headers.size()) r.headers.emplace_back();
    auto& [name, value] = r.headers[count++];
    name = text::ascii_lower(field.name_string());
    value.assign(field.value());
  }
  r.headers.resize(count);
  r.params.clear();
  r.body = std::move(req.body());
  r.body_too_large = false;
  r.body_unreadable = false;
  r.upgrade_request.reset();
}

bool wants_upgrade(const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(bhttp::field::upgrade);
  if (it == req.end()) return false;
  return text::ascii_lower(it->value()).find("websocket") != std::string::npos;
}

// Writes what the serializer yields, its head only when `head_only`; each write must move bytes
// within the stall deadline.
template <class Serializer>
asio::awaitable<error_code> write_out(Conn& conn, Serializer& sr, Limits::Duration stall, bool head_only) {
  conn.enter(Phase::writing);
  sr.split(head_only);
  while (head_only ? !sr.is_header_done() : !sr.is_done()) {
    conn.expires_after(stall);
    auto [ec, n] = co_await bhttp::async_write_some(conn.socket, sr, asio::as_tuple(asio::use_awaitable));
    if (n > 0) ++conn.progress;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Writes `size` bytes of the file from its start in pieces, each within the stall deadline. A
// file that ends early fails the write: its declared length can no longer be kept.
asio::awaitable<error_code> write_file(Conn& conn, const FileBody& file, Limits::Duration stall) {
  std::vector<char> piece(kPiece);
  std::uint64_t offset = 0;
  while (offset < file.size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size - offset));
    auto got = ::pread(file.fd.get(), piece.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return make_error_code(boost::system::errc::io_error);
    conn.expires_after(stall);
    auto bytes = asio::buffer(piece.data(), static_cast<std::size_t>(got));
    auto [ec, n] = co_await asio::async_write(conn.socket, bytes, asio::as_tuple(asio::use_awaitable));
    ++conn.progress;
    if (ec) co_return ec;
    offset += static_cast<std::uint64_t>(got);
  }
  co_return error_code{};
}

// Sends what the socket takes at once of `rest`, in the call itself, and consumes it. A socket
// that takes nothing now is no error.
template <class Buffers>
error_code send_now(Conn& conn, beast::buffers_suffix<Buffers>& rest) {
  error_code ec;
  std::size_t sent = conn.socket.write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (sent > 0) {
    rest.consume(sent);
    ++conn.progress;
  }
  return ec;
}

// Writes the buffers: what the socket takes at once in the call itself, then the rest as the
// socket takes it, each wait within the stall deadline. A head and body that the socket takes at
// once go out in one system call, without a wait.
asio::awaitable<error_code> write_all(Conn& conn, std::array<asio::const_buffer, 2> bytes, Limits::Duration stall) {
  conn.enter(Phase::writing);
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
  auto ec = send_now(conn, rest);
  while (!ec && asio::buffer_size(rest) > 0) {
    conn.expires_after(stall);
    auto [late, n] = co_await conn.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    rest.consume(n);
    if (n > 0) ++conn.progress;
    ec = late;
  }
  co_return ec;
}

// Whether the head of an answer is the handler's headers as given with only the connection token
// and the length added at its end: none of them is a header that those would change.
bool plain_head(const Response& res) {
  for (auto& [name, value] : res.headers)
    if (text::iequals(name, "connection") || text::iequals(name, "content-length") ||
        text::iequals(name, "transfer-encoding"))
      return false;
  return true;
}

// Whether a status carries no body and no length: 1xx, 204 and 304. HTTP forbids a length on
// 1xx and 204, and a 304's would have to be that of the body it stands for.
bool bodiless(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Makes the head of an answer in `head` (emptied first) in the HTTP library's form: the status
// line, the handler's headers in order, the connection token where the version's default is not
// what is kept, then the length unless `length` is none.
void build_head(std::string& head, const Response& res, unsigned version, bool keep_alive,
                std::optional<std::size_t> length) {
  head.clear();
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  char digits[24];
  auto status = std::to_chars(std::begin(digits), std::end(digits), res.status);
  head.append(digits, status.ptr);
  head += ' ';
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (auto& [name, value] : res.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  if (length) {
    head += "Content-Length: ";
    auto end = std::to_chars(std::begin(digits), std::end(digits), *length);
    head.append(digits, end.ptr);
    head += "\r\n";
  }
  head += "\r\n";
}

// Writes an answer with a string or file body; only its head for a HEAD request.
asio::awaitable<error_code> write_answer(Conn& conn, Response& res, unsigned version, bool keep_alive,
                                         bool head_only, Limits::Duration stall) {
  if (res.file) {
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(res.status);
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.keep_alive(keep_alive);
    out.content_length(res.file->size);
    bhttp::response_serializer<bhttp::empty_body> sr(out);
    auto ec = co_await write_out(conn, sr, stall, true);
    if (ec || head_only) co_return ec;
    co_return co_await write_file(conn, *res.file, stall);
  }
  error_code ec;
  const std::size_t size = res.shared ? res.shared->size() : res.body.size();
  const bool usual = plain_head(res) && !(bodiless(res.status) && size > 0) && res.status >= 100 && res.status <= 999;
  // A shared body goes out as it is kept, but in the rare answer that the HTTP library makes.
  if (res.shared && !usual) {
    res.body = *res.shared;
    res.shared.reset();
  }
  const std::string& body = res.shared ? *res.shared : res.body;
  if (usual) {
    // The usual answer: its head is made in the connection's own buffer and goes out with the
    // body in one write.
    build_head(conn.head, res, version, keep_alive, bodiless(res.status) ? std::nullopt : std::optional(size));
    std::array<asio::const_buffer, 2> bytes{asio::buffer(conn.head), asio::buffer(body)};
    if (head_only || bodiless(res.status)) bytes[1] = asio::const_buffer();
    ec = co_await write_all(conn, bytes, stall);
    if (conn.head.capacity() > kFirstPiece) std::string().swap(conn.head);
  } else {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(res.status);
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr(out);
    ec = co_await write_out(conn, sr, stall, head_only);
    res.body = std::move(out.body());
  }
  if (size >= runtime::kLargeAnswer && !res.shared) {
    // A large answer leaves much freed memory behind, which goes back to the system.
    std::string().swap(res.body);
    runtime::give_back_memory();
  }
  co_return ec;
}

// Sends bytes of an event stream on its non-blocking socket: what the socket takes at once, then
// the rest as the socket takes it, each wait within the stall deadline. While it waits the
// connection is writing, which the stop ends at once; once the stop has reached the connection
// it does not wait at all.
template <class Buffers>
asio::awaitable<error_code> send_stream(Conn& conn, const Buffers& bytes, Limits::Duration stall) {
  beast::buffers_suffix<Buffers> rest(bytes);
  auto e = send_now(conn, rest);
  while (!e && asio::buffer_size(rest) > 0) {
    if (conn.stopping) co_return make_error_code(asio::error::operation_aborted);
    struct Writing {
      Conn& conn;
      ~Writing() {
        conn.expires_never();
        conn.enter(Phase::handling);
      }
    } writing{conn};
    conn.enter(Phase::writing);
    conn.expires_after(stall);
    auto [late, n] = co_await conn.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (n > 0) ++conn.progress;
    rest.consume(n);
    e = late;
  }
  co_return e;
}

// An event stream keeps its own rules (its pings) but one of the loop's: a write that moves no
// byte for the stall deadline ends the stream, so a client that stops reading does not hold its
// connection for ever.
asio::awaitable<void> run_stream(std::shared_ptr<Conn> conn, Response& res, unsigned version, bool head_only,
                                 Limits::Duration stall) {
  auto stream = std::shared_ptr<tcp::socket>(conn, &conn->socket);
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(res.status);
  for (auto& [k, v] : res.headers) head.insert(k, v);
  head.chunked(true);
  head.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto ec = co_await write_out(*conn, sr, stall, true);
  conn->enter(Phase::handling);
  conn->expires_never();
  conn->streaming = true;
  if (ec || head_only || conn->stopping) {
    error_code ignored;
    stream->close(ignored);
    co_return;
  }

  // Notice a client that goes away: any read result ends the stream.
  runtime::Token gone;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [stream, gone]() -> asio::awaitable<void> {
        char buf[512];
        while (true) {
          auto [e, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e) break;
        }
        gone.cancel();
      },
      asio::detached);

  // A chunk goes out in the call itself when the socket takes it whole, as it does for a client
  // that keeps up; only what does not fit waits for the socket. So a stream that keeps up costs
  // one system call per chunk and no round through the executor.
  auto failed = std::make_shared<bool>(false);
  StreamWrite write = [conn, gone, failed, stall](std::string_view chunk) -> asio::awaitable<bool> {
    if (*failed || gone.cancelled()) co_return false;
    error_code e;
    try {
      e = co_await send_stream(*conn, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), stall);
    } catch (...) {
      *failed = true;
      gone.cancel();
      throw;
    }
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
    logging::error(logging::target::server, "Event stream failed");
  }
  if (!*failed && !gone.cancelled()) co_await send_stream(*conn, bhttp::make_chunk_last(), stall);
  error_code ignored;
  stream->close(ignored);
}

// What the answer needs to know of the exchange of a request read into the connection's own.
struct Incoming {
  unsigned version = 11;
  bool keep_alive = false;
  // The body was refused (over the limit) or could not be read: the client may still be sending
  // it, so the connection ends after the answer.
  bool body_unread = false;
  // Not 0: the parser refused the request; it is answered with this status and the connection
  // ends.
  unsigned refusal = 0;
  // The stop cut the request's body short: it is answered without running, and the connection
  // ends.
  bool cut = false;
};

// The status that answers a request the parser refused, or 0 when nothing is to be answered (the
// connection ended, failed or ran out of time). A head over the limit before its request line was
// parsed (the target is still empty) is a target too long.
unsigned refusal_status(const error_code& ec, const bhttp::request_parser<bhttp::string_body>& parser) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return 0;
  if (ec == bhttp::error::end_of_stream) return 0;
  if (ec == bhttp::error::header_limit) return parser.get().target().empty() ? 414 : 431;
  return 400;
}

// Feeds the parser what the buffer already holds, up to the end of the head (or of the message
// once the head is done), without waiting on the socket. Answers the parser's error, or
// `need_more` when it wants bytes that have not arrived.
error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const bool had_head = parser.is_header_done();
    auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (!had_head && parser.is_header_done()) return ec;
    if (used == 0) break;
  }
  if (!parser.is_done() && buffer.size() == 0) return bhttp::error::need_more;
  return ec;
}

// Reads the next request: waits up to the idle deadline for its first byte, then for the whole
// head within the head deadline, writes the interim "100 Continue" when the client waits for it,
// then reads the body up to the limit, the whole of it within the body deadline from the end of
// the head. Answers none when the connection ended, failed or ran out of time before a whole
// request arrived.
asio::awaitable<std::optional<Incoming>> read_request(Conn& conn, const Limits& limits) {
  conn.enter(Phase::waiting);
  if (conn.buffer.size() == 0) {
    // A connection takes its buffer when its first bytes arrive and keeps it for the requests
    // that follow; only a buffer that grew for a body is given back while the connection waits.
    if (conn.buffer.capacity() > kFirstPiece) conn.buffer.shrink_to_fit();
    if (conn.buffer.capacity() == 0) {
      // What has arrived is taken at once; a connection that has sent nothing yet waits without
      // a buffer.
      while (true) {
        error_code ec;
        std::size_t n = conn.socket.read_some(conn.buffer.prepare(kFirstPiece), ec);
        conn.buffer.commit(n);
        if (!ec && n > 0) break;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::nullopt;
        conn.buffer.shrink_to_fit();
        conn.expires_after(limits.idle);
        auto [wait_ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return std::nullopt;
      }
    } else {
      conn.expires_after(limits.idle);
      auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(kFirstPiece),
                                                          asio::as_tuple(asio::use_awaitable));
      conn.buffer.commit(n);
      if (ec || n == 0) co_return std::nullopt;
    }
  }
  conn.enter(Phase::head);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  // A head already read whole is parsed here; the socket is waited on only for the rest of it.
  auto ec = parse_buffered(parser, conn.buffer);
  if (ec == bhttp::error::need_more) {
    conn.expires_after(limits.head);
    auto [read_ec, n] = co_await bhttp::async_read_header(conn.socket, conn.buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
  }
  bool too_large = false, unreadable = false;
  // A declared length over the limit is refused while the header is read; the header itself has
  // been parsed by then.
  if (ec == bhttp::error::body_limit) {
    too_large = true;
  } else if (ec) {
    unsigned status = refusal_status(ec, parser);
    if (status == 0 || !conn.socket.is_open()) co_return std::nullopt;
    Incoming refused;
    refused.refusal = status;
    co_return refused;
  }
  conn.enter(Phase::body);
  const auto body_due = Conn::Clock::now() + limits.body;
  {
    auto& head = parser.get();
    auto expect = head.find(bhttp::field::expect);
    if (!too_large && expect != head.end() && text::ascii_lower(expect->value()) == "100-continue") {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
      bhttp::response_serializer<bhttp::empty_body> sr(cont);
      auto cec = co_await write_out(conn, sr, limits.stall, false);
      conn.enter(Phase::body);
      if (cec) co_return std::nullopt;
    }
  }
  if (!too_large && !parser.is_done()) {
    auto bec = parse_buffered(parser, conn.buffer);
    if (bec == bhttp::error::body_limit) too_large = true;
    else if (bec && bec != bhttp::error::need_more) unreadable = true;
  }
  // A body still on its way is read in whole pieces.
  if (!too_large && !unreadable && !parser.is_done()) conn.buffer.reserve(kPiece);
  while (!too_large && !unreadable && !parser.is_done()) {
    conn.expires_at(body_due);
    auto [ec2, n2] = co_await bhttp::async_read_some(conn.socket, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (n2 > 0) ++conn.progress;
    if (ec2 == bhttp::error::body_limit) {
      too_large = true;
    } else if (ec2) {
      // A body that ran out of time or whose connection was ended is not answered.
      if (!conn.socket.is_open()) co_return std::nullopt;
      if (conn.body_cut) {
        Incoming cut;
        cut.version = parser.get().version();
        cut.cut = true;
        co_return cut;
      }
      unreadable = true;
    }
    if (ec2) break;
  }
  auto& raw = parser.get();
  Incoming incoming;
  incoming.version = raw.version();
  incoming.keep_alive = raw.keep_alive() && !too_large && !unreadable;
  incoming.body_unread = too_large || unreadable;
  std::shared_ptr<UpgradeRequest> upgrade;
  if (wants_upgrade(raw)) upgrade = std::make_shared<UpgradeRequest>(UpgradeRequest{raw});
  to_request(raw, conn.request);
  conn.request.body_too_large = too_large;
  conn.request.body_unreadable = unreadable;
  if (incoming.body_unread) conn.request.body.clear();
  conn.request.upgrade_request = std::move(upgrade);
  co_return incoming;
}

// The answer of `handler`. An exception that escapes it answers in the error form.
asio::awaitable<Response> answer(const Handler& handler, Request& request) {
  Response res;
  try {
    res = co_await handler(request);
  } catch (...) {
    auto err = server::ApiError::from_current();
    res = Response::json(err.status, Json{{"error", err.message}});
  }
  co_return res;
}

// The client may still be sending the rest of a request that was not read: read it away for a
// moment, so that closing does not reset the connection before the answer has arrived.
asio::awaitable<void> drain_unread(Conn& conn) {
  error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.expires_after(kDrain);
  std::vector<char> sink(64 * 1024);
  while (true) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// After the stop began: once a body read has moved nothing for a whole grace period, ends the read
// (its request is answered without the body); once an answer write has, ends the connection.
// Waiting for the head or for the handler is not stalling.
asio::awaitable<void> end_stalled(std::shared_ptr<Conn> conn, Limits::Duration grace) {
  auto seen = conn->progress;
  while (!conn->done) {
    conn->stop_timer->expires_after(grace);
    auto [ec] = co_await conn->stop_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (conn->done) break;
    const bool stalled = conn->progress == seen;
    seen = conn->progress;
    if (stalled && conn->phase == Phase::body) {
      conn->body_cut = true;
      error_code ignored;
      conn->socket.cancel(ignored);
    } else if (stalled && conn->phase == Phase::writing) {
      error_code ignored;
      conn->socket.close(ignored);
      break;
    }
  }
}

// The stop reaches a connection: one without a request head under way closes at once; one with
// a request in hand goes on under the stop grace.
void stop_connection(const std::shared_ptr<Conn>& conn, asio::any_io_executor ex, Limits::Duration grace) {
  if (conn->done) return;
  conn->stopping = true;
  if (conn->streaming) {
    // A stream ends through its own end at the stop; one held in a write by a client that does
    // not read ends here.
    if (conn->phase == Phase::writing) {
      error_code ignored;
      conn->socket.close(ignored);
    }
    return;
  }
  if (conn->phase == Phase::waiting || conn->phase == Phase::head) {
    error_code ignored;
    conn->socket.cancel(ignored);
    return;
  }
  conn->stop_timer.emplace(ex);
  asio::co_spawn(ex, end_stalled(conn, grace), asio::detached);
}

// The two ends of a new connection, as the accept gave them: `local` is the listener's own
// address, or none when it listens on every address.
struct Ends {
  tcp::endpoint peer;
  std::optional<tcp::endpoint> local;
};

// Whether the peer of a new connection may talk to the server. A local end that cannot be read
// (the peer is already gone) is refused.
bool peer_allowed(const Shared& shared, const tcp::socket& socket, const Ends& ends) {
  if (!shared.peer_ok) return true;
  auto local = ends.local;
  if (!local) {
    error_code ec;
    local = socket.local_endpoint(ec);
    if (ec) return false;
  }
  return shared.peer_ok(ends.peer, *local);
}

// One counted connection of an admitted peer: read a request, answer it, write the answer; again
// while the connection is kept alive and the server is not stopping. An answer that streams or
// upgrades takes the connection over.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Shared> shared) {
  struct Count {
    std::shared_ptr<Shared> s;
    bool active = true;
    ~Count() {
      if (active) closed(*s);
    }
  } count{shared};
  // The connection's memory, held until it closes, or by the socket code once it upgrades.
  Held held;

  auto conn = std::make_shared<Conn>(std::move(socket), watchdog_beat(shared->limits));
  struct Finish {
    std::shared_ptr<Conn> conn;
    ~Finish() {
      conn->done = true;
      conn->stop_watching();
      if (conn->stop_timer) conn->stop_timer->cancel();
    }
  } finish{conn};
  const Limits& limits = shared->limits;
  auto ex = co_await asio::this_coro::executor;
  auto reg = shared->shutdown.on_cancel([conn, ex, grace = limits.stop_grace] {
    asio::post(ex, [conn, ex, grace] { stop_connection(conn, ex, grace); });
  });

  while (!shared->shutdown.cancelled()) {
    auto incoming = co_await read_request(*conn, limits);
    if (!incoming) break;
    if (incoming->refusal != 0 || incoming->cut) {
      auto res = incoming->cut ? Response::json(503, Json{{"error", server::kServerStopping}})
                               : Response::error(incoming->refusal);
      auto wec = co_await write_answer(*conn, res, incoming->version, false, false, limits.stall);
      if (!wec) co_await drain_unread(*conn);
      break;
    }
    conn->enter(Phase::handling);
    conn->expires_never();
    auto res = co_await answer(shared->handler, conn->request);
    const bool head_only = conn->request.method == "HEAD";

    if (res.upgrade && res.status == 101) {
      // The socket leaves the server's care: it is not waited for at shutdown.
      count.active = false;
      closed(*shared);
      reg.reset();
      conn->stop_watching();
      auto sock = std::move(conn->socket);
      if (auto& upgraded = conn->request.upgrade_request) {
        upgraded->held.emplace(std::move(held));
        upgraded->early = beast::buffers_to_string(conn->buffer.data());
      }
      // The socket goes on in the mode it was accepted in.
      error_code ignored;
      sock.non_blocking(false, ignored);
      auto upgrade = res.upgrade(std::move(sock), std::move(conn->request.upgrade_request));
      asio::co_spawn(ex, std::move(upgrade), asio::detached);
      co_return;
    }
    if (res.stream) {
      co_await run_stream(conn, res, incoming->version, head_only, limits.stall);
      co_return;
    }

    bool keep_alive = incoming->keep_alive && !shared->shutdown.cancelled();
    auto wec = co_await write_answer(*conn, res, incoming->version, keep_alive, head_only, limits.stall);
    conn->enter(Phase::waiting);
    // A body is read anew for each request: a kept-alive connection holds none while it waits.
    const bool large_body = conn->request.body.size() >= runtime::kLargeBody;
    std::string().swap(conn->request.body);
    if (large_body) runtime::give_back_memory();
    if (!wec && incoming->body_unread) co_await drain_unread(*conn);
    if (wec || !keep_alive) break;
  }
  // Nothing is left to read here (an unread body was drained above): the close alone ends the
  // connection in order.
  error_code ignored;
  conn->socket.close(ignored);
}

// A connection beyond the cap: answered 503 in the error form and closed.
asio::awaitable<void> turn_away(tcp::socket socket, std::shared_ptr<Shared> shared) {
  struct Count {
    std::shared_ptr<Shared> s;
    ~Count() { s->turning_away--; }
  } count{shared};
  auto conn = std::make_shared<Conn>(std::move(socket), watchdog_beat(shared->limits));
  auto res = Response::error(503);
  auto wec = co_await write_answer(*conn, res, 11, false, false, shared->limits.stall);
  if (!wec) co_await drain_unread(*conn);
  conn->stop_watching();
  error_code ignored;
  conn->socket.close(ignored);
}

// A connection of a peer that may not talk to the server: the refusal's answer is written with
// what the socket takes at once, and the connection closes. Nothing of it is read or waited for,
// and it is never counted.
asio::awaitable<void> refuse_peer(tcp::socket socket, std::shared_ptr<Shared> shared) {
  Request none;
  auto res = co_await answer(shared->refused, none);
  std::string head;
  build_head(head, res, 11, false, res.body.size());
  error_code ignored;
  socket.non_blocking(true, ignored);
  std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(res.body)};
  socket.write_some(bytes, ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// A new connection: one of a peer that may not talk to the server is refused at once; one beyond
// the cap is answered 503 while a turn-away place is free and otherwise closed; any other is
// counted and served.
asio::awaitable<void> admit(tcp::socket socket, Ends ends, std::shared_ptr<Shared> shared) {
  if (!peer_allowed(*shared, socket, ends)) {
    co_await refuse_peer(std::move(socket), shared);
    co_return;
  }
  if (!try_open(*shared, static_cast<int>(shared->limits.max_connections))) {
    if (try_turn_away(*shared)) co_await turn_away(std::move(socket), shared);
    co_return;  // otherwise the socket closes here
  }
  co_await session(std::move(socket), shared);
}

// The accept loop: it only accepts and hands each connection to a task of its own. It runs on a
// strand, so the cancel that the shutdown token posts to it can never run beside the start of an
// accept and be lost.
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
      error_code ignored;
      acceptor.cancel(ignored);
    });
  });
  // The local end of every connection is the listener's own address, unless it listens on all.
  std::optional<tcp::endpoint> local;
  {
    error_code ec;
    auto bound = acceptor.local_endpoint(ec);
    if (!ec && !bound.address().is_unspecified()) local = bound;
  }
  while (!shutdown.cancelled()) {
    auto strand = asio::make_strand(io);
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(strand, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shutdown.cancelled() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open) {
        co_await runtime::sleep_for(std::chrono::milliseconds(50), shutdown);
      }
      continue;
    }
    auto sock_ex = socket.get_executor();
    // The connection's work is posted as the continuation of the handler that posts it: the thread
    // that accepted the connection goes on to read, answer and write, and no other thread is
    // woken for each step (a woken thread may wait milliseconds for a core that a busy thread
    // holds). Work left waiting in the queue still goes to any thread that looks for work.
    asio::co_spawn(asio::require(sock_ex, asio::execution::relationship.continuation),
                   admit(std::move(socket), Ends{peer, local}, shared), asio::detached);
  }
  *accepting = false;
  error_code ignored;
  acceptor.close(ignored);
  co_return;
}

}  // namespace

void reserve_descriptor_records(asio::any_io_executor ex, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket socket(ex);
    error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(socket));
  }
  // Closing the sockets hands their records back to the reactor.
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, runtime::Token shutdown, PeerCheck peer_ok,
                            Handler refused, Limits limits) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->refused = std::move(refused);
  shared->peer_ok = std::move(peer_ok);
  shared->shutdown = shutdown;
  if (limits.max_connections == 0) limits.max_connections = connection_cap(soft_descriptor_limit());
  shared->limits = limits;
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [ex, count = limits.max_connections + kTurnAwayLimit] { reserve_descriptor_records(ex, count); });
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto strand = asio::make_strand(io);
  auto loop = accept_loop(acceptor, shared, shutdown);
  auto accepting = runtime::run_apart(strand, std::move(loop));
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
