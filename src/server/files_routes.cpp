// The workspace file routes: reading, saving and previewing files, and listing folders.
#include <charconv>
#include <string>

#include "server/files_io.hpp"
#include "server/files_root.hpp"
#include "server/git_routes.hpp"
#include "server/route_tables.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"
#include "server/text.hpp"

namespace files {

using server::ApiError;
namespace fs = std::filesystem;

// Splits the raw query by hand. Unknown keys are skipped and missing ones keep the defaults of
// FileQuery, but a repeated "path" or "staged", or a bad "staged" number, makes the whole query
// unreadable.
std::optional<FileQuery> file_query(const http::Request& request) {
  FileQuery query;
  bool seen_path = false;
  bool seen_staged = false;
  std::string_view rest = request.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the split, so an encoded separator stays part of the value:
    // "path=a%26b" is one pair with the value "a&b". Without "=" the whole pair is the key and the
    // value is empty.
    auto key = text::lossy_utf8(http::percent_decode(pair.substr(0, eq), true));
    auto value = eq == std::string_view::npos ? std::string()
                                              : text::lossy_utf8(http::percent_decode(pair.substr(eq + 1), true));
    if (key == "path") {
      // exchange returns the old flag, so the first occurrence passes and the second is refused.
      if (std::exchange(seen_path, true)) return std::nullopt;
      query.path = std::move(value);
    } else if (key == "staged") {
      if (std::exchange(seen_staged, true)) return std::nullopt;
      std::string_view digits = value;
      // from_chars accepts no plus sign, so one is removed here: a decoded "+7" reads as 7, and
      // "++7" fails.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      unsigned number = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Refuses an empty value, trailing text such as "1x", a number too large for unsigned, and
      // anything above 255, which the cast below would otherwise wrap: 256 would become 0.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number > 255)
        return std::nullopt;
      query.staged = static_cast<std::uint8_t>(number);
    }
  }
  return query;
}

// The query is checked before the workspace is looked up, so a malformed query answers 400 even
// when the workspace does not exist.
std::expected<FileTarget, http::Response> file_target(const server::State& state, const http::Request& request) {
  auto query = file_query(request);
  // The framework's answer to a query it cannot read; the loopback guard gives it the common
  // error form.
  if (!query) return std::unexpected(http::Response::text(400, "Failed to deserialize query string"));
  auto folder = root(state, request.param("id"));
  if (!folder) return std::unexpected(routes::error_response(folder.error()));
  return FileTarget{std::move(*folder), std::move(*query)};
}

namespace {

// A JSON answer about one workspace path, computed on the blocking pool.
using PathWork = server::Result<Json> (*)(const fs::path& root, std::string_view path);

asio::awaitable<http::Response> answer_path(server::State state, http::Request& req, PathWork work) {
  auto target = file_target(state, req);
  if (!target) co_return std::move(target.error());
  // The task owns copies of the folder and the path, so the view handed to `work` points into the
  // task itself and stays valid on the pool thread.
  auto task = [work, dir = target->root, path = target->query.path] { return work(dir, path); };
  auto record = co_await routes::on_pool(std::move(task));
  co_return routes::answer(record);
}

asio::awaitable<http::Response> image(server::State state, http::Request& req) {
  auto target = file_target(state, req);
  if (!target) co_return std::move(target.error());
  auto task = [dir = target->root, path = target->query.path] { return read_image(dir, path); };
  auto picture = co_await routes::on_pool(std::move(task));
  if (!picture) co_return routes::error_response(picture.error());
  http::Response response;
  response.status = 200;
  response.body = std::move(picture->bytes);
  response.set_header("Content-Type", picture->content_type);
  // The browser must keep to the declared type instead of guessing another one from the bytes.
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-store");
  // If the picture is opened as a page of its own, this policy stops it from loading resources or
  // running scripts.
  response.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  co_return response;
}

// Checks all the members of a save request but returns only the path and the version. The content
// can be large, so it stays in the body, where write() picks it up after this check.
server::Result<std::pair<std::string, std::string>> save_members(const server::Body& body) {
  if (auto known = routes::fields(body, {"path", "content", "version"}); !known) return server::fail(known.error());
  auto path = routes::text(body, "path", 4096);
  if (!path) return server::fail(std::move(path.error()));
  auto content = body.value.find("content");
  // The limit counts the bytes of the decoded string, not its characters.
  if (content == body.value.end() || !content->is_string() || content->get_ref<const std::string&>().size() > kTextLimit)
    return server::fail(ApiError::bad("Invalid content (maximum 2 MB)"));
  auto version = body.value.find("version");
  if (version == body.value.end() || !version->is_string()) return server::fail(ApiError::bad("Missing version"));
  return std::pair{std::move(*path), version->get<std::string>()};
}

asio::awaitable<http::Response> write(server::State state, http::Request& req) {
  auto body = server::Body::read(req);
  if (!body) co_return routes::error_response(body.error());
  auto members = save_members(*body);
  if (!members) co_return routes::error_response(members.error());
  const std::string id = req.param("id");
  auto folder = root(state, id);
  if (!folder) co_return routes::error_response(folder.error());

  // Held over the file write and the announcement, so no other holder of this lock can change the
  // workspace between them. The request is checked beforehand, and a bad one never waits for the
  // lock.
  auto guard = co_await state.write_lock->lock();
  // Sharing the text lets the task be copied or moved without copying the content again. The
  // member is known to be a string because save_members has checked it.
  auto content = std::make_shared<const std::string>(body->value["content"].get<std::string>());
  auto task = [dir = *folder, path = members->first, content, version = members->second] {
    return write_content(dir, path, *content, version);
  };
  auto saved = co_await routes::on_pool(std::move(task));
  // Only a successful save is announced, and this happens before the lock is released.
  if (saved) server::git::changed(state, id);
  guard.release();
  co_return routes::answer(saved);
}

}  // namespace
}  // namespace files

namespace server::files {

// Each handler captures its own copy of the state, so it does not depend on the reference passed
// in here. The leading "::" is needed because a plain "files::" inside this namespace would find
// server::files.
http::Router router(const State& state) {
  http::Router table;
  table.add("GET", "/workspaces/{id}/dir", [state](http::Request& req) -> asio::awaitable<http::Response> {
    return ::files::answer_path(state, req, ::files::list_dir);
  });
  table.add("GET", "/workspaces/{id}/file", [state](http::Request& req) -> asio::awaitable<http::Response> {
    return ::files::answer_path(state, req, ::files::read_content);
  });
  table.add("PUT", "/workspaces/{id}/file",
            [state](http::Request& req) -> asio::awaitable<http::Response> { return ::files::write(state, req); });
  table.add("GET", "/workspaces/{id}/file/image",
            [state](http::Request& req) -> asio::awaitable<http::Response> { return ::files::image(state, req); });
  return table;
}

}  // namespace server::files
