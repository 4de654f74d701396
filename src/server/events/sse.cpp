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

// What one open stream owns for its whole life.
struct Stream {
  State state;
  Topic topic;
  bus::Receiver<Event> receiver;
  std::deque<Event> queue;  // events still to send, oldest first; starts as the snapshot
};

std::deque<Event> to_queue(std::vector<Json> events) {
  std::deque<Event> queue;
  for (auto& event : events) queue.push_back(std::make_shared<const Json>(std::move(event)));
  return queue;
}

// The stored records of an activity snapshot as read under the `Inner` lock: texts, parsed and
// turned into events after the lock is let go (`activity_events`).
struct ActivityRows {
  Json engines;
  std::vector<std::string> workspaces, tabs, panes, threads, notifications;
  Db::Resumes resumes;
};

Result<ActivityRows> read_activity(Inner& inner) {
  ActivityRows rows;
  rows.engines = inner.engine_list;
  for (auto [table, texts] : {std::pair{Table::workspaces, &rows.workspaces}, std::pair{Table::tabs, &rows.tabs},
                              std::pair{Table::panes, &rows.panes}, std::pair{Table::threads, &rows.threads},
                              std::pair{Table::notifications, &rows.notifications}}) {
    auto read = inner.db.texts(table, std::nullopt);
    if (!read) return fail(read.error());
    *texts = std::move(*read);
  }
  if (rows.notifications.size() > kSnapshotNotifications) rows.notifications.resize(kSnapshotNotifications);
  auto resumes = inner.db.resumes();
  if (!resumes) return fail(resumes.error());
  rows.resumes = std::move(*resumes);
  return rows;
}

// The activity snapshot's events from its rows (see `snapshot`).
Result<std::vector<Json>> activity_events(ActivityRows rows) {
  std::vector<Json> events;
  events.reserve(1 + rows.workspaces.size() + rows.tabs.size() + rows.panes.size() + rows.threads.size() +
                 rows.notifications.size());
  for (auto [table, texts] : {std::pair{Table::workspaces, &rows.workspaces}, std::pair{Table::tabs, &rows.tabs},
                              std::pair{Table::panes, &rows.panes}, std::pair{Table::threads, &rows.threads}}) {
    auto kind = *event::kind(table);
    for (const auto& text : *texts) {
      auto record = Json::parse(text, nullptr, false);
      if (record.is_discarded()) return fail(ApiError::internal("a stored record is not JSON"));
      if (table == Table::threads) record = Db::expose_resume(std::move(record), rows.resumes);
      events.push_back(event::updated(kind, std::move(record)));
    }
    if (table == Table::workspaces) events.push_back(event::engines_updated(rows.engines));
  }
  for (const auto& text : rows.notifications) {
    auto record = Json::parse(text, nullptr, false);
    if (record.is_discarded()) return fail(ApiError::internal("a stored record is not JSON"));
    events.push_back(event::notification(std::move(record)));
  }
  return events;
}

// A fresh snapshot of the stream's topic for a stream that fell behind: the activity's records are
// read under the `Inner` lock and turned into events after it.
Result<std::vector<Json>> fresh_snapshot(Stream& stream) {
  if (std::holds_alternative<ActivityTopic>(stream.topic)) {
    Result<ActivityRows> rows = [&] {
      auto inner = stream.state.lock();
      return read_activity(*inner);
    }();
    if (!rows) return fail(rows.error());
    return activity_events(std::move(*rows));
  }
  auto inner = stream.state.lock();
  return snapshot(*inner, stream.topic);
}

// An activity snapshot in the making, shared by every stream that subscribes meanwhile. Each gets
// its own copy of `origin`, the receiver placed right after the snapshot's records were read: every
// event is either in the snapshot or delivered after it, as for a snapshot of its own.
struct Building {
  bus::Receiver<Event> origin;  // guarded by `building_mutex`; dropped once the snapshot is made
  std::mutex mutex;
  bool done = false;
  std::shared_ptr<const std::vector<Event>> events;  // once done; none when the snapshot failed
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
void finish(const Inner* key, const std::shared_ptr<Building>& building, Result<std::vector<Json>> made) {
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
      auto events = std::make_shared<std::vector<Event>>();
      events->reserve(made->size());
      for (auto& event : *made) events->push_back(std::make_shared<const Json>(std::move(event)));
      building->events = std::move(events);
    } else {
      building->error = std::move(made.error());
    }
    building->done = true;
    waiting.swap(building->waiting);
  }
  for (auto& bell : waiting) bell->ring();
}

// Waits until the shared snapshot is made; its events, or its failure.
asio::awaitable<Result<std::shared_ptr<const std::vector<Event>>>> made(std::shared_ptr<Building> building) {
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<bus::Doorbell>(executor);
  for (;;) {
    {
      std::lock_guard lock(building->mutex);
      if (building->done) {
        if (building->error) co_return fail(*building->error);
        co_return building->events;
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
// Each write takes everything the stream has at hand: the queue, then whatever the bus holds, up
// to a batch. Every event's text is made once and shared by all streams (`Event::encoded`).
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
        stream->queue = to_queue(std::move(*fresh));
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
      stream->queue = to_queue(std::move(*fresh));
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

Result<std::vector<Json>> snapshot(Inner& inner, const Topic& topic) {
  std::vector<Json> events;
  if (const auto* thread = std::get_if<ThreadTopic>(&topic)) {
    auto record = inner.db.get(thread->table, thread->id);
    if (!record) return fail(record.error());
    auto messages = inner.messages(thread->id);
    if (!messages) return fail(messages.error());
    events.reserve(messages->size() + 1);
    for (auto& message : *messages) {
      events.push_back(event::message(thread->id, std::move(message)));
    }
    Json status = nullptr;
    if (auto it = record->find("status"); it != record->end()) status = *it;
    events.push_back(event::status(thread->id, std::move(status)));
    return events;
  }

  auto rows = read_activity(inner);
  if (!rows) return fail(rows.error());
  return activity_events(std::move(*rows));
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
    auto events = snapshot(*inner, topic);
    if (!events) return fail(events.error());
    if (const auto* thread = std::get_if<ThreadTopic>(&topic)) {
      // The sender handle goes again at once: the bus stays in `Inner` until the thread is removed.
      stream->receiver = inner->bus(thread->id).subscribe();
    } else {
      stream->receiver = inner->activity.subscribe();
    }
    stream->queue = to_queue(std::move(*events));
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
  // Joins the snapshot in the making, or reads the records of a new one, under one holding of the
  // `Inner` lock; the records are parsed after it, on the blocking pool.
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
    auto job = [rows = std::move(*rows)]() mutable { return activity_events(std::move(rows)); };
    auto building_events = runtime::blocking(std::move(job));
    Result<std::vector<Json>> events = co_await std::move(building_events);
    finishing.done = true;
    finish(key, building, std::move(events));
  }
  auto waiting = made(building);
  auto events = co_await std::move(waiting);
  if (!events) co_return api::error_response(events.error());
  stream->queue.assign((*events)->begin(), (*events)->end());
  co_return stream_response(std::move(stream), keep_alive);
}

asio::awaitable<http::Response> thread_stream(State state, std::string id) {
  auto opened = subscribe(std::move(state), ThreadTopic{Table::threads, std::move(id)});
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

}  // namespace server::events
