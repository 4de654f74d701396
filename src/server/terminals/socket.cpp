#include "server/terminals/socket.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/tcp.hpp"
#include "server/api/answer.hpp"
#include "server/core/runtime.hpp"
#include "server/http/upgrade.hpp"
#include "server/terminals/frames.hpp"
#include "server/terminals/loop.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The upgraded socket. Its first reads give what the HTTP connection read past the request's head
// (the frames of a client that did not wait for the answer), then what comes on the socket.
struct Upgraded : beast::buffered_read_stream<tcp::socket, beast::flat_buffer> {
  using buffered_read_stream::buffered_read_stream;
};

// A WebSocket close tears down the TCP socket under it, as it would a bare socket.
template <class Handler>
void async_teardown(beast::role_type role, Upgraded& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using Socket = websocket::stream<Upgraded>;

constexpr std::string_view kLagNotice = "Terminal client fell behind; reconnect to replay scrollback.";

// The compact form of an output frame around its escaped text.
constexpr std::string_view kOutputHead = R"({"d":")", kOutputTail = R"(","t":"o"})";

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> deadline_override_ms{0};

Clock::duration write_deadline() {
  auto ms = deadline_override_ms.load(std::memory_order_relaxed);
  return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : Clock::duration(kWriteDeadline);
}

std::string encode(const Json& value) { return compact(value); }

bool is_output(std::string_view frame) {
  return frame.size() >= kOutputHead.size() + kOutputTail.size() && frame.starts_with(kOutputHead) &&
         frame.ends_with(kOutputTail);
}

// The escaped text of an output frame.
std::string_view escaped_text(std::string_view frame) {
  return frame.substr(kOutputHead.size(), frame.size() - kOutputHead.size() - kOutputTail.size());
}

// One viewer's socket. Reads, output waits, writes and the write watch run on the terminals'
// loop; the write lock lets one write at a time, shared by forwarded output and error replies.
struct Viewer : std::enable_shared_from_this<Viewer> {
  Viewer(Socket s, InputWriter w)
      : ws(std::move(s)), watch(ws.get_executor()), room(ws.get_executor()), writer(std::move(w)),
        ack_bell(ws.get_executor()) {}
  Socket ws;
  runtime::AsyncLock writing;
  // The write watch: while a write is under way it looks every sixth of the deadline whether
  // the client acknowledged more of what was sent, and ends the connection when that stood still
  // for the whole deadline.
  asio::steady_timer watch;
  Clock::duration deadline = write_deadline();
  bool in_write = false;
  bool watching = false;
  std::optional<std::uint64_t> acked;  // what the client had acknowledged at the watch's last look
  Clock::time_point progressed;
  // The client sent a frame since the last output frame went (see `kOutputPace`).
  bool heard = false;
  // Rung when the terminal's input takes typed text of the client that waited its turn, and at
  // `drop`.
  bus::Doorbell room;
  bool dropped = false;
  // The client as it types: a paste it sends as several frames is written whole, and ends at
  // `drop` when the client goes before its last frame. It joined the terminal's `Answers` as it
  // attached, and leaves them as it ends.
  InputWriter writer;
  // Pacing (`kPaceHigh`): the sizes of the output messages sent and not yet acknowledged, oldest
  // first, and their sum.
  std::deque<std::size_t> undrawn;
  std::size_t in_flight = 0;
  bool paced = false;      // the client acknowledged output
  bool listening = false;  // a read of the client's next message is under way
  bool waiting = false;    // the output waits for acknowledgements
  // Rung by an acknowledgement, when the reads stop to apply a message, and at `drop`, while the
  // output waits.
  bus::Doorbell ack_bell;

  void sent_output(std::size_t size) {
    undrawn.push_back(size);
    in_flight += size;
  }

  // The client parsed `frames` more of the output messages sent (all of them when that is more).
  void drew(std::uint64_t frames) {
    paced = true;
    for (; frames > 0 && !undrawn.empty(); --frames) {
      in_flight -= undrawn.front();
      undrawn.pop_front();
    }
    if (waiting) ack_bell.ring();
  }

  // Whether output waits now, while more than `above` bytes of it are unacknowledged.
  bool paused(std::size_t above) const { return paced && listening && !dropped && in_flight > above; }

  // The most escaped text one output message takes now: what is left under the high watermark
  // while pacing applies.
  std::size_t merge_limit() const {
    if (!paced || !listening) return kMergeBytes;
    return std::min(kMergeBytes, kPaceHigh - std::min(kPaceHigh, in_flight));
  }

  std::optional<std::uint64_t> acknowledged() {
    return platform::tcp::acked_bytes(beast::get_lowest_layer(ws).native_handle());
  }

  // Closes the connection under every pending operation; they end with an error.
  void drop() {
    dropped = true;
    writer.end();
    room.ring();
    ack_bell.ring();
    watch.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
};

void watch_writes(std::shared_ptr<Viewer> v) {
  Clock::duration period = std::max<Clock::duration>(v->deadline / 6, std::chrono::milliseconds(10));
  v->watch.expires_after(period);
  v->watch.async_wait([v](beast::error_code ec) {
    if (ec || !v->in_write) {
      v->watching = false;
      return;
    }
    auto acked = v->acknowledged();
    auto now = Clock::now();
    if (acked && acked != v->acked) {
      v->acked = acked;
      v->progressed = now;
    } else if (now - v->progressed >= v->deadline) {
      v->watching = false;
      v->drop();
      return;
    }
    watch_writes(v);
  });
}

// Writes one text message from `buffers` and waits until it is written; false when that failed.
template <class Buffers>
asio::awaitable<bool> send_message(Viewer& v, const Buffers& buffers) {
  auto turn = co_await v.writing.lock();
  v.ws.text(true);
  v.in_write = true;
  // The write starts the stall clock; what the client acknowledged is looked up only by the
  // watch, so that a small write costs no extra system call. An acknowledgement the watch has
  // not seen yet counts as progress at its next look.
  v.progressed = Clock::now();
  if (!v.watching) {
    v.watching = true;
    watch_writes(v.shared_from_this());
  }
  auto [ec, n] = co_await v.ws.async_write(buffers, asio::as_tuple(asio::use_awaitable));
  v.in_write = false;
  co_return !ec;
}

asio::awaitable<bool> send_text(Viewer& v, std::string_view text) {
  asio::const_buffer buffer(text.data(), text.size());
  co_return co_await send_message(v, buffer);
}

// Writes one value as one compact JSON text message.
asio::awaitable<bool> send(Viewer& v, const Json& value) {
  std::string text = compact(value);
  co_return co_await send_text(v, text);
}

asio::awaitable<bool> send_error(Viewer& v, const std::string& message) {
  Json frame{{"message", message}, {"t", "e"}};
  co_return co_await send(v, frame);
}

// The answer to a client frame that failed: its message, and its status by which the client
// decides (409 while the terminal has no process).
asio::awaitable<bool> send_error(Viewer& v, const ApiError& error) {
  Json frame{{"message", error.message}, {"status", error.status}, {"t", "e"}};
  co_return co_await send(v, frame);
}

// Forwards the terminal's output until it ends or lags, or a write fails; a viewer that lagged is
// sent the notice and given the write deadline to close. The output frames waiting when a write
// can start, and those that come until `kOutputPace` has passed since the last output frame
// (unless the viewer sent a frame meanwhile), go as one frame: their escaped texts follow each
// other between one head and one tail, straight from the frames the broadcast holds. A paced
// viewer's output waits while it is over the high watermark, and a merged frame takes no more
// than the room left under it (at least one frame).
asio::awaitable<void> forward(Viewer& v, bus::Receiver<Event>& output) {
  bus::Doorbell bell(v.ws.get_executor());     // kept across waits
  std::optional<bus::RecvResult<Event>> held;  // read while merging, to be handled next
  std::vector<Event> batch;
  std::vector<asio::const_buffer> buffers;
  asio::steady_timer pace(v.ws.get_executor());
  Clock::time_point last_output{};
  std::size_t size = 0;  // of the escaped texts in `batch`
  std::size_t limit = kMergeBytes;  // of the escaped texts of the frame being merged
  // Adds the output frames waiting now to `batch`, up to `limit`; what cannot join it is kept in
  // `held`.
  auto gather = [&] {
    while (!held && size < limit) {
      auto more = output.try_recv();
      if (more.is_empty()) break;
      if (!more.is_event() || !is_output(more.event->encoded(&encode)) ||
          size + escaped_text(more.event->encoded(&encode)).size() > limit) {
        held = std::move(more);
        break;
      }
      size += escaped_text(more.event->encoded(&encode)).size();
      batch.push_back(std::move(*more.event));
    }
  };
  for (;;) {
    if (v.paused(kPaceHigh - 1)) {
      v.waiting = true;
      while (v.paused(kPaceLow)) co_await v.ack_bell.wait();
      v.waiting = false;
    }
    bus::RecvResult<Event> next;
    if (held) {
      next = std::move(*held);
      held.reset();
    } else {
      do next = co_await output.recv(bell);
      while (next.is_empty());
    }
    if (next.is_closed()) break;
    if (next.is_lagged()) {
      // The viewer closes this connection when it reads the notice and opens another, whose
      // replay gives it the screen again; what it typed before it read the notice is still on its
      // way. Its frames are read and applied until it closes, for at most the write deadline.
      // Meanwhile it holds nothing of the output.
      output = bus::Receiver<Event>();
      std::string message(kLagNotice);
      if (co_await send_error(v, message)) {
        pace.expires_after(v.deadline);
        (void)co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    if (!next.is_event()) continue;
    const std::string& text = next.event->encoded(&encode);
    if (!is_output(text)) {
      if (!co_await send_text(v, text)) break;
      continue;
    }
    size = escaped_text(text).size();
    limit = v.merge_limit();
    batch.push_back(std::move(*next.event));
    gather();
    auto due = last_output + kOutputPace;
    if (!held && size < limit && !v.heard && Clock::now() < due) {
      pace.expires_at(due);
      auto [ec] = co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      gather();
    }
    v.heard = false;
    last_output = Clock::now();
    v.sent_output(kOutputHead.size() + size + kOutputTail.size());
    bool sent = false;
    if (batch.size() == 1) {
      sent = co_await send_text(v, batch.front().encoded(&encode));
    } else {
      buffers.clear();
      buffers.emplace_back(kOutputHead.data(), kOutputHead.size());
      for (const auto& event : batch) {
        std::string_view part = escaped_text(event.encoded(&encode));
        buffers.emplace_back(part.data(), part.size());
      }
      buffers.emplace_back(kOutputTail.data(), kOutputTail.size());
      sent = co_await send_message(v, buffers);
    }
    batch.clear();
    if (!sent) break;
  }
  v.drop();
}

// Drops the viewer once its client shut its side of the connection or the connection failed,
// with nothing of the socket read: `watch` watches it until it is closed. Without a watch (none
// could be made) the viewer is not dropped.
void watch_end(Viewer& v, asio::posix::stream_descriptor& watch) {
  auto end = platform::tcp::end_watch(beast::get_lowest_layer(v.ws).native_handle());
  if (!end) return;
  beast::error_code ec;
  watch.assign(end.get(), ec);
  if (ec) return;
  end.release();
  auto gone = [viewer = v.weak_from_this()](const beast::error_code& closed) {
    if (closed) return;  // the watch ended first
    if (auto v = viewer.lock()) v->drop();
  };
  watch.async_wait(asio::posix::stream_descriptor::wait_read, std::move(gone));
}

// Waits while `kWaitingLimit` of the client's typed text waits its turn at the terminal's input;
// false when the connection was dropped or the wait cancelled first. Meanwhile the socket is not
// read, but a client that goes (a close or a reset, however much it sent that waits unread) drops
// the connection; what it typed before still reaches the terminal in its turn.
asio::awaitable<bool> wait_turn(Viewer& v) {
  asio::posix::stream_descriptor end(v.ws.get_executor());
  watch_end(v, end);
  while (!v.dropped && v.writer.waiting() >= kWaitingLimit) {
    try {
      co_await v.room.wait();
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }
  co_return !v.dropped;
}

// The count of the client's acknowledgement {"t":"a","n":count} (`kPaceHigh`); none for any other
// message, which is applied as a frame.
std::optional<std::uint64_t> acknowledgement(const beast::flat_buffer& buffer) {
  if (buffer.size() > kAckMessage) return std::nullopt;
  auto data = buffer.data();
  Json frame = Json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()), nullptr, false);
  if (!frame.is_object()) return std::nullopt;
  auto t = frame.find("t");
  auto n = frame.find("n");
  if (t == frame.end() || *t != "a" || n == frame.end() || !n->is_number_unsigned()) return std::nullopt;
  return n->get<std::uint64_t>();
}

// Reads the client's messages and applies them, one after the other, until the client goes or an
// error reply fails. An acknowledgement of output is taken at once and does not count as a frame
// the client sent (it does not hasten the next output, see `kOutputPace`). A message of at most
// `kInlineMessage` bytes (a typed key, a resize) is parsed and applied on the loop, so that a key
// and its echo stay on one thread; a longer one (a paste) on the blocking pool, while the loop
// serves the other terminals and viewers: however fast a viewer sends, its parsing never holds up
// another's echo. Typed text that waits its turn at the terminal (behind another viewer's paste,
// or while the program reads slowly) keeps its place, and the client's next message is read at
// once until `kWaitingLimit` of it waits: TCP then holds back the rest of a paste while the
// process reads slowly or not at all, and every typed text of the client is written in the order
// sent.
asio::awaitable<void> read(Viewer& v, State state, std::string id) {
  beast::flat_buffer buffer;
  std::string message;
  auto apply = [&]() -> Status {
    Json frame = Json::parse(message, nullptr, false);
    return frame.is_discarded() ? Status{fail(ApiError::bad("Invalid terminal frame"))} : input(state, id, frame, &v.writer);
  };
  for (;;) {
    if (v.writer.waiting() >= kWaitingLimit) {
      bool kept = co_await wait_turn(v);
      if (!kept) break;
    }
    buffer.clear();
    v.listening = true;
    auto [ec, n] = co_await v.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    v.listening = false;
    if (ec) break;
    if (v.ws.got_text()) {
      if (auto frames = acknowledgement(buffer)) {
        v.drew(*frames);
        // A paused viewer's socket carries nothing back that the acknowledgement's TCP ACK could
        // ride on: a client that holds its next acknowledgement until this one is ACKed would
        // otherwise wait for the kernel's delayed ACK at every step.
        platform::tcp::ack_now(beast::get_lowest_layer(v.ws).native_handle());
        continue;
      }
    }
    // Until the next read, acknowledgements wait unread: the output stops waiting for them.
    if (v.waiting) v.ack_bell.ring();
    v.heard = true;
    if (!v.ws.got_text()) continue;
    message = beast::buffers_to_string(buffer.data());
    Status applied;
    if (message.size() <= kInlineMessage) applied = apply();
    else applied = co_await runtime::blocking(apply);
    if (!applied && !co_await send_error(v, applied.error())) break;
  }
  v.drop();
}

// Runs one connection: the replay, the exit frame when one is given, then live.
asio::awaitable<void> connection(std::shared_ptr<Viewer> v, State state, std::string id,
                                 bus::Receiver<Event> output, std::shared_ptr<const Replay> replay,
                                 std::optional<Json> exit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& first = replay->frame();
  v->sent_output(first.size());
  bool sent = co_await send_text(*v, first);
  replay.reset();
  if (!sent) co_return;
  if (exit) {
    Json frame{{"code", *exit}, {"t", "x"}};
    (void)co_await send(*v, frame);
  }
  auto executor = v->ws.get_executor();
  v->writer.on_progress([executor, viewer = v->weak_from_this()] {
    asio::post(executor, [viewer] {
      if (auto v = viewer.lock()) v->room.ring();
    });
  });
  auto on_shutdown = state.shutdown.on_cancel([v, executor] { asio::post(executor, [v] { v->drop(); }); });
  auto reading = read(*v, state, id);
  auto forwarding = forward(*v, output);
  auto first_to_end = std::move(reading) || std::move(forwarding);
  co_await std::move(first_to_end);
}

// What `upgrade` hands to the connection: with the view, the viewer as it types, which joined the
// terminal's `Answers` as it attached.
struct Start {
  State state;
  std::string id;
  View view;
  InputWriter writer;
};

// Completes the handshake and runs the connection, on the loop.
asio::awaitable<void> accept(std::shared_ptr<Viewer> v, std::shared_ptr<http::UpgradeRequest> request,
                             std::shared_ptr<Start> start) {
  auto [ec] = co_await v->ws.async_accept(request->request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto live = connection(v, std::move(start->state), std::move(start->id), std::move(start->view.output),
                         std::move(start->view.replay), std::move(start->view.exit));
  co_await std::move(live);
}

// Moves the upgraded socket onto the terminals' loop, where every operation of the connection
// then runs: a typed key is written to the terminal, and its echo read and sent back, on one
// thread.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<http::UpgradeRequest> request,
                            std::shared_ptr<Start> start) {
  asio::any_io_executor on_loop = loop().get_executor();
  // A viewer that never starts answers nothing.
  InputWriter writer = std::move(start->writer);
  beast::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  tcp::socket own(on_loop);
  own.assign(local.protocol(), socket.release(), ec);
  if (ec) co_return;
  // Keystroke echoes are small frames: each goes out at once, not held back until the client
  // acknowledged the one before.
  own.set_option(tcp::no_delay(true), ec);
  Socket ws(std::move(own));
  if (!request->early.empty()) {
    auto& early = ws.next_layer().buffer();
    early.commit(asio::buffer_copy(early.prepare(request->early.size()), asio::buffer(request->early)));
    std::string().swap(request->early);
  }
  auto v = std::make_shared<Viewer>(std::move(ws), std::move(writer));
  v->ws.read_message_max(kMessageLimit);
  // A message goes in one frame, written straight from its buffers.
  v->ws.auto_fragment(false);
  auto task = accept(std::move(v), std::move(request), std::move(start));
  asio::co_spawn(on_loop, std::move(task), asio::detached);
}

}  // namespace

http::Response upgrade(const State& state, const std::string& id, http::Request& request, const Look& look) {
  if (auto refusal = http::refuse_handshake(request.upgrade_request.get())) return std::move(*refusal);
  InputWriter writer;
  Result<View> view = [&] {
    auto inner = state.lock();
    auto looked = look(*inner);
    if (looked && looked->answers) looked->answers->join(writer);
    return looked;
  }();
  if (!view) return api::error_response(view.error());
  auto start = std::make_shared<Start>(Start{state, id, std::move(*view), std::move(writer)});
  auto res = http::Response::empty(101);
  res.upgrade = [start](tcp::socket socket, std::shared_ptr<http::UpgradeRequest> request) {
    return serve(std::move(socket), std::move(request), start);
  };
  return res;
}

http::Response attach(const State& state, const std::string& id, http::Request& request) {
  return upgrade(state, id, request, [&](Inner& inner) -> Result<View> {
    auto pane = inner.db.get(Table::panes, id);
    if (!pane) return fail(pane.error());
    if (pane->value("kind", Json()) == "browser") return fail(ApiError::bad("Browser panes have no terminal"));
    auto& slot = inner.terminals[id];
    if (!slot) slot = std::make_shared<Terminal>(log_path(state.data_dir, id), std::weak_ptr<State::Cell>(state.inner));
    std::lock_guard lock(slot->out);
    View view{slot->output.subscribe(), slot->replay(), std::nullopt, slot->answers};
    if (pane->value("alive", Json()) != true) view.exit = pane->value("exitCode", Json());
    return view;
  });
}

namespace testing {
void set_write_deadline(std::chrono::milliseconds deadline) {
  deadline_override_ms.store(deadline.count(), std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace server::terminals
