// Workspace files: confinement of client paths to a workspace folder, and reading opens that
// cannot be led outside it. Every path a client names inside a workspace passes `resolve` first.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/core/error.hpp"
#include "server/core/fd.hpp"

namespace server::paths {

// Confines the workspace-relative `path` (empty: the folder itself) to the workspace folder
// `root` and keeps it out of the repository's .git folder. Returns the absolute path: its existing
// part canonical (links resolved), followed by the not-yet-existing rest as written. Refusals
// answer 400 ("Path must stay inside the workspace and outside .git", "Path escapes the
// workspace", "Invalid symlink", "Invalid path"); file-system failures are converted (a missing
// root answers 404 "File not found").
server::Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path);

// Resolves `path` and opens it for reading through a handle of the workspace folder, so that
// neither ".." nor a link can lead the open outside the folder. Only a regular file is returned;
// anything else answers 400 "Not a regular file"; a missing file 404 "File not found".
server::Result<server::UniqueFd> open_file(const std::filesystem::path& root, std::string_view path);


// A handle of a workspace folder and a resolved path below it.
struct Beneath {
  server::UniqueFd root;  // the workspace folder, opened as a directory
  std::string relative;   // the path's components below the canonical folder joined by "/"; empty for the folder
};
// Opens the workspace folder `root` and places the resolved path `target` below it; a target that
// does not lie inside the canonical folder answers 400 with `outside`.
server::Result<Beneath> beneath(const std::filesystem::path& root, const std::filesystem::path& target,
                                std::string_view outside);
// Opens `relative` under the folder handle `dir` without leaving it: ".." or a link that would
// lead outside fails (EXDEV). Retries when interrupted, and when a rename elsewhere raced a lookup
// through ".." (EAGAIN, up to a bound); a negative result with errno set on failure.
int open_beneath(int dir, const std::string& relative, std::uint64_t flags);

// The answer to a confined open, link or rename that failed with `err`. EXDEV is a lookup that
// would have left the folder, a link swapped in after the path was resolved: 400 "Path escapes
// the workspace", as `resolve` answers for a link it sees. Anything else as `ApiError::from_errno`.
server::ApiError confined_error(int err);

}  // namespace server::paths
