/*
 * Starts and stops the loopback server and keeps its shared data. `serve` binds the port, opens
 * the `State`, sets up a watcher for each stored workspace and publishes the state to `Control`
 * before it serves requests, so that a stop from outside can reach it. The `Inner` methods that
 * store a record send its event only after the write succeeded; they take no lock themselves, so
 * callers hold the guard from `State::lock`. Stopping cancels the shutdown token, then ends the
 * terminals and the running turns.
 */
#include "server/server.hpp"

#include <signal.h>
#include <sys/random.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "platform/paths.hpp"
#include "server/clock.hpp"
#include "server/engines.hpp"
#include "server/guard.hpp"
#include "server/http.hpp"
#include "server/log.hpp"
#include "server/open.hpp"
#include "server/routes.hpp"
#include "server/terminal.hpp"
#include "server/text.hpp"
#include "server/watcher.hpp"

namespace server {

namespace {
constexpr std::string_view kTarget = "app_lib::server";
constexpr std::size_t kBusCapacity = 512;

EventBus new_bus() {
  // The first receiver is dropped at once: events sent before anyone subscribes are discarded.
  return EventBus(kBusCapacity);
}
}  // namespace

// ---- helpers ----

std::uint16_t port() {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  if (!fake || std::string_view(fake) != "1") return 8787;
  const char* value = std::getenv("CORVELANE_TEST_PORT");
  if (!value) return 8787;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 8787;
  unsigned long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 8787;
    // The bound is tested after each digit, so `n` is at most 65535 before this step and 655359
    // after it, and a long digit string cannot overflow. "70000" falls back to 8787 at its fifth
    // digit.
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return 8787;
  }
  return n == 0 ? 8787 : static_cast<std::uint16_t>(n);
}

std::string uid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until all 16 are filled. Any other error throws.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB turns into 0x4B there, and 0xFF into 0xBF here below. The other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string now() { return clock_text::rfc3339_ms(std::chrono::system_clock::now()); }

// The view points into `value`, so it must not outlive that object or a change to the member.
std::string_view string(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::filesystem::path default_db_path() { return platform::data_dir() / "corvelane.db"; }

// ---- Inner ----

EventBus Inner::bus(const std::string& thread_id) {
  auto it = buses.find(thread_id);
  if (it == buses.end()) it = buses.emplace(thread_id, new_bus()).first;
  return it->second;
}

void Inner::cancel(const std::string& thread_id) {
  auto it = active.find(thread_id);
  if (it == active.end()) return;
  Active run = std::move(it->second);
  active.erase(it);
  run.token.cancel();
  // A negative argument makes kill address a whole process group, so processes the child started
  // in its group die too. The test for a positive number matters: 0 would address the server's own
  // group.
  if (run.pid && *run.pid > 0) ::kill(-*run.pid, SIGKILL);
}

void Inner::publish(Json event) { activity.send(std::make_shared<const Json>(std::move(event))); }

Status Inner::updated(Table table, const Json& record) {
  auto parent_member = table == Table::panes ? "tabId" : "workspaceId";
  std::optional<std::string> parent;
  if (auto it = record.find(parent_member); it != record.end() && it->is_string()) parent = it->get<std::string>();
  // A failed write returns here, so no subscriber hears of a record that the database did not
  // take.
  if (auto stored = db.put(table, record, parent); !stored) return fail(stored.error());
  const char* kind = nullptr;
  switch (table) {
    case Table::workspaces: kind = "workspace"; break;
    case Table::tabs: kind = "tab"; break;
    case Table::panes: kind = "pane"; break;
    case Table::threads: kind = "thread"; break;
    // Records of the remaining tables are stored without an event.
    default: return {};
  }
  publish(Json{{"type", std::string(kind) + ".updated"}, {kind, record}});
  return {};
}

Result<Json> Inner::status(Table table, const std::string& id, const std::string& status) {
  auto record = db.get(table, id);
  if (!record) return fail(record.error());
  Json changed = std::move(*record);
  changed["status"] = status;
  changed["updatedAt"] = now();
  if (auto stored = updated(table, changed); !stored) return fail(stored.error());
  // `updated` has already told the activity bus; this second event goes to the thread's own bus
  // and carries the status without the record.
  bus(id).send(std::make_shared<const Json>(Json{{"type", "status"}, {"threadId", id}, {"status", status}}));
  return changed;
}

Status Inner::message(const std::string& thread_id, const Json& message) {
  if (auto stored = db.put(Table::messages, message, thread_id); !stored) return fail(stored.error());
  bus(thread_id).send(
      std::make_shared<const Json>(Json{{"type", "message"}, {"threadId", thread_id}, {"message", message}}));
  return {};
}

Status Inner::notify(Table table, const Json& record, const std::string& status) {
  std::string label;
  std::string target_type;
  if (table == Table::panes) {
    label = std::string(string(record, "label"));
    target_type = "pane";
  } else {
    label = "Thread";
    target_type = "thread";
  }
  // Any status other than "waiting" and "done" reads as failed. A waiting pane labelled "Build"
  // gets the title "Build needs you", a done thread "Thread finished".
  std::string words = status == "waiting" ? "needs you" : status == "done" ? "finished" : "failed";
  Json body = nullptr;
  if (auto it = record.find("title"); it != record.end()) body = *it;
  Json target_id = nullptr;
  if (auto it = record.find("id"); it != record.end()) target_id = *it;
  Json notification{{"id", uid()},        {"kind", status},
                    {"title", label + " " + words},
                    {"body", body},       {"at", now()},
                    {"read", false},      {"target", Json{{"type", target_type}, {"id", target_id}}}};
  std::optional<std::string> parent;
  if (target_id.is_string()) parent = target_id.get<std::string>();
  if (auto stored = db.put(Table::notifications, notification, parent); !stored) return fail(stored.error());
  publish(Json{{"type", "notification"}, {"notification", notification}});
  return {};
}

// ---- State ----

Result<State> State::open(const std::filesystem::path& db_path, runtime::Token token) {
  State state;
  state.engines = Engines::create();
  auto db = Db::open(db_path);
  if (!db) return fail(db.error());
  // The four empty braces are terminals, watchers, active turns and thread buses, matched by
  // position, so they must follow the member order of `Inner`.
  state.inner = std::make_shared<Cell>(Inner{std::move(*db), {}, {}, {}, {}, new_bus(), Json::array()});
  state.open_apps = open::OpenApps::create(state.engines->test_mode);
  state.data_dir = db_path.parent_path();
  // A bare file name such as "corvelane.db" has no parent path; the current directory takes its
  // place.
  if (state.data_dir.empty()) {
    std::error_code ec;
    state.data_dir = std::filesystem::current_path(ec);
  }
  state.write_lock = std::make_shared<runtime::AsyncLock>();
  state.shutdown = std::move(token);
  return state;
}

void State::stop_all() const {
  shutdown.cancel();
  auto inner = lock();
  for (auto& [id, term] : inner->terminals)
    if (term) terminal::stop(*term);
  // The ids are copied first because `Inner::cancel` erases from `active`, which would invalidate
  // the iterator of a loop over the map itself.
  std::vector<std::string> ids;
  for (auto& [id, run] : inner->active) ids.push_back(id);
  for (auto& id : ids) inner->cancel(id);
}

// ---- Control ----

Control::Control() : slot_(std::make_shared<Slot>()) {}

void Control::stop() const {
  // Cancelling before reading the slot closes a race with `serve`, which publishes first and tests
  // the token second: either this call finds the state, or `serve` sees the cancelled token. The
  // slot mutex is held while `stop_all` takes the `Inner` mutex, so a caller must not hold a
  // `State` guard.
  token.cancel();
  std::lock_guard lock(slot_->mutex);
  if (slot_->state) slot_->state->stop_all();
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

  // 1. Bind before anything else is opened.
  tcp::acceptor acceptor(ex);
  // Each step runs only while `ec` is clear, so the first failure is the one reported. A port
  // already in use ends the start before the database is opened.
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logging::error(kTarget, "Cannot listen on 127.0.0.1:" + std::to_string(p) + ": " + ec.message());
    co_return fail(ApiError::internal(ec.message()));
  }

  // 2. Build the state.
  auto opened = State::open(db_path, control.token);
  if (!opened) co_return fail(opened.error());
  State state = std::move(*opened);
  // The guard dies with the lambda, so the `Inner` mutex is free again while the watchers are set
  // up.
  Result<std::vector<Json>> workspaces = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::workspaces, std::nullopt);
  }();
  if (!workspaces) co_return fail(workspaces.error());
  for (auto& workspace : *workspaces) {
    // A single workspace that cannot be watched ends the whole start with its error.
    if (auto watched = watcher::watch(state, workspace); !watched) co_return fail(watched.error());
  }
  asio::co_spawn(ex, terminal::monitor(state), asio::detached);
  
  // 3. Publish, then 4. honour a stop that came before publication.
  control.publish(state);
  if (control.token.cancelled()) {
    state.stop_all();
    co_return Status{};
  }

  // 5. and 6. Serve until the token is cancelled.
  logging::info(kTarget, "Vantrel backend listening on 127.0.0.1:" + std::to_string(port()));
  auto app = routes::router(state);
  http::PeerCheck peer_ok = routes::same_user_peer;
  http::Handler refused = [](http::Request&) -> asio::awaitable<http::Response> { co_return routes::refuse(); };
  co_await http::serve(acceptor, std::move(app), control.token, std::move(peer_ok), std::move(refused));

  // 7. Stop every terminal and running turn.
  state.stop_all();
  co_return Status{};
}

}  // namespace server
