// The diff of one workspace file, staged or not, tracked or new, bounded to 1 MiB.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/io_context.hpp>

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/fd.hpp"
#include "server/core/process.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/routes.hpp"
#include "server/git/status.hpp"
#include "server/paths/paths.hpp"
#include "server/state/state.hpp"

namespace server::git {

namespace {

// Variables that would point git at another repository than the folder it runs in.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",       "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE", "GIT_PREFIX",
};

// Reads up to `limit` bytes from a pipe, to its end or until the limit is reached. On failure,
// the errno value.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string kept;
  std::array<char, 8192> scratch{};
  while (kept.size() < limit) {
    std::size_t want = std::min(scratch.size(), limit - kept.size());
    ssize_t got = ::read(fd, scratch.data(), want);
    if (got > 0) {
      kept.append(scratch.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno);
    } else {
      return std::unexpected(errno);
    }
  }
  return kept;
}

// Cuts valid UTF-8 text at the last character boundary at or before byte `at`.
std::string_view cut_at_boundary(std::string_view s, std::size_t at) {
  if (s.size() <= at) return s;
  std::size_t end = at;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

server::Result<std::string> bounded_diff(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // Without a folder git would run in the server's own working folder.
  if (dir.empty()) return server::fail(server::ApiError::file_not_found());
  process::Command command("git");
  command.args.reserve(args.size() + 1);
  command.args.emplace_back("--literal-pathspecs");
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = dir;
  for (auto name : kRepositoryVariables) command.remove_env(std::string(name));
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  command.set_env("GIT_OPTIONAL_LOCKS", "0");
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Null;

  // A private context only observes the child's end; everything else here blocks.
  asio::io_context context;
  auto child = process::spawn(command, context.get_executor());
  if (!child) return server::fail(std::move(child.error()));

  std::expected<std::string, int> read = std::unexpected(0);
  {
    auto pipe = child->take_stdout();
    server::UniqueFd fd(pipe->release());
    read = read_up_to(fd.get(), kDiffLimit + 1);
  }
  bool over = read && read->size() > kDiffLimit;
  if (over || !read) child->kill();

  std::optional<std::expected<process::ExitStatus, std::error_code>> waited;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        waited = co_await child->wait();
        co_return;
      },
      asio::detached);
  context.run();
  if (!waited) return server::fail(server::ApiError::internal("the diff process was not waited for"));
  if (!*waited) return server::fail(server::ApiError::from(waited->error()));
  if (!read) return server::fail(server::ApiError::from_errno(read.error()));

  if (!over) {
    auto code = (*waited)->exit_code();
    if (!code || (*code != 0 && *code != 1)) return server::fail(server::ApiError::bad("Cannot produce diff"));
  }
  std::string decoded = text::lossy_utf8(*read);
  if (over || decoded.size() > kDiffLimit) {
    std::string cut(cut_at_boundary(decoded, kDiffCut));
    cut += kDiffMarker;
    return cut;
  }
  return decoded;
}

}  // namespace server::git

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
