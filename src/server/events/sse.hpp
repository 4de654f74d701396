// The two server-sent-event streams: GET "/activity/stream" and GET "/threads/{id}/stream".
//
// A stream starts with a snapshot of the stored state, rendered as the very events that a change
// would publish, and then carries the live events of its bus. The snapshot and the subscription are
// taken in one holding of the `Inner` lock, so every event is either reflected in the snapshot or
// delivered after it. A stream that falls behind its bus gets a fresh snapshot instead of an error.
#pragma once
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/http/router.hpp"
#include "server/store/db.hpp"

namespace server {
class State;
struct Inner;
}  // namespace server

namespace server::events {

// What a stream follows: the activity bus, or the bus of one thread.
struct ActivityTopic {};
struct ThreadTopic {
  Table table = Table::threads;
  std::string id;
};
using Topic = std::variant<ActivityTopic, ThreadTopic>;

// A keep-alive comment is sent when this long passes without anything being sent.
inline constexpr std::chrono::milliseconds kKeepAlive = std::chrono::seconds(15);

// The snapshot of a topic, the events a stream sends first, read under the `Inner` lock:
//  - activity: every workspace (oldest first) as "workspace.updated", so that a client that
//    listed the workspaces before it subscribed misses none stored between the two; then
//    "engines.updated" with the last stored engine list; every tab and pane (oldest first) and
//    thread (newest first) as "{kind}.updated"; the 100 newest notifications. Its records are the
//    store's kept listings (`Db::listing`), taken under the lock without a copy, and each record's
//    text is put into its event as it is (nothing parsed) when the stream's writes take it.
//  - thread: every message of the thread (oldest first, each as last published) as "message",
//    then its "status"; 404 "Not found" when the thread does not exist.
// Any store failure fails the whole snapshot.

// Opens a stream: the snapshot and a new receiver of the topic's bus under one holding of the
// `Inner` lock, then an answer that streams them (200, "text/event-stream", "no-cache"). A failed
// snapshot is returned as the error and opens nothing. `keep_alive` is the quiet time before a
// ": ping" comment.
Result<http::Response> subscribe(State state, Topic topic, std::chrono::milliseconds keep_alive = kKeepAlive);

// One event in the wire form: "data: " + compact JSON + an empty line.
std::string wire(const nlohmann::json& event);
// The keep-alive comment in the wire form.
inline constexpr std::string_view kPing = ": ping\n\n";

// GET "/activity/stream": `subscribe` with the activity topic.
asio::awaitable<http::Response> activity_stream(State state, std::chrono::milliseconds keep_alive = kKeepAlive);
// GET "/threads/{id}/stream".
asio::awaitable<http::Response> thread_stream(State state, std::string id);

}  // namespace server::events
