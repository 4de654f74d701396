// The branch picker and the remote buttons of a workspace repository: the local branch list,
// checkout (switching to a branch or creating one), push and fast-forward pull.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/git/git.hpp"

namespace server {
class State;
}

namespace server::git {

// The branch entries {current, name, updatedAt?, worktree?} from the output of the branch listing
// (`for-each-ref` with NUL-separated ref name, HEAD marker and committer date) and of
// `worktree list --porcelain -z`. A branch checked out in a worktree other than `root` carries
// that worktree's folder. At most 200 entries, in the listing's order. Never fails.
nlohmann::json parse_branches(std::string_view refs, std::string_view worktrees, const std::filesystem::path& root);

// The local branches of the workspace repository, newest commit first (at most 200).
asio::awaitable<Result<nlohmann::json>> branches(State state, std::string id);

// A checked checkout request.
struct CheckoutRequest {
  std::string branch;
  bool create = false;
};

// Checks a checkout body: only "branch" and "create"; the branch text (400 "Invalid branch"),
// the name rules (400 "Invalid branch name") and the flag (400 "Invalid create flag").
Result<CheckoutRequest> checkout_request(const api::Body& body);

// Switches the workspace repository to the branch (creating it first when asked) under the write
// lock, records the branch on the workspace record and announces "git.changed".
asio::awaitable<Status> checkout(State state, std::string id, CheckoutRequest request);

// Fast-forward pull of the current branch under the write lock; a failed pull of a branch that
// has commits of its own on both sides answers 409. Every git command runs under `limit`.
asio::awaitable<Status> pull(State state, std::string id, std::chrono::nanoseconds limit = git::kTimeLimit);
// Push of the current branch under the write lock; a branch without an upstream gets the
// same-named branch of "origin" as its upstream. Every git command runs under `limit`.
asio::awaitable<Status> push(State state, std::string id, std::chrono::nanoseconds limit = git::kTimeLimit);

}  // namespace server::git
