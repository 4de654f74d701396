#include "server/sse.hpp"

#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/route_tables.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

namespace server::sse {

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

// Sends queued events, waits on the bus, and answers a fall-behind with a fresh snapshot, until
// the shutdown token, the client, the bus or a failed snapshot ends it.
asio::awaitable<void> run(std::shared_ptr<Stream> stream, http::StreamWrite write, runtime::Token client_gone,
                          std::chrono::milliseconds keep_alive) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;

  const runtime::Token& shutdown = stream->state.shutdown;
  // Cancelled at shutdown or when the client goes: ends any wait of this stream.
  runtime::Token end = shutdown.child();
  auto gone_link = client_gone.on_cancel([end] { end.cancel(); });

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto quiet_until = Clock::now() + keep_alive;

  // Sends one chunk unless the stream is ending; false when the stream must end.
  auto send = [&](std::string chunk) -> asio::awaitable<bool> {
    auto outcome = co_await (write(chunk) || end.wait());
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return false;
    quiet_until = Clock::now() + keep_alive;
    co_return true;
  };

  while (true) {
    // Shutdown is tested before the queue: queued events are not sent after it.
    if (shutdown.cancelled() || client_gone.cancelled()) break;
    if (!stream->queue.empty()) {
      Event event = std::move(stream->queue.front());
      stream->queue.pop_front();
      bool sent = co_await send(wire(*event));
      if (!sent) break;
      continue;
    }
    if (Clock::now() >= quiet_until) {
      bool sent = co_await send(std::string(kPing));
      if (!sent) break;
      continue;
    }
    timer.expires_at(quiet_until);
    auto outcome = co_await (stream->receiver.recv() || end.wait() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) break;
    if (outcome.index() == 2) continue;  // quiet for the whole interval: the ping goes next round
    auto& received = std::get<0>(outcome);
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
  }
  co_return;
}

}  // namespace

std::string wire(const nlohmann::json& event) {
  std::string out = "data: ";
  out += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

Result<std::vector<Json>> snapshot(Inner& inner, const Topic& topic) {
  std::vector<Json> events;
  if (const auto* thread = std::get_if<ThreadTopic>(&topic)) {
    auto record = inner.db.get(thread->table, thread->id);
    if (!record) return fail(record.error());
    auto messages = inner.db.list(Table::messages, thread->id);
    if (!messages) return fail(messages.error());
    events.reserve(messages->size() + 1);
    for (auto& message : *messages) {
      events.push_back(Json{{"type", "message"}, {"threadId", thread->id}, {"message", std::move(message)}});
    }
    Json status = nullptr;
    if (auto it = record->find("status"); it != record->end()) status = *it;
    events.push_back(Json{{"type", "status"}, {"threadId", thread->id}, {"status", std::move(status)}});
    return events;
  }

  events.push_back(Json{{"type", "engines.updated"}, {"engines", inner.engine_list}});
  constexpr std::pair<Table, const char*> kinds[] = {
      {Table::tabs, "tab"}, {Table::panes, "pane"}, {Table::threads, "thread"}};
  for (const auto& [table, kind] : kinds) {
    auto records = inner.db.list(table, std::nullopt);
    if (!records) return fail(records.error());
    for (auto& record : *records) {
      events.push_back(Json{{"type", std::string(kind) + ".updated"}, {kind, std::move(record)}});
    }
  }
  auto notifications = inner.db.list(Table::notifications, std::nullopt);
  if (!notifications) return fail(notifications.error());
  std::size_t taken = 0;
  for (auto& notification : *notifications) {
    if (taken++ == kSnapshotNotifications) break;
    events.push_back(Json{{"type", "notification"}, {"notification", std::move(notification)}});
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
            [state](http::Request& request) { return routes::thread_stream(state, request.param("id")); });
}

void add_activity_stream(http::Router& table, const State& state) {
  table.add("GET", "/activity/stream", [state](http::Request&) { return routes::activity_stream(state); });
}

}  // namespace server::sse

namespace routes {

asio::awaitable<http::Response> activity_stream(server::State state) {
  auto opened = server::sse::subscribe(std::move(state), server::sse::ActivityTopic{});
  if (!opened) co_return error_response(opened.error());
  co_return std::move(*opened);
}

asio::awaitable<http::Response> thread_stream(server::State state, std::string id) {
  auto opened = server::sse::subscribe(std::move(state), server::sse::ThreadTopic{server::Table::threads, std::move(id)});
  if (!opened) co_return error_response(opened.error());
  co_return std::move(*opened);
}

}  // namespace routes
