#include "server/events/sse.hpp"

#include <deque>
#include <memory>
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
        auto inner = stream->state.lock();
        auto fresh = snapshot(*inner, stream->topic);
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
      auto inner = stream->state.lock();
      auto fresh = snapshot(*inner, stream->topic);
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

  events.push_back(event::engines_updated(inner.engine_list));
  for (Table table : {Table::tabs, Table::panes, Table::threads}) {
    auto records = inner.db.list(table, std::nullopt);
    if (!records) return fail(records.error());
    auto kind = *event::kind(table);
    for (auto& record : *records) events.push_back(event::updated(kind, std::move(record)));
  }
  auto notifications = inner.db.list(Table::notifications, std::nullopt);
  if (!notifications) return fail(notifications.error());
  std::size_t taken = 0;
  for (auto& notification : *notifications) {
    if (taken++ == kSnapshotNotifications) break;
    events.push_back(event::notification(std::move(notification)));
  }
  return events;
}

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

  http::Response response;
  response.status = 200;
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.stream = [stream, keep_alive](http::StreamWrite write, runtime::Token client_gone) {
    return run(stream, std::move(write), std::move(client_gone), keep_alive);
  };
  return response;
}

void add_thread_stream(http::Router& table, const State& state) {
  table.add("GET", "/threads/{id}/stream",
            [state](http::Request& request) { return thread_stream(state, request.param("id")); });
}

void add_activity_stream(http::Router& table, const State& state) {
  table.add("GET", "/activity/stream", [state](http::Request&) { return activity_stream(state); });
}

asio::awaitable<http::Response> activity_stream(State state) {
  auto opened = subscribe(std::move(state), ActivityTopic{});
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

asio::awaitable<http::Response> thread_stream(State state, std::string id) {
  auto opened = subscribe(std::move(state), ThreadTopic{Table::threads, std::move(id)});
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

}  // namespace server::events
