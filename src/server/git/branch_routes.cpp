// The branch list, checkout, push and pull of a workspace repository, and their routes.
#include "server/git/branch_routes.hpp"

#include <map>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/text.hpp"
#include "server/git/routes.hpp"
#include "server/http/router.hpp"
#include "server/state/state.hpp"

namespace server::git {

namespace {

namespace fs = std::filesystem;

// The caps are byte limits on the output of a git command, handed to the runner with each call: 1
// MiB for listings, 64 KiB for push and pull, and less for commands that print a line or so.
constexpr std::size_t kListingCap = 1'048'576;
constexpr std::size_t kSmallCap = 4'096;
constexpr std::size_t kRemoteCap = 65'536;
constexpr std::size_t kCountCap = 100;
// Equals the "--count=200" that branches() passes to git; change the two together.
constexpr std::size_t kMaxBranches = 200;
constexpr std::size_t kBranchBytes = 1'024;
constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kDiverged = "Your branch and the remote have diverged. Pull or rebase in a terminal.";

// The folder of the workspace. A record without a folder has nothing to run git in: it answers
// like a missing folder instead of letting git run in the server's own working folder.
Result<fs::path> workspace_folder(const State& state, const std::string& id) {
  auto root = api::workspace_root(state, id);
  if (!root) return fail(std::move(root.error()));
  if (root->empty()) return fail(ApiError::file_not_found());
  return root;
}

// A bounded git command in `dir`, judged: its standard output, or the runner's or git's error.
asio::awaitable<Result<std::string>> git_text(State state, fs::path dir, std::vector<std::string> args,
                                              std::size_t cap, std::chrono::nanoseconds limit) {
  auto out = co_await git::git_output(state.shutdown, std::move(dir), std::move(args), cap, limit);
  if (!out) co_return fail(std::move(out.error()));
  co_return git::checked(std::move(*out));
}


// Whether the divergence count says that both sides have commits of their own.
bool diverged(std::string_view count) {
  // The count is two numbers, the commits only in HEAD and those only in the upstream. "2 3" has
  // diverged; "0 3" is merely behind. Words that are not numbers are dropped, and anything other
  // than two numbers gives false.
  std::vector<std::uint64_t> numbers;
  for (auto piece : text::words(count))
    if (auto n = text::parse_unsigned(piece)) numbers.push_back(*n);
  return numbers.size() == 2 && numbers[0] > 0 && numbers[1] > 0;
}

// A branch name passes when it does not begin with "-" (it would read as an option), holds no
// "@{" (reflog syntax) and no control character (C0, DEL or C1). The text is valid UTF-8.
bool valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > kBranchBytes) return false;
  if (name.starts_with('-') || name.find("@{") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast matters where char is signed: a byte above 0x7F would be negative there, and the
    // test against 0x20 would refuse every non-ASCII name.
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < name.size()) {
      // C2 85 is a control character and is refused, while C2 A0 and letters such as "é" (C3 A9)
      // pass.
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

// Joins two git listings: the worktree listing is first turned into a map from branch to folder,
// then each ref line looks up its branch there. The entries keep the order of `refs`.
Json parse_branches(std::string_view refs, std::string_view worktrees, const fs::path& root) {
  // Which worktree has which branch checked out.
  std::map<std::string, std::string, std::less<>> worktree_of;
  // Carries the folder from a "worktree" line to the "branch" line that follows it in the same
  // record. A worktree with a detached HEAD has no "branch" line and adds nothing to the map.
  std::string folder;
  for (auto piece : text::split(worktrees, '\0')) {
    // 9 is the length of "worktree " and 18 that of "branch refs/heads/". Shorter pieces, such as
    // the empty ones between records, carry nothing needed here.
    if (piece.size() < 9) continue;
    if (piece.starts_with("worktree ")) {
      folder = std::string(piece.substr(9));
    } else if (piece.size() >= 18 && piece.starts_with("branch refs/heads/")) {
      worktree_of[std::string(piece.substr(18))] = folder;
    }
  }

  // Folders are compared by components rather than as plain text.
  const auto root_parts = text::components(root.native());
  Json entries = Json::array();
  auto all = text::lines(refs);
  if (all.size() > kMaxBranches) all.resize(kMaxBranches);
  for (auto line : all) {
    auto fields = text::split(line, '\0');
    // A line needs the ref name, the HEAD marker and the date. "refs/heads/fix/a" gives the name
    // "fix/a"; a line with fewer fields or another prefix is dropped.
    if (fields.size() < 3 || fields[0].size() < kHeads.size() || !fields[0].starts_with(kHeads)) continue;
    std::string name(fields[0].substr(kHeads.size()));
    // Git prints "*" for the branch checked out in the folder it runs in, and a space for the
    // others.
    Json entry{{"name", name}, {"current", fields[1] == "*"}};
    if (!fields[2].empty()) entry["updatedAt"] = std::string(fields[2]);
    if (auto it = worktree_of.find(name); it != worktree_of.end() && !it->second.empty()) {
      // Set only when the branch is checked out in a folder other than this workspace.
      if (text::components(it->second) != root_parts) entry["worktree"] = it->second;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Takes no write lock, unlike checkout, pull and push, so the list can be read while one of them
// is running.
asio::awaitable<Result<Json>> branches(State state, std::string id) {
  auto root = workspace_folder(state, id);
  if (!root) co_return fail(std::move(root.error()));

  // The newest commits come first, so the count limit drops the branches that have been quiet
  // longest. "%00" separates the fields with NUL, which a ref name cannot contain.
  std::vector<std::string> list_args{"for-each-ref", "--sort=-committerdate", "--count=200",
                                     "--format=%(refname)%00%(HEAD)%00%(committerdate:iso-strict)", "refs/heads/"};
  auto refs = co_await git_text(state, *root, std::move(list_args), kListingCap, git::kTimeLimit);
  if (!refs) co_return fail(std::move(refs.error()));

  // With "-z" the lines end in NUL instead of a newline, as parse_branches expects, so a folder
  // name containing a newline stays whole.
  std::vector<std::string> worktree_args{"worktree", "list", "--porcelain", "-z"};
  auto worktrees = co_await git_text(state, *root, std::move(worktree_args), kListingCap, git::kTimeLimit);
  if (!worktrees) co_return fail(std::move(worktrees.error()));

  co_return parse_branches(*refs, *worktrees, *root);
}

Result<CheckoutRequest> checkout_request(const api::Body& body) {
  if (auto known = api::fields(body, {"branch", "create"}); !known) return fail(std::move(known.error()));
  auto branch = api::text(body, "branch", kBranchBytes);
  if (!branch) return fail(std::move(branch.error()));
  if (!valid_branch_name(*branch)) return fail(ApiError::bad("Invalid branch name"));
  CheckoutRequest request{std::move(*branch), false};
  // A missing flag means false, but an explicit null is refused because it is not a boolean.
  if (auto it = body.value.find("create"); it != body.value.end()) {
    if (!it->is_boolean()) return fail(ApiError::bad("Invalid create flag"));
    request.create = it->get<bool>();
  }
  return request;
}

asio::awaitable<Status> checkout(State state, std::string id, CheckoutRequest request) {
  auto root = workspace_folder(state, id);
  if (!root) co_return fail(std::move(root.error()));

  // Held until the coroutine ends, so the switch, the record update and the announcement form one
  // step for other holders of this lock.
  auto guard = co_await state.write_lock->lock();

  // Git applies its own naming rules here, refusing for example "a..b", before anything is
  // changed. Only success matters; the printed name is not used.
  std::vector<std::string> check_args{"check-ref-format", "--branch", request.branch};
  auto checked_name = co_await git_text(state, *root, std::move(check_args), kSmallCap, git::kTimeLimit);
  if (!checked_name) co_return fail(std::move(checked_name.error()));

  std::vector<std::string> switch_args{"switch"};
  if (request.create) switch_args.emplace_back("-c");
  // The name goes in without a "--" before it, so this relies on valid_branch_name having refused
  // a leading "-".
  switch_args.push_back(request.branch);
  auto switched = co_await git_text(state, *root, std::move(switch_args), kSmallCap, git::kTimeLimit);
  if (!switched) co_return fail(std::move(switched.error()));

  // The record is read and written back under one hold of the state lock, so no other change to it
  // can fall in between. The lambda ends that hold before the announcement, and nothing is awaited
  // inside it.
  auto recorded = [&]() -> Status {
    auto inner = state.lock();
    auto record = inner->db.get(Table::workspaces, id);
    if (!record) return fail(std::move(record.error()));
    (*record)["branch"] = request.branch;
    return inner->updated(Table::workspaces, *record);
  }();
  if (!recorded) co_return fail(std::move(recorded.error()));

  changed(state, id);
  co_return Status{};
}

namespace {

// Runs the main command of a push or pull and announces "git.changed" once it ran to an exit
// status, failed or not.
asio::awaitable<Result<process::Output>> remote_command(const State& state, const std::string& id,
                                                        const fs::path& root, std::vector<std::string> args,
                                                        std::chrono::nanoseconds limit) {
  // An error here means that the command gave no exit status. A command that ran and failed comes
  // back as a value for the caller to judge, and is announced too, since a failed pull may already
  // have fetched new refs.
  auto main = co_await git::git_output(state.shutdown, root, std::move(args), kRemoteCap, limit);
  if (!main) co_return fail(std::move(main.error()));
  changed(state, id);
  co_return std::move(*main);
}

// Keeps only success or git's error and drops the command's output.
Status judged(process::Output output) {
  auto judged = git::checked(std::move(output));
  if (!judged) return fail(std::move(judged.error()));
  return {};
}

}  // namespace

// Only a fast-forward is accepted, so a pull never creates a merge commit. When it fails, a second
// command finds out whether the branches have diverged, which gets its own 409 answer; any other
// failure is reported with git's error. The limit applies to each command separately, not to their
// sum.
asio::awaitable<Status> pull(State state, std::string id, std::chrono::nanoseconds limit) {
  auto root = workspace_folder(state, id);
  if (!root) co_return fail(std::move(root.error()));
  auto guard = co_await state.write_lock->lock();

  std::vector<std::string> pull_args{"pull", "--ff-only"};
  auto main = co_await remote_command(state, id, *root, std::move(pull_args), limit);
  if (!main) co_return fail(std::move(main.error()));
  if (!main->status.success()) {
    // The three dots select the commits that only one side has. The left number belongs to HEAD
    // and the right one to the upstream, the order diverged() reads.
    std::vector<std::string> count_args{"rev-list", "--left-right", "--count", "HEAD...@{upstream}"};
    auto count = co_await git::git_output(state.shutdown, *root, std::move(count_args), kCountCap, limit);
    if (!count) co_return fail(std::move(count.error()));
    // Without an upstream this count fails as well, and the error of the pull itself is reported
    // below.
    if (count->status.success() && diverged(text::lossy_utf8(count->out))) {
      co_return fail(ApiError{std::string(kDiverged), 409});
    }
  }
  co_return judged(std::move(*main));
}

asio::awaitable<Status> push(State state, std::string id, std::chrono::nanoseconds limit) {
  auto root = workspace_folder(state, id);
  if (!root) co_return fail(std::move(root.error()));
  auto guard = co_await state.write_lock->lock();

  // Fails on a detached HEAD, so a push without a current branch ends here with git's error.
  std::vector<std::string> branch_args{"symbolic-ref", "--short", "HEAD"};
  auto head = co_await git_text(state, *root, std::move(branch_args), kSmallCap, limit);
  if (!head) co_return fail(std::move(head.error()));
  std::string branch(text::trim(*head));

  // A branch without an upstream gives blank output and still succeeds, which keeps that case
  // apart from a real git failure.
  std::vector<std::string> upstream_args{"for-each-ref", "--format=%(upstream)", std::string(kHeads) + branch};
  auto upstream = co_await git_text(state, *root, std::move(upstream_args), kSmallCap, limit);
  if (!upstream) co_return fail(std::move(upstream.error()));

  std::vector<std::string> push_args{"push"};
  // The first push of a branch publishes it to "origin" under the same name, and "-u" records that
  // as its upstream. Later pushes then find an upstream and run as a plain "push".
  if (text::trim(*upstream).empty()) push_args = {"push", "-u", "origin", branch};
  auto main = co_await remote_command(state, id, *root, std::move(push_args), limit);
  if (!main) co_return fail(std::move(main.error()));
  co_return judged(std::move(*main));
}

// Push and pull pass no time limit and use the declared default. Checkout is the only one of these
// routes that reads a body, and it validates that body before the workspace is looked up or its
// lock is taken.
void add_branch_routes(http::Router& table, const State& state) {
  table.add("POST", "/workspaces/{id}/git/push", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto result = co_await push(state, req.param("id"));
    co_return api::no_content(result);
  });
  table.add("POST", "/workspaces/{id}/git/pull", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto result = co_await pull(state, req.param("id"));
    co_return api::no_content(result);
  });
  table.add("GET", "/workspaces/{id}/git/branches", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto result = co_await branches(state, req.param("id"));
    co_return api::answer(result);
  });
  table.add("POST", "/workspaces/{id}/git/checkout", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto request = checkout_request(*body);
    if (!request) co_return api::error_response(request.error());
    auto result = co_await checkout(state, req.param("id"), std::move(*request));
    co_return api::no_content(result);
  }));
}

}  // namespace server::git
