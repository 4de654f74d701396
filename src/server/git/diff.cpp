// The diff of one workspace file, staged or not, tracked or new, bounded to 1 MiB.
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/routes.hpp"
#include "server/git/status.hpp"
#include "server/paths/paths.hpp"
#include "server/state/state.hpp"

namespace server::git {

namespace {

Result<std::string> diff_text(const std::filesystem::path& root, const std::string& path, std::uint8_t staged) {
  auto resolved = files::resolve(root, path);
  if (!resolved) return fail(std::move(resolved.error()));
  if (path.empty()) return fail(ApiError::bad("Missing path"));

  auto listed = git::output(root, {"ls-files", "--error-unmatch", "--", path});
  if (!listed) return fail(std::move(listed.error()));
  bool tracked = listed->status.success();

  if (tracked || staged != 0) {
    if (staged == 1) return git::bounded_diff(root, {"diff", "--no-ext-diff", "--no-textconv", "--cached", "--", path});
    return git::bounded_diff(root, {"diff", "--no-ext-diff", "--no-textconv", "--", path});
  }
  if (!text::valid_utf8(resolved->native())) return fail(ApiError::bad("Invalid path"));
  return git::bounded_diff(
      root, {"diff", "--no-index", "--no-ext-diff", "--no-textconv", "--", "/dev/null", resolved->native()});
}

}  // namespace

void add_diff_route(http::Router& table, const State& state) {
  table.add("GET", "/workspaces/{id}/git/diff", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto target = routes::file_target(state, req);
    if (!target) co_return std::move(target.error());
    auto work = [dir = target->root, q = target->query] { return diff_text(dir, q.path, q.staged); };
    auto diff = co_await routes::on_pool(std::move(work));
    if (!diff) co_return routes::error_response(diff.error());
    co_return http::Response::json(Json{{"diff", *diff}});
  });
}

}  // namespace server::git
