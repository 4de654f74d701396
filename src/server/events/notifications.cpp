// The notification routes: the stored list and marking some or all of it read.
#include <optional>
#include <set>

#include "server/api/answer.hpp"
#include "server/events/routes.hpp"
#include "server/state/state.hpp"

namespace server::events {

namespace {

constexpr std::size_t kIdsMax = 10'000;
// Counted in bytes of the id string, not in characters.
constexpr std::size_t kIdLimit = 128;

// Every stored notification, newest first.
Result<Json> notifications(const State& state) {
  // The lock is held until the function returns, so it covers the whole listing.
  auto inner = state.lock();
  auto list = inner->db.list(Table::notifications);
  if (!list) return fail(list.error());
  return Json(std::move(*list));
}

// The ids named by the body; empty when every notification is meant.
Result<std::optional<std::set<std::string>>> read_ids(const api::Body& body) {
  if (auto known = api::fields(body, {"ids"}); !known) return fail(known.error());
  auto it = body.value.find("ids");
  // A missing or null "ids" gives a disengaged optional, which selects all records. An empty array
  // gives an engaged but empty set, which selects none.
  if (it == body.value.end() || it->is_null()) return std::optional<std::set<std::string>>();
  auto invalid = [] { return fail(ApiError::bad("Invalid ids")); };
  // The count is checked before duplicates merge in the set, so repeated ids use up the limit too.
  if (!it->is_array() || it->size() > kIdsMax) return invalid();
  std::set<std::string> ids;
  for (const auto& element : *it) {
    if (!element.is_string() || element.get_ref<const std::string&>().size() > kIdLimit) return invalid();
    ids.insert(element.get<std::string>());
  }
  return std::optional<std::set<std::string>>(std::move(ids));
}

// Marks the named notifications (or all) read, each stored back whole.
Status read_notifications(const State& state, const api::Body& body) {
  auto ids = read_ids(body);
  if (!ids) return fail(ids.error());
  // Taken after the body is checked, then held across the listing and every put, so that no other
  // holder of this lock can change a record between its reading and its storing.
  auto inner = state.lock();
  auto list = inner->db.list(Table::notifications);
  if (!list) return fail(list.error());
  for (auto& record : *list) {
    if (*ids) {
      auto id = record.find("id");
      // A record without a string id can't be named, so it is marked only when all are meant.
      // Requested ids that match no record are ignored without an error.
      if (id == record.end() || !id->is_string() || !(*ids)->contains(id->get_ref<const std::string&>())) continue;
    }
    record["read"] = true;
    std::optional<std::string_view> parent;
    if (auto target = record.find("target"); target != record.end() && target->is_object()) {
      // parent is a view into record's own string, so record must stay unchanged until put
      // returns.
      if (auto id = target->find("id"); id != target->end() && id->is_string())
        parent = id->get_ref<const std::string&>();
    }
    // The first failed put ends the loop, and the remaining records are not attempted.
    if (auto stored = inner->db.put(Table::notifications, record, parent); !stored) return stored;
  }
  return {};
}

}  // namespace

void add_notification_routes(http::Router& table, const State& state) {
  // The handler captures state by value because the reference parameter may be gone when a request
  // arrives.
  table.add("GET", "/notifications", [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return api::answer(notifications(state));
  });
  table.add("POST", "/notifications/read", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto marked = read_notifications(state, *body);
    if (!marked) co_return api::error_response(marked.error());
    co_return http::Response::empty(204);
  }));
}


void add_routes(http::Router& table, const State& state) {
  add_thread_stream(table, state);
  add_notification_routes(table, state);
  add_activity_stream(table, state);
}

}  // namespace server::events
