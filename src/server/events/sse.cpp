#include "server/events/sse.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/api/answer.hpp"
#include "server/core/runtime.hpp"
#include "server/events/routes.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::events {

namespace {

// The activity snapshot carries at most this many notifications, the newest.
constexpr std::size_t kSnapshotNotifications = 100;

// What a stream sends first: the activity's snapshot as the wire text of its events, a thread's
// as events.
struct Snapshot {
  std::shared_ptr<const std::string> text;
  std::deque<Event> events;
};

// What one open stream owns for its whole life.
struct Stream {
  State state;
  Topic topic;
  bus::Receiver<Event> receiver;
  // The text of the snapshot still to send, from `head_sent` on; then the events of `queue`.
  std::shared_ptr<const std::string> head;
  std::size_t head_sent = 0;
  std::deque<Event> queue;  // events still to send, oldest first

  // Sends `snapshot` next, in place of everything not sent yet.
  void restart(Snapshot snapshot) {
    head = std::move(snapshot.text);
    head_sent = 0;
    queue = std::move(snapshot.events);
  }
};

// The stored records of an activity snapshot as taken under the `Inner` lock: the store's kept
// listings (nothing copied or parsed) and the newest notifications, written as the snapshot's text
// after the lock is let go (`activity_text`).
struct ActivityRows {
  Json engines;
  std::shared_ptr<const Db::Listing> workspaces, tabs, panes, threads;
  std::vector<Db::Row> notifications;
};

Result<ActivityRows> read_activity(Inner& inner) {
  ActivityRows rows;
  rows.engines = inner.engine_list;
  for (auto [table, listing] : {std::pair{Table::workspaces, &rows.workspaces}, std::pair{Table::tabs, &rows.tabs},
                                std::pair{Table::panes, &rows.panes}, std::pair{Table::threads, &rows.threads}}) {
    auto read = inner.db.listing(table);
    if (!read) return fail(read.error());
    *listing = std::move(*read);
  }
  auto newest = inner.db.rows(Table::notifications, std::nullopt, kSnapshotNotifications, true);
  if (!newest) return fail(newest.error());
  rows.notifications = std::move(*newest);
  return rows;
}

// The wire text of an event that carries one record, around the record's text: the event built
// with a null record and cut at the null, so that the event's shape stays its builder's.
struct Frame {
  std::string before, after;
  explicit Frame(const Json& with_null) {
    std::string text = wire(with_null);
    auto at = text.find("null");
    before = text.substr(0, at);
    after = text.substr(at + 4);
  }
};

// The activity snapshot's text from its rows (see `snapshot` in the header): each record's stored
// text put in its event as it is, nothing parsed.
std::string activity_text(const ActivityRows& rows) {
  std::string text;
  std::size_t bytes = 0;
  for (const auto* listing : {&rows.workspaces, &rows.tabs, &rows.panes, &rows.threads})
    bytes += (*listing)->array.size() + (*listing)->size() * 48;
  text.reserve(bytes + rows.notifications.size() * 256);
  auto records = [&](Table table, const Db::Listing& listing) {
    const Frame frame(event::updated(*event::kind(table), nullptr));
    for (std::size_t i = 0; i < listing.size(); ++i) {
      text += frame.before;
      text += listing.record(i);
      text += frame.after;
    }
  };
  records(Table::workspaces, *rows.workspaces);
  text += wire(event::engines_updated(rows.engines));
  records(Table::tabs, *rows.tabs);
  records(Table::panes, *rows.panes);
  records(Table::threads, *rows.threads);
  const Frame notification(event::notification(nullptr));
  for (const auto& row : rows.notifications) {
    text += notification.before;
    text += row.text;
    text += notification.after;
  }
  return text;
}

// The snapshot of a thread: its messages (oldest first, each as last published), then its
// status; 404 when the thread does not exist. The caller holds the `Inner` lock.
Result<Snapshot> thread_snapshot(Inner& inner, const ThreadTopic& thread) {
  auto record = inner.db.get(thread.table, thread.id);
  if (!record) return fail(record.error());
  auto messages = inner.messages(thread.id);
  if (!messages) return fail(messages.error());
  Snapshot snapshot;
  for (auto& message : *messages)
    snapshot.events.push_back(std::make_shared<const Json>(event::message(thread.id, std::move(message))));
  Json status = nullptr;
  if (auto it = record->find("status"); it != record->end()) status = *it;
  snapshot.events.push_back(std::make_shared<const Json>(event::status(thread.id, std::move(status))));
  return snapshot;
}

// A fresh snapshot of the stream's topic for a stream that fell behind: the activity's records are
// taken under the `Inner` lock and written out after it.
Result<Snapshot> fresh_snapshot(Stream& stream) {
  if (const auto* thread = std::get_if<ThreadTopic>(&stream.topic)) {
    auto inner = stream.state.lock();
    return thread_snapshot(*inner, *thread);
  }
  Result<ActivityRows> rows = [&] {
    auto inner = stream.state.lock();
    return read_activity(*inner);
  }();
  if (!rows) return fail(rows.error());
  return Snapshot{std::make_shared<const std::string>(activity_text(*rows)), {}};
}

// An activity snapshot in the making, shared by every stream that subscribes meanwhile. Each gets
// its own copy of `origin`, the receiver placed right after the snapshot's records were read: every
// event is either in the snapshot or delivered after it, as for a snapshot of its own.
struct Building {
  bus::Receiver<Event> origin;  // guarded by `building_mutex`; dropped once the snapshot is made
  std::mutex mutex;
  bool done = false;
  std::shared_ptr<const std::string> text;  // once done; none when the snapshot failed
  std::optional<ApiError> error;
  std::vector<std::shared_ptr<bus::Doorbell>> waiting;
};

// The activity snapshot being made for each state, by its `Inner`; taken under that `Inner`'s lock.
std::mutex building_mutex;
std::map<const Inner*, std::shared_ptr<Building>>& buildings() {
  static auto* all = new std::map<const Inner*, std::shared_ptr<Building>>();
  return *all;
}

// Ends the making of a shared snapshot: no stream joins it any more, and those that joined go on.
void finish(const Inner* key, const std::shared_ptr<Building>& building, Result<std::string> made) {
  {
    std::lock_guard lock(building_mutex);
    auto it = buildings().find(key);
    if (it != buildings().end() && it->second == building) buildings().erase(it);
    building->origin = bus::Receiver<Event>();
  }
  std::vector<std::shared_ptr<bus::Doorbell>> waiting;
  {
    std::lock_guard lock(building->mutex);
    if (made) {
      building->text = std::make_shared<const std::string>(std::move(*made));
    } else {
      building->error = std::move(made.error());
    }
    building->done = true;
    waiting.swap(building->waiting);
  }
  for (auto& bell : waiting) bell->ring();
}

// Waits until the shared snapshot is made; its text, or its failure.
asio::awaitable<Result<std::shared_ptr<const std::string>>> made(std::shared_ptr<Building> building) {
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<bus::Doorbell>(executor);
  for (;;) {
    {
      std::lock_guard lock(building->mutex);
      if (building->done) {
        if (building->error) co_return fail(*building->error);
        co_return building->text;
      }
      building->waiting.push_back(bell);
    }
    co_await bell->wait();
  }
}

// One write carries every event at hand up to about this many bytes; an event larger than that
// goes alone.
constexpr std::size_t kBatchBytes = 256 * 1024;
// How many events the activity bus holds for a stream whose client keeps up: a burst up to this
// long reaches it whole, however late its task runs. While the stream writes an event larger
// than a batch (a client that is slow to take it holds the stream there) the window is the bus
// capacity again.
constexpr std::size_t kWideWindow = 16384;

// Sends queued events, waits on the bus, and answers a fall-behind with a fresh snapshot, until
// the bus or a failed snapshot ends it. Shutdown and a client that went away end it through
// the cancellation of whatever it waits for (see `run`).
//
// Each write takes everything the stream has at hand: the snapshot's text, the queue, then
// whatever the bus holds, up to a batch (a snapshot's text is cut wherever a batch is full). Every
// event's text is made once and shared by all streams (`Event::encoded`).
//
// One doorbell serves every wait of the stream: the bus rings it for an event and the keep-alive
// timer for the end of a quiet interval. The timer is set once per interval and never moved for
// an event: when it rings before the stream has been quiet long enough, it is set again for the
// new end. So an event costs the stream at most its wake-up and a share of a write, and no timer
// work.
asio::awaitable<void> pump(std::shared_ptr<Stream> stream, http::StreamWrite write, runtime::Token client_gone,
                           std::chrono::milliseconds keep_alive) {
  using Clock = std::chrono::steady_clock;
  const runtime::Token& shutdown = stream->state.shutdown;
  const std::size_t window = std::holds_alternative<ActivityTopic>(stream->topic) ? kWideWindow : kBusCapacity;
  stream->receiver.set_window(window);

  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  auto bell = std::make_shared<bus::Doorbell>(executor);
  asio::steady_timer timer(executor);
  auto quiet_until = Clock::now() + keep_alive;
  auto timer_at = Clock::time_point::min();  // when the timer rings; at or before `quiet_until`
  std::string batch;  // reused by every write

  while (true) {
    // Shutdown is tested before the queue: queued events are not sent after it.
    if (shutdown.cancelled() || client_gone.cancelled()) break;
    batch.clear();
    bool ended = false;
    while (batch.size() < kBatchBytes) {
      if (stream->head) {
        auto piece = std::string_view(*stream->head).substr(stream->head_sent, kBatchBytes - batch.size());
        batch += piece;
        stream->head_sent += piece.size();
        if (stream->head_sent == stream->head->size()) stream->head.reset();
        continue;
      }
      if (!stream->queue.empty()) {
        batch += stream->queue.front().encoded(&wire);
        stream->queue.pop_front();
        continue;
      }
      auto received = stream->receiver.try_recv();
      if (received.is_event()) {
        batch += received.event->encoded(&wire);
      } else if (received.is_lagged()) {
        auto fresh = fresh_snapshot(*stream);
        if (!fresh) {
          ended = true;  // ends silently after what was read before; the client may connect again
          break;
        }
        stream->restart(std::move(*fresh));
      } else {
        ended = received.is_closed();
        break;
      }
    }
    if (!batch.empty()) {
      const bool large = batch.size() > kBatchBytes;
      if (large) stream->receiver.set_window(kBusCapacity);
      bool sent = co_await write(batch);
      if (large) stream->receiver.set_window(window);
      if (!sent) break;
      quiet_until = Clock::now() + keep_alive;
      if (ended) break;
      continue;
    }
    if (ended) break;
    if (Clock::now() >= quiet_until) {
      if (!co_await write(kPing)) break;
      quiet_until = Clock::now() + keep_alive;
      continue;
    }
    if (Clock::now() >= timer_at) {
      timer_at = quiet_until;
      timer.expires_at(timer_at);
      timer.async_wait([bell](const boost::system::error_code& ec) {
        if (!ec) bell->ring();
      });
    }
    auto received = co_await stream->receiver.recv(*bell);
    if (received.is_event()) {
      stream->queue.push_back(std::move(*received.event));
    } else if (received.is_lagged()) {
      auto fresh = fresh_snapshot(*stream);
      if (!fresh) break;  // ends silently; the client may connect again
      stream->restart(std::move(*fresh));
    } else if (received.is_closed()) {
      break;
    }
    // Empty: the timer rang; the ping goes next round when the quiet interval is over.
  }
  co_return;
}

// Whether an exception is the end of a cancelled wait (both sides of a raced wait give two).
bool aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& e) {
    return aborted(e.first_exception());
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs the stream and cancels whatever it waits for (the bus, the keep-alive timer or a write
// that a client who stopped reading holds up) at shutdown or when the client goes.
asio::awaitable<void> run(std::shared_ptr<Stream> stream, http::StreamWrite write, runtime::Token client_gone,
                          std::chrono::milliseconds keep_alive) {
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The signal belongs to this executor: the token callbacks only post its emission there.
  auto stop = [signal, executor] {
    asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  auto on_shutdown = stream->state.shutdown.on_cancel(stop);
  auto on_gone = client_gone.on_cancel(stop);
  try {
    co_await asio::co_spawn(executor, pump(stream, std::move(write), client_gone, keep_alive),
                            asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    // A cancelled wait ends the stream; anything else goes on to the HTTP layer.
    if (!aborted(std::current_exception())) throw;
  }
  co_return;
}

}  // namespace

std::string wire(const nlohmann::json& event) {
  std::string out = "data: ";
  out += compact(event);
  out += "\n\n";
  return out;
}

namespace {

// The streaming answer of an opened stream.
http::Response stream_response(std::shared_ptr<Stream> stream, std::chrono::milliseconds keep_alive) {
  http::Response response;
  response.status = 200;
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.stream = [stream, keep_alive](http::StreamWrite write, runtime::Token client_gone) {
    return run(stream, std::move(write), std::move(client_gone), keep_alive);
  };
  return response;
}

}  // namespace

Result<http::Response> subscribe(State state, Topic topic, std::chrono::milliseconds keep_alive) {
  auto stream = std::make_shared<Stream>();
  {
    auto inner = state.lock();
    if (const auto* thread = std::get_if<ThreadTopic>(&topic)) {
      auto snapshot = thread_snapshot(*inner, *thread);
      if (!snapshot) return fail(snapshot.error());
      stream->restart(std::move(*snapshot));
      // The sender handle goes again at once: the bus stays in `Inner` until the thread is removed.
      stream->receiver = inner->bus(thread->id).subscribe();
    } else {
      auto rows = read_activity(*inner);
      if (!rows) return fail(rows.error());
      stream->restart(Snapshot{std::make_shared<const std::string>(activity_text(*rows)), {}});
      stream->receiver = inner->activity.subscribe();
    }
  }
  stream->state = std::move(state);
  stream->topic = std::move(topic);
  return stream_response(std::move(stream), keep_alive);
}

void add_thread_stream(http::Router& table, const State& state) {
  table.add("GET", "/threads/{id}/stream",
            [state](http::Request& request) { return thread_stream(state, request.param("id")); });
}

void add_activity_stream(http::Router& table, const State& state) {
  table.add("GET", "/activity/stream", [state](http::Request&) { return activity_stream(state, kKeepAlive); });
}

asio::awaitable<http::Response> activity_stream(State state, std::chrono::milliseconds keep_alive) {
  auto stream = std::make_shared<Stream>();
  stream->topic = ActivityTopic{};
  // Joins the snapshot in the making, or takes the records of a new one, under one holding of the
  // `Inner` lock; its text is written after it, on the blocking pool.
  std::shared_ptr<Building> building;
  std::optional<ActivityRows> rows;
  const Inner* key = nullptr;
  {
    auto inner = state.lock();
    key = &*inner;
    std::lock_guard lock(building_mutex);
    auto it = buildings().find(key);
    if (it != buildings().end()) {
      building = it->second;
    } else {
      auto read = read_activity(*inner);
      if (!read) co_return api::error_response(read.error());
      rows.emplace(std::move(*read));
      building = std::make_shared<Building>();
      building->origin = inner->activity.subscribe();
      buildings().emplace(key, building);
    }
    stream->receiver = building->origin.copy();
  }
  stream->state = std::move(state);
  if (rows) {
    // Whatever ends this coroutine, the streams that joined go on.
    struct Finish {
      const Inner* key;
      std::shared_ptr<Building> building;
      bool done = false;
      ~Finish() {
        if (!done) finish(key, building, fail(ApiError{kServerStopping, 503}));
      }
    } finishing{key, building};
    auto job = [rows = std::move(*rows)]() -> Result<std::string> { return activity_text(rows); };
    auto writing = runtime::blocking(std::move(job));
    Result<std::string> text = co_await std::move(writing);
    finishing.done = true;
    finish(key, building, std::move(text));
  }
  auto waiting = made(building);
  auto made_text = co_await std::move(waiting);
  if (!made_text) co_return api::error_response(made_text.error());
  stream->restart(Snapshot{std::move(*made_text), {}});
  co_return stream_response(std::move(stream), keep_alive);
}

asio::awaitable<http::Response> thread_stream(State state, std::string id) {
  auto opened = subscribe(std::move(state), ThreadTopic{Table::threads, std::move(id)});
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

}  // namespace server::events
