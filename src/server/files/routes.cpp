// The workspace file routes: reading, saving and previewing files, and listing folders.
#include "server/files/routes.hpp"

#include <optional>
#include <string>

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/text.hpp"
#include "server/files/content.hpp"
#include "server/git/announce.hpp"
#include "server/state/state.hpp"

namespace server::files {

namespace fs = std::filesystem;

namespace {

// A JSON answer about one workspace path, computed on the blocking pool.
using PathWork = server::Result<Json> (*)(const fs::path& root, std::string_view path);

// A listing runs git: it takes a permit of that kind of slow work; a file read takes none.
asio::awaitable<http::Response> answer_path(server::State state, http::Request& req, PathWork work,
                                            std::optional<runtime::Slow> kind) {
  auto target = api::file_target(state, req);
  if (!target) co_return std::move(target.error());
  // The task owns copies of the root and path, so it borrows nothing from the request or `target`
  // while it runs on the pool.
  auto task = [work, dir = target->root, path = target->query.path] { return work(dir, path); };
  // Declared at function scope so that a permit, once taken, is held until the coroutine ends and
  // so covers the pool work below. Waiting for it suspends the coroutine before the task is handed
  // over, so a queued listing occupies no pool thread.
  std::optional<runtime::AsyncLock::Guard> permit;
  if (kind) {
    auto taking = runtime::slow_permits(*kind).lock();
    permit.emplace(co_await std::move(taking));
  }
  auto record = co_await api::on_pool(std::move(task));
  co_return api::answer(record);
}

// Answers with the picture's bytes instead of JSON: the file that read_image returns moves into
// the response body together with its size, and only failures go through the error answer.
asio::awaitable<http::Response> image(server::State state, http::Request& req) {
  auto target = api::file_target(state, req);
  if (!target) co_return std::move(target.error());
  auto task = [dir = target->root, path = target->query.path] { return read_image(dir, path); };
  auto picture = co_await api::on_pool(std::move(task));
  if (!picture) co_return api::error_response(picture.error());
  http::Response response;
  response.status = 200;
  response.file = std::make_shared<http::FileBody>(http::FileBody{std::move(picture->file), picture->size});
  response.set_header("Content-Type", picture->content_type);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-store");
  // Together with nosniff this keeps a picture opened as a page of its own inert: the browser
  // keeps to the declared type, loads no subresources and runs no scripts.
  response.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  co_return response;
}

// Checks the members of a save request and returns the path and version. The content is only
// checked here; `write` takes it from the body afterwards, relying on this check that it is
// present and a string.
server::Result<std::pair<std::string, std::string>> save_members(const api::Body& body) {
  if (auto known = api::fields(body, {"path", "content", "version"}); !known) return server::fail(known.error());
  auto path = api::text(body, "path", 4096);
  if (!path) return server::fail(std::move(path.error()));
  auto content = body.value.find("content");
  // The type test has to come before get_ref, which throws on a value that is not a string. The
  // size counts bytes, not characters, and a text of exactly kTextLimit bytes still passes.
  if (content == body.value.end() || !content->is_string() || content->get_ref<const std::string&>().size() > kTextLimit)
    return server::fail(ApiError::bad("Invalid content (maximum 2 MB)"));
  auto version = body.value.find("version");
  if (version == body.value.end() || !version->is_string()) return server::fail(ApiError::bad("Missing version"));
  return std::pair{std::move(*path), version->get<std::string>()};
}

// Checks the body before looking up the workspace, so a malformed request gets its own error even
// when the workspace is unknown too. Neither failure takes the write lock.
asio::awaitable<http::Response> write(server::State state, http::Request& req) {
  auto body = api::Body::read(req);
  if (!body) co_return api::error_response(body.error());
  auto members = save_members(*body);
  if (!members) co_return api::error_response(members.error());
  const std::string id = req.param("id");
  auto folder = api::workspace_root(state, id);
  if (!folder) co_return api::error_response(folder.error());

  // One lock for the whole state: saves through this route run one at a time, whichever workspace
  // they belong to.
  auto guard = co_await state.write_lock->lock();
  // Shared so that copying or moving the task never copies the text, which can be as long as
  // kTextLimit.
  auto content = std::make_shared<const std::string>(body->value["content"].get<std::string>());
  auto task = [dir = *folder, path = members->first, content, version = members->second] {
    return write_content(dir, path, *content, version);
  };
  auto saved = co_await api::on_pool(std::move(task));
  // Announced only after a successful save and before the lock is released, so the next save
  // cannot start between a write and its announcement.
  if (saved) server::git::changed(state, id);
  guard.release();
  co_return api::answer(saved);
}

}  // namespace
}  // namespace server::files

namespace server::files {

// Each handler keeps its own copy of `state` and passes it by value into the coroutine, whose
// frame then owns one for as long as the request takes. The request is passed by reference and
// must outlive the coroutine.
void add_routes(http::Router& table, const State& state) {
  table.add("GET", "/workspaces/{id}/dir", [state](http::Request& req) -> asio::awaitable<http::Response> {
    return files::answer_path(state, req, files::list_dir, runtime::Slow::git);
  });
  table.add("GET", "/workspaces/{id}/file", [state](http::Request& req) -> asio::awaitable<http::Response> {
    return files::answer_path(state, req, files::read_content, std::nullopt);
  });
  table.add("PUT", "/workspaces/{id}/file",
            [state](http::Request& req) -> asio::awaitable<http::Response> { return files::write(state, req); });
  table.add("GET", "/workspaces/{id}/file/image",
            [state](http::Request& req) -> asio::awaitable<http::Response> { return files::image(state, req); });
}

}  // namespace server::files
