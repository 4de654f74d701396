#include "server/events/sse.hpp"

#include <array>
#include <deque>
#include <memory>
#include <optional>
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

// The activity snapshot (see the header) as a stream writes it: the records as the store keeps
// them, taken under the `Inner` lock (the listings shared, nothing copied or parsed), each put into
// its event as the stream's writes take them.
class ActivitySnapshot {
 public:
  static Result<ActivitySnapshot> read(Inner& inner) {
    ActivitySnapshot snapshot;
    snapshot.engines_ = wire(event::engines_updated(inner.engine_list));
    for (std::size_t i = 0; i < kTables.size(); ++i) {
      auto read = inner.db.listing(kTables[i]);
      if (!read) return fail(read.error());
      snapshot.listings_[i] = std::move(*read);
    }
    auto newest = inner.db.rows(Table::notifications, std::nullopt, kSnapshotNotifications, true);
    if (!newest) return fail(newest.error());
    snapshot.notifications_ = std::move(*newest);
    for (auto& row : snapshot.notifications_)
      if (auto line = one_line(row.text)) row.text = std::move(*line);
    return snapshot;
  }

  // Appends the next events to `out`, whole, until it holds `limit` bytes; false once every
  // event is written.
  bool fill(std::string& out, std::size_t limit) {
    static const std::array<Frame, kTables.size()> frames = {
        Frame(event::updated(*event::kind(kTables[0]), nullptr)), Frame(event::updated(*event::kind(kTables[1]), nullptr)),
        Frame(event::updated(*event::kind(kTables[2]), nullptr)), Frame(event::updated(*event::kind(kTables[3]), nullptr))};
    static const Frame notification(event::notification(nullptr));
    auto put = [&](const Frame& frame, std::string_view record) {
      out += frame.before;
      out += record;
      out += frame.after;
    };
    // The parts in order: the workspaces, the engine list, the tabs, panes and threads, the
    // notifications.
    while (out.size() < limit) {
      if (part_ < kTables.size() + 1) {
        if (part_ == 1) {
          out += engines_;
          ++part_;
          continue;
        }
        const std::size_t table = part_ == 0 ? 0 : part_ - 1;
        const Db::Listing& listing = *listings_[table];
        if (index_ == listing.size()) {
          ++part_;
          index_ = 0;
          continue;
        }
        put(frames[table], listing.record(index_++));
      } else if (index_ < notifications_.size()) {
        put(notification, notifications_[index_++].text);
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::array<Table, 4> kTables = {Table::workspaces, Table::tabs, Table::panes, Table::threads};
  std::string engines_;  // the event of the engine list
  std::array<std::shared_ptr<const Db::Listing>, kTables.size()> listings_;
  std::vector<Db::Row> notifications_;
  std::size_t part_ = 0;   // 0: workspaces, 1: the engine list, 2 to 4: tabs, panes, threads, 5: notifications
  std::size_t index_ = 0;  // the next record of the part
};

// What a stream sends first: the activity's snapshot, or a thread's as events.
struct Snapshot {
  std::optional<ActivitySnapshot> activity;
  std::deque<Event> events;
};

// What one open stream owns for its whole life.
struct Stream {
  State state;
  Topic topic;
  bus::Receiver<Event> receiver;
  // The activity snapshot while it is not all sent; then the events of `queue`.
  std::optional<ActivitySnapshot> head;
  std::deque<Event> queue;  // events still to send, oldest first

  // Sends `snapshot` next, in place of everything not sent yet.
  void restart(Snapshot snapshot) {
    head = std::move(snapshot.activity);
    queue = std::move(snapshot.events);
  }
};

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

// The snapshot of a topic. The caller holds the `Inner` lock.
Result<Snapshot> snapshot(Inner& inner, const Topic& topic) {
  if (const auto* thread = std::get_if<ThreadTopic>(&topic)) return thread_snapshot(inner, *thread);
  auto activity = ActivitySnapshot::read(inner);
  if (!activity) return fail(activity.error());
  return Snapshot{std::move(*activity), {}};
}

// A fresh snapshot of the stream's topic, for a stream that fell behind.
Result<Snapshot> fresh_snapshot(Stream& stream) {
  auto inner = stream.state.lock();
  return snapshot(*inner, stream.topic);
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
// Each write takes everything the stream has at hand: the snapshot, the queue, then whatever the
// bus holds, up to a batch. Every event's text is made once and shared by all streams
// (`Event::encoded`); the activity snapshot's are made as the writes take them.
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
        if (!stream->head->fill(batch, kBatchBytes)) stream->head.reset();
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
    auto first = snapshot(*inner, topic);
    if (!first) return fail(first.error());
    stream->restart(std::move(*first));
    if (const auto* thread = std::get_if<ThreadTopic>(&topic)) {
      // The sender handle goes again at once: the bus stays in `Inner` until the thread is removed.
      stream->receiver = inner->bus(thread->id).subscribe();
    } else {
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
  auto opened = subscribe(std::move(state), ActivityTopic{}, keep_alive);
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

asio::awaitable<http::Response> thread_stream(State state, std::string id) {
  auto opened = subscribe(std::move(state), ThreadTopic{Table::threads, std::move(id)});
  if (!opened) co_return api::error_response(opened.error());
  co_return std::move(*opened);
}

}  // namespace server::events
