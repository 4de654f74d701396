// Staging, unstaging and discarding workspace paths, and committing what is staged. Each runs
// under the write lock and announces "git.changed" once it succeeded.
#include "platform/trash.hpp"
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/routes.hpp"
#include "server/paths/paths.hpp"
#include "server/state/state.hpp"

namespace server::git {

namespace {

constexpr std::size_t kMaxPaths = 1000;
// This limit and the next count bytes, not characters: a path of 2048 two-byte letters just fits.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxMessageBytes = 65536;

enum class Kind { stage, unstage, discard };

// What a stage, unstage or discard request asks for. `keep_staged` is read for discard only: the
// working tree then goes back to the index, which keeps the staged side of each path.
struct PathRequest {
  std::vector<std::string> paths;
  bool keep_staged = false;
};

// Accepts 1 to 1000 paths, in the order given and with duplicates kept. One bad element refuses
// the whole request, so no partial list ever reaches git.
Result<std::vector<std::string>> read_paths(const api::Body& body) {
  auto member = body.value.find("paths");
  if (member == body.value.end() || !member->is_array() || member->empty() || member->size() > kMaxPaths)
    return fail(ApiError::bad("Invalid paths"));
  std::vector<std::string> paths;
  paths.reserve(member->size());
  for (const auto& element : *member) {
    if (!element.is_string()) return fail(ApiError::bad("Invalid path"));
    const auto& path = element.get_ref<const std::string&>();
    if (path.empty() || path.size() > kMaxPathBytes) return fail(ApiError::bad("Invalid path"));
    paths.push_back(path);
  }
  return paths;
}

Result<PathRequest> read_request(const api::Body& body, Kind kind) {
  const bool discarding = kind == Kind::discard;
  // "keepStaged" is a known field for discard only; the other two kinds pass just "paths" to the
  // field check.
  auto known = discarding ? api::fields(body, {"paths", "keepStaged"}) : api::fields(body, {"paths"});
  if (!known) return fail(std::move(known.error()));
  auto paths = read_paths(body);
  if (!paths) return fail(std::move(paths.error()));
  PathRequest request{std::move(*paths)};
  // A missing flag leaves `keep_staged` false, which discards the staged side too. A flag that is
  // present must be a boolean, so null is refused rather than read as false.
  if (auto it = body.value.find("keepStaged"); discarding && it != body.value.end()) {
    if (!it->is_boolean()) return fail(ApiError::bad("Invalid keepStaged"));
    request.keep_staged = it->get<bool>();
  }
  return request;
}

// Callers end `args` with "--", so that git reads a path such as "-A" as a file name and not as an
// option.
std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// The NUL-separated names of `git ls-files -z`, empty items left out.
std::vector<std::string> names(std::string_view listing) {
  std::vector<std::string> out;
  for (auto name : text::split(listing, '\0'))
    if (!name.empty()) out.emplace_back(name);
  return out;
}

// Sets tracked files back to their last committed content (to the index's content when
// `keep_staged`, which leaves the index alone) and moves untracked, not ignored files to the
// Trash, for each path in turn.
Status discard(const std::filesystem::path& root, const std::vector<std::string>& paths, bool keep_staged) {
  // Paths are handled one after the other without a rollback: when the third fails, the first two
  // stay discarded.
  for (const auto& path : paths) {
    // An empty listing means git tracks nothing at this path, and the restore is skipped because
    // it would fail on a path it does not know. A folder can need both halves: for "src" with a
    // tracked "src/a" and an untracked "src/b", "a" is restored and "b" goes to the Trash.
    auto tracked = git::run(root, {"ls-files", "-z", "--", path});
    if (!tracked) return fail(std::move(tracked.error()));
    if (!tracked->empty()) {
      auto restored = keep_staged
                          ? git::run(root, {"restore", "--worktree", "--", path})
                          : git::run(root, {"restore", "--source=HEAD", "--staged", "--worktree", "--", path});
      if (!restored) return fail(std::move(restored.error()));
    }
    auto untracked = git::run(root, {"ls-files", "--others", "--exclude-standard", "-z", "--", path});
    if (!untracked) return fail(std::move(untracked.error()));
    for (const auto& file : names(*untracked)) {
      // The request's own check covered only the path it named. When that is a folder, the files
      // git lists below it are new names, so each is confined before it is moved.
      if (auto confined = paths::resolve(root, file); !confined) return fail(std::move(confined.error()));
      auto moved = platform::move_to_trash(root / file);
      if (!moved) return fail(ApiError::bad("Could not move to Trash: " + moved.error()));
    }
  }
  return {};
}

// Every path is confined before git runs, so one refused path leaves the repository as it was. Git
// then gets the paths as the request wrote them, and `git::run` makes it take them literally:
// "*.txt" means a file of that name, not a pattern.
Status mutate_paths(const std::filesystem::path& root, const PathRequest& request, Kind kind) {
  const auto& paths = request.paths;
  for (const auto& path : paths)
    if (auto confined = paths::resolve(root, path); !confined) return fail(std::move(confined.error()));

  switch (kind) {
    case Kind::stage: {
      auto done = git::run(root, with_paths({"add", "--"}, paths));
      if (!done) return fail(std::move(done.error()));
      return {};
    }
    case Kind::unstage: {
      // `output` is used instead of `run` because a failing status is an answer here: HEAD names
      // no commit yet. Before the first commit `restore --staged` has nothing to restore from, so
      // the paths are taken out of the index with `rm --cached`, which leaves the files on disk.
      // `--ignore-unmatch` keeps a path that was not staged from failing the request.
      auto head = git::output(root, {"rev-parse", "--verify", "HEAD"});
      if (!head) return fail(std::move(head.error()));
      auto done = head->status.success() ? git::run(root, with_paths({"restore", "--staged", "--"}, paths))
                                         : git::run(root, with_paths({"rm", "--cached", "--ignore-unmatch", "--"}, paths));
      if (!done) return fail(std::move(done.error()));
      return {};
    }
    case Kind::discard:
      return discard(root, paths, request.keep_staged);
  }
  return {};
}

Status commit_staged(const std::filesystem::path& root, const std::string& message) {
  // With `--quiet`, status 0 means the index equals the last commit. Any other status goes on to
  // the commit, so if this command failed for another reason, the commit's own error text becomes
  // the answer.
  auto quiet = git::output(root, {"diff", "--cached", "--quiet"});
  if (!quiet) return fail(std::move(quiet.error()));
  if (quiet->status.success()) return fail(ApiError::bad("Nothing staged to commit."));
  // The message is the value of `-m`, so one that begins with "-" is still taken as text.
  auto done = git::run(root, {"commit", "-m", message});
  if (!done) return fail(std::move(done.error()));
  return {};
}

// Takes the write lock, runs `work` on the blocking pool and, when it succeeded, announces the
// change before the lock is released.
template <class Work>
asio::awaitable<Status> locked(State state, std::string id, Work work) {
  // Waiting here suspends the coroutine and not its thread. The guard is held across the pool
  // work, so two changes made through this function never run git at the same time.
  auto guard = co_await state.write_lock->lock();
  auto done = co_await api::on_pool(runtime::Slow::git, std::move(work));
  // `changed` takes the state's own lock while the write lock is held. Code that takes both must
  // keep this order, or the two could wait for each other.
  if (done) changed(state, id);
  guard.release();
  co_return done;
}

// Validates the paths, then stages, unstages or discards them under the write lock.
asio::awaitable<Status> mutate(State state, std::string id, api::Body body, Kind kind) {
  // The body and the workspace are checked before the lock is asked for, so a bad request is
  // answered without waiting behind a running git command.
  auto request = read_request(body, kind);
  if (!request) co_return fail(std::move(request.error()));
  auto root = api::workspace_root(state, id);
  if (!root) co_return fail(std::move(root.error()));
  // The closure owns its folder and request, since it runs on a pool thread and only once the lock
  // is free.
  auto work = [dir = *root, asked = std::move(*request), kind] { return mutate_paths(dir, asked, kind); };
  auto done = co_await locked(state, std::move(id), std::move(work));
  co_return done;
}

asio::awaitable<Status> commit(State state, std::string id, api::Body body) {
  // The field check comes first, so a body it refuses is answered before the message is looked at.
  // As in `mutate`, nothing here needs the lock until `locked` is called.
  if (auto ok = api::fields(body, {"message"}); !ok) co_return fail(std::move(ok.error()));
  auto message = api::text(body, "message", kMaxMessageBytes);
  if (!message) co_return fail(std::move(message.error()));
  auto root = api::workspace_root(state, id);
  if (!root) co_return fail(std::move(root.error()));
  auto work = [dir = *root, text = std::move(*message)] { return commit_staged(dir, text); };
  auto done = co_await locked(state, std::move(id), std::move(work));
  co_return done;
}

}  // namespace

void add_stage_routes(http::Router& table, const State& state) {
  auto answer = [](const Status& done) {
    return api::no_content(done);
  };
  const std::pair<const char*, Kind> kinds[] = {
      {"/workspaces/{id}/git/stage", Kind::stage},
      {"/workspaces/{id}/git/unstage", Kind::unstage},
      {"/workspaces/{id}/git/discard", Kind::discard},
  };
  for (auto [path, kind] : kinds) {
    // `kind` and `answer` are captured by value because the loop and this function are over when a
    // request arrives. The handler is a coroutine that reads its captures from the closure, so the
    // closure must outlive each request it serves.
    table.add("POST", path, [state, kind, answer](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = api::Body::read(req);
      if (!body) co_return api::error_response(body.error());
      std::string id = req.param("id");
      auto pending = mutate(state, std::move(id), std::move(*body), kind);
      auto done = co_await std::move(pending);
      co_return answer(done);
    });
  }
  table.add("POST", "/workspaces/{id}/git/commit", [state, answer](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    std::string id = req.param("id");
    auto pending = commit(state, std::move(id), std::move(*body));
    auto done = co_await std::move(pending);
    co_return answer(done);
  });
}

}  // namespace server::git
