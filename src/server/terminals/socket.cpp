#include "server/terminals/socket.hpp"

#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/api/answer.hpp"
#include "server/http/upgrade.hpp"
#include "server/terminals/frames.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminal {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

constexpr std::string_view kLagNotice = "Terminal client fell behind; reconnect to replay scrollback.";

std::string encode(const Json& value) { return compact(value); }

// One viewer's socket. Reads, output waits and writes run on its strand; the write lock lets one
// write at a time, shared by forwarded output and error replies.
struct Viewer {
  explicit Viewer(Socket s) : ws(std::move(s)) {}
  Socket ws;
  runtime::AsyncLock writing;

  // Closes the connection under every pending operation; they end with an error.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
};

// Writes one text message and waits until it is written; false when that failed.
asio::awaitable<bool> send_text(Viewer& v, std::string_view text) {
  auto turn = co_await v.writing.lock();
  v.ws.text(true);
  auto [ec, n] = co_await v.ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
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

// Forwards the terminal's output until it ends or lags, or a write fails.
asio::awaitable<void> forward(Viewer& v, bus::Receiver<Event>& output) {
  for (;;) {
    auto next = co_await output.recv();
    if (next.is_closed()) break;
    if (next.is_lagged()) {
      std::string message(kLagNotice);
      (void)co_await send_error(v, message);
      break;
    }
    if (!next.is_event()) continue;
    const std::string& text = next.event->encoded(&encode);
    if (!co_await send_text(v, text)) break;
  }
  v.drop();
}

// Reads the client's messages and applies them until the client goes or an error reply fails.
asio::awaitable<void> read(Viewer& v, State state, std::string id) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await v.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!v.ws.got_text()) continue;
    std::string message = beast::buffers_to_string(buffer.data());
    Json frame = Json::parse(message, nullptr, false);
    Status applied = frame.is_discarded() ? fail(ApiError::bad("Invalid terminal frame")) : input(state, id, frame);
    if (!applied && !co_await send_error(v, applied.error().message)) break;
  }
  v.drop();
}

// Runs one connection: the replay, the exit frame when one is given, then live.
asio::awaitable<void> connection(std::shared_ptr<Viewer> v, State state, std::string id,
                                 bus::Receiver<Event> output, std::string replay, std::optional<Json> exit) {
  using namespace asio::experimental::awaitable_operators;
  Json first{{"d", std::move(replay)}, {"t", "o"}};
  if (!co_await send(*v, first)) co_return;
  if (exit) {
    Json frame{{"code", *exit}, {"t", "x"}};
    (void)co_await send(*v, frame);
  }
  auto strand = v->ws.get_executor();
  auto on_shutdown = state.shutdown.on_cancel([v, strand] { asio::post(strand, [v] { v->drop(); }); });
  auto reading = read(*v, state, id);
  auto forwarding = forward(*v, output);
  auto first_to_end = std::move(reading) || std::move(forwarding);
  co_await std::move(first_to_end);
}

// What `upgrade` hands to the connection.
struct Start {
  State state;
  std::string id;
  View view;
};

// Completes the handshake and runs the connection, on the socket's strand.
asio::awaitable<void> accept(std::shared_ptr<Viewer> v, std::shared_ptr<http::UpgradeRequest> request,
                             std::shared_ptr<Start> start) {
  auto [ec] = co_await v->ws.async_accept(request->request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto live = connection(v, std::move(start->state), std::move(start->id), std::move(start->view.output),
                         std::move(start->view.replay), std::move(start->view.exit));
  co_await std::move(live);
}

// Moves the upgraded socket onto a strand of its own, where every operation of the connection
// then runs.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<http::UpgradeRequest> request,
                            std::shared_ptr<Start> start) {
  asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  beast::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  tcp::socket own(strand);
  own.assign(local.protocol(), socket.release(), ec);
  if (ec) co_return;
  auto v = std::make_shared<Viewer>(Socket(std::move(own)));
  v->ws.read_message_max(kMessageLimit);
  auto task = accept(std::move(v), std::move(request), std::move(start));
  asio::co_spawn(strand, std::move(task), asio::detached);
}

}  // namespace

http::Response upgrade(const State& state, const std::string& id, http::Request& request, const Look& look) {
  if (auto refusal = http::refuse_handshake(request.upgrade_request.get())) return std::move(*refusal);
  Result<View> view = [&] {
    auto inner = state.lock();
    return look(*inner);
  }();
  if (!view) return routes::error_response(view.error());
  auto start = std::make_shared<Start>(Start{state, id, std::move(*view)});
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
    View view{slot->output.subscribe(), slot->scrollback.str(), std::nullopt};
    if (pane->value("alive", Json()) != true) view.exit = pane->value("exitCode", Json());
    return view;
  });
}

}  // namespace server::terminal
