#include "server/app/serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "platform/listener.hpp"
#include "platform/paths.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/output.hpp"
#include "server/app/guard.hpp"
#include "server/app/routes.hpp"
#include "server/core/clock.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/state/upkeep.hpp"
#include "server/external/open.hpp"
#include "server/http/connection.hpp"
#include "server/terminals/child.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"
#include "server/workspaces/watcher.hpp"

namespace server::app {

namespace {
constexpr std::string_view kTarget = logging::target::server;
// How long a start waits for the listener that an ended program left on the port, how often it
// tries the port meanwhile, and after how many tries it looks for the port's holders again (a
// look reads the descriptors of every process).
constexpr auto kRemainsWait = std::chrono::seconds(10);
constexpr auto kRemainsRetry = std::chrono::milliseconds(50);
constexpr int kRemainsLookEvery = 20;

// Opens `acceptor` listening on 127.0.0.1:`port`; closed again when that fails. The listener is
// closed on exec: no program that the process starts keeps it.
boost::system::error_code listen_on(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Binds the port as `listen_on` does. A port that only the remains of an ended program hold
// (see `platform::loopback_port_holder`) is tried again until they have let it go, for at most
// `kRemainsWait`, with one line in the log; a port that a running process holds, or whose holder
// cannot be told, fails at once. Answers none when `stop` was cancelled meanwhile.
asio::awaitable<std::optional<boost::system::error_code>> bind_port(asio::ip::tcp::acceptor& acceptor,
                                                                     std::uint16_t port, const runtime::Token& stop) {
  using platform::PortHolder;
  auto ec = listen_on(acceptor, port);
  if (ec != asio::error::address_in_use) co_return ec;
  PortHolder holder = platform::loopback_port_holder(port);
  // A listener that went between the two looks leaves the port to this start.
  if (holder == PortHolder::none) co_return listen_on(acceptor, port);
  if (holder == PortHolder::running) co_return ec;
  logging::warn(kTarget, "127.0.0.1:" + std::to_string(port) +
                             " is still held by what is left of a program that ended; waiting up to " +
                             std::to_string(kRemainsWait.count()) + " s for it to be let go");
  const auto until = std::chrono::steady_clock::now() + kRemainsWait;
  for (int tries = 1; ec == asio::error::address_in_use && std::chrono::steady_clock::now() < until; ++tries) {
    auto pause = runtime::sleep_for(kRemainsRetry, stop);
    if (!co_await std::move(pause)) co_return std::nullopt;
    ec = listen_on(acceptor, port);
    // A running process that took the port meanwhile is not waited for.
    if (ec == asio::error::address_in_use && tries % kRemainsLookEvery == 0 &&
        platform::loopback_port_holder(port) == PortHolder::running)
      break;
  }
  co_return ec;
}
}  // namespace

// ---- helpers ----

std::filesystem::path default_db_path() { return platform::data_dir() / "corvelane.db"; }

// ---- State ----

Result<State> open_state(const std::filesystem::path& db_path, runtime::Token token) {
  State state;
  state.engines = agents::Engines::create();
  auto db = Db::open(db_path);
  if (!db) return fail(db.error());
  // From now on no write under the state's lock waits long for another program's lock: a request
  // waits for it before it takes the lock (`State::writable`).
  db->wait_for_locks(kLockedWriteWait);
  state.inner = std::make_shared<State::Cell>(Inner(std::move(*db)));
  state.open_apps = external::OpenApps::create(state.engines->test_mode);
  state.data_dir = db_path.parent_path();
  if (state.data_dir.empty()) {
    std::error_code ec;
    state.data_dir = std::filesystem::current_path(ec);
  }
  state.write_lock = std::make_shared<runtime::AsyncLock>();
  state.shutdown = std::move(token);
  return state;
}

Status stop_all(const State& state) {
  state.shutdown.cancel();
  auto inner = state.lock();
  // One pass over the process table ends the processes of every terminal.
  terminals::Sweep sweep;
  for (auto& [id, term] : inner->terminals)
    if (term) term->stop(&sweep);
  sweep.run();
  std::vector<std::string> ids;
  for (auto& [id, run] : inner->active) ids.push_back(id);
  for (auto& id : ids) inner->cancel(id);
  // The runs' published messages are written even when their tasks are dropped with the runtime;
  // what the store refuses is kept for the next start.
  bool kept = agents::store_unsaved(*inner);
  // The program may end right after: the database's files are kept once more and the log emptied
  // into the file, or the open database saved beside its path.
  if (!inner->db.keep_files_for_stop()) kept = false;
  // A second stop finds nothing left to lose, but the first one's loss stands.
  if (!kept) inner->lost_at_stop = true;
  if (!inner->lost_at_stop) return {};
  return fail(ApiError{kLostAtStop, 500});
}

namespace {

// Nothing outlives the server: every terminal and running turn is stopped, the engine refresh
// that the cancelled token abandoned has killed its probes, every terminal's waiter has reaped its
// child before the blocking pool that its descriptor is bound to goes, and the pane records still
// queued for writing are stored.
asio::awaitable<Status> wind_down(const State& state) {
  Status stopped = stop_all(state);
  auto draining = agents::Engines::drain(state);
  co_await std::move(draining);
  terminals::wait_threads();
  State::flush_writes(*state.inner);
  // The last act on the store: its side files go with the connection.
  if (auto closed = state.lock()->db.close(); !closed && stopped) stopped = fail(ApiError{kLostAtStop, 500});
  co_return stopped;
}

}  // namespace

// ---- Control ----

Control::Control() : slot_(std::make_shared<Slot>()) {}

Status Control::stop() const {
  token.cancel();
  std::lock_guard lock(slot_->mutex);
  if (slot_->state) return stop_all(*slot_->state);
  return {};
}

void Control::publish(const State& state) const {
  std::lock_guard lock(slot_->mutex);
  slot_->state = state;
}

std::optional<State> Control::state() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->state;
}

// ---- serve ----

asio::awaitable<Status> serve(Control control, std::filesystem::path db_path) {
  using tcp = asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  const std::uint16_t p = port();

  // The port is bound before the database is opened: only the program that holds the port ever
  // touches the database. A stop while the start waits for the port ends it without serving.
  tcp::acceptor acceptor(ex);
  auto binding = bind_port(acceptor, p, control.token);
  auto bound = co_await std::move(binding);
  if (!bound) co_return Status{};
  const boost::system::error_code ec = *bound;
  if (ec) {
    logging::error(kTarget, "Cannot listen on 127.0.0.1:" + std::to_string(p) + ": " + ec.message());
    co_return fail(ApiError::failure(ec.message()));
  }

  // The state, a watch on every stored workspace, and the monitors.
  auto opened = open_state(db_path, control.token);
  if (!opened) co_return fail(opened.error());
  State state = std::move(*opened);
  state.executor = ex;
  keep_store(state);
  // No start runs yet, so no token in a hook file left by an earlier run is accepted.
  terminals::clear_hook_files(state.data_dir);
  Result<std::vector<Json>> workspaces = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::workspaces, std::nullopt);
  }();
  if (!workspaces) co_return fail(workspaces.error());
  // Every watch is placed before the server answers, so a change made once it answers is seen.
  // Placing walks each folder (on the blocking pool); the first git reports wait for no answer:
  // they begin once the last watch is placed and run in the background (see the watcher).
  auto placing = runtime::blocking(runtime::Slow::walk,
                                   [state, &list = *workspaces] { return workspaces::watch_all(state, list); });
  Status watched = co_await std::move(placing);
  if (!watched) co_return fail(watched.error());
  auto engine_monitor = agents::Engines::monitor(state);
  // Each background task on a strand of its own: their races are safe only there.
  asio::co_spawn(asio::make_strand(ex), std::move(engine_monitor), asio::detached);
  asio::co_spawn(asio::make_strand(ex), terminals::monitor(state), asio::detached);

  // Once published, a stop reaches the state through the control; a stop that came before the
  // publication is honoured here.
  control.publish(state);
  if (control.token.cancelled()) {
    auto ending = wind_down(state);
    co_return co_await std::move(ending);
  }

  // The page's first load lists every thread: the listing is built as the server begins to
  // answer, on the blocking pool, rather than at that request. A failure is left to that request
  // to answer and log.
  asio::post(runtime::blocking_pool(), [state] {
    auto inner = state.lock();
    QuietFailures quiet;  // ends before the lock is let go, and the work that follows it
    (void)inner->db.listing(Table::threads);
  });

  // Serve until the token is cancelled.
  logging::info(kTarget, "Vantrel backend listening on 127.0.0.1:" + std::to_string(port()));
  auto app = router(state);
  http::raise_descriptor_limit();
  http::PeerCheck peer_ok = same_user_peer;
  http::Handler refused = [log = RefusalLog(kRefusedOtherUser, ex, control.token)](
                              http::Request&) -> asio::awaitable<http::Response> { co_return refuse(log); };
  co_await http::serve(acceptor, std::move(app), control.token, std::move(peer_ok), std::move(refused));
  auto ending = wind_down(state);
  co_return co_await std::move(ending);
}

}  // namespace server::app
