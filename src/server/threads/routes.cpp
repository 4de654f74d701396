// The thread routes: list, create, change and remove threads, list their messages, send a
// message (which starts a turn), stop a turn.
#include "server/threads/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/agents/engines.hpp"
#include "server/agents/runner.hpp"
#include "server/agents/turn.hpp"
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"
#include "server/threads/threads.hpp"

namespace server::threads {

namespace {

// Each request's body is checked for shape before `state.lock()` is taken, so a malformed one is
// answered without reading the store. A change then reads, alters and stores its record under one
// hold of that lock, and every error travels back as a result that the route turns into a
// response. Create and update share the field checks and the model clean-up; the clean-up has to
// come after the record is assembled and before it is stored. Sending a message prepares the turn
// under the lock but launches it only after release.
constexpr std::size_t kModelLimit = 256;
constexpr std::size_t kTitleLimit = 256;
constexpr std::size_t kWorkspaceIdLimit = 128;
constexpr std::size_t kTextLimit = 131'072;
constexpr std::size_t kAttachmentLimit = 4'096;
constexpr std::size_t kAttachmentsMax = 32;
const char* kBusy = "Stop or finish the current turn first";

bool has(const api::Body& body, std::string_view name) { return body.value.contains(name); }

// Reads the stored status alone, which can lag behind a turn that is already over; `update_thread`
// therefore consults `endings` as well.
bool busy(const Json& thread) {
  auto status = string(thread, "status");
  return status == "working" || status == "waiting";
}

// A model member that may be left empty: the engines that pick their own default model.
bool empty_model_allowed(const api::Body& body) {
  // The engine is taken from the body, not from a stored record, so a partial change that sends an
  // empty model gets this exception only when it names the engine too.
  auto engine = string(body.value, "engine");
  auto it = body.value.find("model");
  const engine_table::Row* row = engine_table::find(engine);
  // The model must be present and an empty string. A missing model gets no exemption, so on create
  // it still goes through the usual text check.
  return row && row->default_model.empty() && it != body.value.end() && it->is_string() &&
         it->get_ref<const std::string&>().empty();
}

}  // namespace

// Stops at the first failing member and returns its error. With `partial` set, absent members
// pass: {"mode":"plan"} has only its mode checked. Without it, the engine, effort and mode checks
// run even for absent members.
Status validate_thread(const api::Body& body, bool partial) {
  auto check = [&](std::string_view name, auto&& run) -> Status {
    if (partial && !has(body, name)) return {};
    if (auto checked = run(); !checked) return fail(checked.error());
    return {};
  };
  if (auto s = check("engine", [&] { return api::choices(body, "engine", engine_table::kIds); });
      !s)
    return s;
  if (auto s = check("effort", [&] { return api::choices(body, "effort", engine_table::kEfforts); }); !s)
    return s;
  if (auto s = check("mode", [&] { return api::choices(body, "mode", {"build", "plan"}); }); !s) return s;
  if (!empty_model_allowed(body)) {
    if (auto s = check("model", [&] { return api::text(body, "model", kModelLimit); }); !s) return s;
  }
  // Optional in both modes. Create leaves "title" out of its accepted members and sets its own, so
  // this check serves updates.
  if (has(body, "title")) {
    if (auto title = api::text(body, "title", kTitleLimit); !title) return fail(title.error());
  }
  return {};
}

// Swaps a model's full alias for its short id, but only when the engine's current list does not
// offer the model as written. A model that is neither listed nor an alias stays unchanged.
void normalize_model(const State& state, Json& record) {
  const engine_table::Row* row = engine_table::find(string(record, "engine"));
  if (!row || row->aliases.empty()) return;
  std::string model(string(record, "model"));
  Json list = state.engines->list();
  std::vector<Json> models;
  if (list.is_array()) {
    for (const auto& engine : list) {
      if (!engine.is_object() || string(engine, "id") != row->id) continue;
      auto it = engine.find("models");
      if (it == engine.end() || !it->is_array()) continue;
      for (const auto& entry : *it) models.push_back(entry);
    }
  }
  // With no list to compare against, there is no telling whether the full name is offered as such,
  // so the model is kept.
  if (models.empty()) return;
  for (const auto& entry : models) {
    // For an entry that is not an object, `end()` is only a filler; the `is_object` test comes
    // first in the condition below so that it is never compared or dereferenced.
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (entry.is_object() && id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == model) return;
  }
  for (const auto& alias : row->aliases) {
    if (model == alias.full) {
      record["model"] = std::string(alias.id);
      return;
    }
  }
}

// The list of accepted members matters because the whole body becomes the record: members such as
// "status" or "resumeId" are not the client's to set.
Result<Json> create_thread(const State& state, const api::Body& body, Table table) {
  if (auto known = api::fields(body, {"workspaceId", "engine", "model", "effort", "mode"}); !known)
    return fail(known.error());
  if (auto valid = validate_thread(body, false); !valid) return fail(valid.error());
  auto workspace_id = api::text(body, "workspaceId", kWorkspaceIdLimit);
  if (!workspace_id) return fail(workspace_id.error());

  // Held from the workspace lookup to the store, so both see the same state.
  auto inner = state.lock();
  if (auto workspace = inner->db.get(Table::workspaces, *workspace_id); !workspace)
    return fail(workspace.error());
  Json record = body.value;
  normalize_model(state, record);
  std::string at = now();
  // Set after the body was copied in, so these values win. Both time stamps come from one `now()`
  // call and start out equal.
  record["id"] = uid();
  record["title"] = "New thread";
  record["status"] = "idle";
  record["createdAt"] = at;
  record["updatedAt"] = at;
  if (auto stored = inner->updated(table, record); !stored) return fail(stored.error());
  return record;
}

Result<Json> update_thread(const State& state, const std::string& id, const api::Body& body, Table table) {
  if (auto known = api::fields(body, {"mode", "title", "model", "engine", "effort"}); !known)
    return fail(known.error());
  if (auto valid = validate_thread(body, true); !valid) return fail(valid.error());

  auto inner = state.lock();
  auto found = inner->db.get(table, id);
  if (!found) return fail(found.error());
  Json record = std::move(*found);

  // A title alone may change while a turn runs; the settings a turn runs with may not. On a
  // "working" thread {"title":"x"} goes through, while {"mode":"plan"} gets a 409 even if plan is
  // already the mode.
  bool run_settings = has(body, "engine") || has(body, "model") || has(body, "effort") || has(body, "mode");
  // A turn whose end the store has not taken yet is over, whatever the stored status says.
  if (run_settings && busy(record) && !inner->endings.contains(id)) return fail(ApiError{kBusy, 409});

  // True only for a member that was sent and is new or unequal, so repeating the current engine or
  // mode keeps the resume id.
  auto differs = [&](std::string_view name) {
    auto it = record.find(name);
    return has(body, name) && (it == record.end() || *it != body.value.at(std::string(name)));
  };
  if (differs("engine") || differs("mode")) {
    if (auto cleared = inner->db.clear_resume(id); !cleared) return fail(cleared.error());
    // A resume id that the store refused to a turn goes with the stored one.
    if (auto kept = inner->aside.find(id); kept != inner->aside.end()) kept->second.resume.reset();
    // The record was read before the stored resume id was cleared; storing this copy with the
    // member still in it would bring the id back.
    record.erase("resumeId");
  }
  for (auto it = body.value.begin(); it != body.value.end(); ++it) record[it.key()] = it.value();
  // Runs on the merged record because it needs engine and model together: a change of engine alone
  // is matched against the model already stored.
  normalize_model(state, record);
  record["updatedAt"] = now();
  if (auto stored = inner->updated(table, record); !stored) return fail(stored.error());
  return record;
}

Status delete_thread(const State& state, const std::string& id, Table table) {
  auto inner = state.lock();
  if (auto found = inner->db.get(table, id); !found) return fail(found.error());
  // Cancelled before the row goes, under the same lock as the removal.
  inner->cancel(id);
  auto removed = inner->db.remove(table, id);
  // Once the row is gone its streams end, even when a later step of the removal failed.
  if (removed || !inner->db.get(table, id)) inner->buses.erase(id);
  // The removal's own result is returned, so a failed later step is still reported although the
  // streams have ended.
  return removed;
}

// Does not look at the status, so stopping a thread that is already idle takes the same path and
// succeeds.
Status stop_thread(const State& state, const std::string& id, Table table, const asio::any_io_executor& ex) {
  auto inner = state.lock();
  if (auto found = inner->db.get(table, id); !found) return fail(found.error());
  inner->cancel(id);
  // A stop outranks the end of an earlier turn that the store has not taken yet, and an "idle"
  // that the store refuses is kept like such an end.
  agents::end_soon(state, *inner, id, "idle", ex);
  return {};
}

Result<std::shared_ptr<const std::string>> list_threads(const State& state) {
  auto inner = state.lock();
  return inner->db.array_text(Table::threads);
}

// The lock lives inside the lambda, so the texts are joined into one array after it is released.
// An unknown thread gives an error, not an empty list.
Result<std::string> messages(const State& state, const std::string& id, std::optional<std::size_t> last) {
  Result<std::vector<std::string>> texts = [&]() -> Result<std::vector<std::string>> {
    auto inner = state.lock();
    if (auto found = inner->db.get(Table::threads, id); !found) return fail(found.error());
    return inner->message_texts(id, last);
  }();
  if (!texts) return fail(texts.error());
  return array_of(*texts);
}

Result<MessageInput> message_input(const api::Body& body) {
  if (auto known = api::fields(body, {"text", "attachments"}); !known) return fail(known.error());
  auto message = api::text(body, "text", kTextLimit);
  if (!message) return fail(message.error());
  MessageInput input{std::move(*message), {}};
  auto it = body.value.find("attachments");
  // Absent attachments mean none, but an explicit null is not an array and is refused.
  if (it == body.value.end()) return input;
  if (!it->is_array() || it->size() > kAttachmentsMax)
    return fail(ApiError::bad("Invalid attachments"));
  for (const auto& element : *it) {
    if (!element.is_string()) return fail(ApiError::bad("Invalid attachment"));
    const auto& path = element.get_ref<const std::string&>();
    // The length 3 is needed because the set begins with a NUL: built from the bare literal, the
    // view would be empty and nothing would match.
    if (path.empty() || path.size() > kAttachmentLimit || path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return fail(ApiError::bad("Invalid attachment"));
    input.attachments.push_back(path);
  }
  return input;
}


// Each handler captures its own copy of `state`, since handlers run after this call has returned.
// The routes that change something are wrapped in `api::writing`; the two GET routes are not.
void add_routes(http::Router& table, const State& state) {
  table.add("GET", "/threads", [state](http::Request&) -> asio::awaitable<http::Response> {
    auto array = list_threads(state);
    if (!array) co_return api::error_response(array.error());
    co_return http::Response::text(200, std::move(*array), "application/json");
  });
  table.add("POST", "/threads", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    co_return api::answer(create_thread(state, *body, Table::threads));
  }));
  table.add("PATCH", "/threads/{id}", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    co_return api::answer(update_thread(state, req.param("id"), *body, Table::threads));
  }));
  table.add("DELETE", "/threads/{id}", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    co_return api::no_content(delete_thread(state, req.param("id"), Table::threads));
  }));
  table.add("GET", "/threads/{id}/messages", [state](http::Request& req) -> asio::awaitable<http::Response> {
    // "last": how many of the newest to answer, at least 1.
    auto last = api::unsigned_query(req.query, "last", std::numeric_limits<std::uint32_t>::max());
    // Zero gets the same answer as a value that does not parse.
    if (!last || *last == 0u) co_return api::bad_query();
    auto array = messages(state, req.param("id"), *last);
    if (!array) co_return api::error_response(array.error());
    co_return http::Response::text(200, std::move(*array), "application/json");
  });
  table.add("POST", "/threads/{id}/messages", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto input = message_input(*body);
    if (!input) co_return api::error_response(input.error());
    // The lambda confines the lock: it is released before the `co_await` below, so the coroutine
    // never suspends while holding it.
    auto prepared = [&] {
      auto inner = state.lock();
      return agents::prepare(*inner, Table::threads, req.param("id"), input->text, input->attachments);
    }();
    if (!prepared) co_return api::error_response(prepared.error());
    // The turn starts once the lock is released; nobody waits for it.
    auto ex = co_await asio::this_coro::executor;
    // Detached, so the turn's outcome never reaches this response. The pair is split: its first
    // half moves into the turn, its second is the answer.
    asio::co_spawn(ex, agents::launch(state, std::move(prepared->first)), asio::detached);
    co_return api::answer(Result<Json>(std::move(prepared->second)));
  }));
  table.add("POST", "/threads/{id}/stop", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    // Fetched here because `stop_thread` is a plain function and cannot await its executor.
    auto ex = co_await asio::this_coro::executor;
    co_return api::no_content(stop_thread(state, req.param("id"), Table::threads, ex));
  }));
}

}  // namespace server::threads
