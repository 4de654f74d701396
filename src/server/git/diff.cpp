#include "server/git/diff.hpp"

#include <sys/stat.h>

#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/paths/paths.hpp"

namespace server::git {

Result<std::string> file_diff(const std::filesystem::path& root, const std::string& path, std::uint8_t staged) {
  auto resolved = paths::resolve(root, path);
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
  // git reads whatever the path names: a named pipe or a device would hold its thread, and the
  // stop, for good. Only a regular file or a link is compared.
  struct stat metadata {};
  if (::lstat(resolved->c_str(), &metadata) == 0 && !S_ISREG(metadata.st_mode) && !S_ISLNK(metadata.st_mode))
    return fail(ApiError::bad("Not a regular file"));
  return git::bounded_diff(
      root, {"diff", "--no-index", "--no-ext-diff", "--no-textconv", "--", "/dev/null", resolved->native()});
}

}  // namespace server::git
