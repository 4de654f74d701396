// Git worktrees of panes: an extra checkout of the workspace's repository on a branch of its own,
// in a folder below "$HOME/.corvelane/worktrees/<workspace id>", with the workspace's git-ignored
// environment files copied in once. Every git command runs in the workspace folder. Blocking; the
// callers hold the write lock, so no two creations choose a folder at the same time.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "server/core/error.hpp"

namespace server::code {

// The folder name of a branch: every Unicode scalar outside "_", "0"-"9", "A"-"Z" and "a"-"z"
// becomes one "-" ("feature/login" gives "feature-login").
std::string worktree_name(std::string_view branch);

// Checks that `folder` is inside a git repository (400 "Worktree requires a git workspace") and
// that `branch` is a usable branch name (400 "Invalid worktree branch"): not beginning with "-",
// free of line feed and NUL, and accepted by git's check-ref-format.
Status validate_branch(const std::filesystem::path& folder, const std::string& branch);

// Adds a worktree of the repository at `folder` on `branch` (created at HEAD when it does not
// exist) in the first free folder of the branch's name under the workspace's base folder (taking
// the suffix "-1", "-2", ... while anything exists there), copies the environment files into it and
// returns its path. A failed copy removes the worktree again (a branch just made stays). The base
// folder stays in every case.
Result<std::string> create_worktree(const std::filesystem::path& folder, const std::string& workspace_id,
                                    const std::string& branch);

// Copies the entries of the top level of `folder` named ".env" or beginning with ".env." that are
// regular files (links are not followed) and that git ignores, into `worktree`, keeping their
// permission bits.
Status copy_env_files(const std::filesystem::path& folder, const std::filesystem::path& worktree);

}  // namespace server::code
