/*
 * Gives a pane a git worktree of its own under the home directory and turns branch names into
 * folder names. validate_branch checks the repository and the name; create_worktree picks a free
 * folder, lets git fill it and then calls copy_env_files, undoing the worktree if that copy fails.
 * The functions call git and the file system directly and so block.
 */
#include "server/code/worktree.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/paths/paths.hpp"

namespace server::code {

namespace fs = std::filesystem;

namespace {

bool folder_char(char32_t c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether anything exists at `path`, links followed.
bool taken(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Yields one character per decoded scalar, not per byte, and one "-" per invalid stretch:
// "fix/ünï" becomes "fix--n-". Different branches can share a name, which create_worktree settles
// with a number.
std::string worktree_name(std::string_view branch) {
  std::string name;
  for (std::size_t i = 0; i < branch.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_at(branch, i, cp);
    if (n == 0) {
      bool cut = false;
      n = text::invalid_at(branch, i, cut);
      cp = 0xFFFD;
    }
    name += folder_char(cp) ? static_cast<char>(cp) : '-';
    i += n;
  }
  return name;
}

Status validate_branch(const fs::path& folder, const std::string& branch) {
  if (!git::run(folder, {"rev-parse", "--show-toplevel"})) return fail(ApiError::bad("Worktree requires a git workspace"));
  auto invalid = [] { return fail(ApiError::bad("Invalid worktree branch")); };
  // A leading "-" would be read by git as an option, and a NUL would cut the argument short.
  if (branch.starts_with('-') || branch.find('\n') != std::string::npos || branch.find('\0') != std::string::npos)
    return invalid();
  // A call that fails passes its own error on, while a finished one with a non-zero status means
  // git refused the name.
  auto checked = git::output(folder, {"check-ref-format", "--branch", branch});
  if (!checked) return fail(checked.error());
  if (!checked->status.success()) return invalid();
  return {};
}

Status copy_env_files(const fs::path& folder, const fs::path& worktree) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ApiError::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ApiError::from(ec));
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name != ".env" && !name.starts_with(".env.")) continue;
    // symlink_status does not follow links, so a linked env file is skipped, as is a folder of
    // that name.
    auto type = it->symlink_status(ec);
    if (ec) return fail(ApiError::from(ec));
    if (!fs::is_regular_file(type)) continue;
    // Exit status 0 means the file is ignored. Tracked files arrive with the checkout, so just the
    // ignored ones need copying.
    auto ignored = git::output(folder, {"check-ignore", "-q", "--", name});
    if (!ignored) return fail(ignored.error());
    if (!ignored->status.success()) continue;
    auto target = paths::resolve(worktree, name);
    if (!target) return fail(target.error());
    // The copy takes the source's permission bits: a private file stays private.
    fs::copy_file(it->path(), *target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ApiError::from(ec));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error is caught here.
  if (ec) return fail(ApiError::from(ec));
  return {};
}

Result<std::string> create_worktree(const fs::path& folder, const std::string& workspace_id, const std::string& branch) {
  auto home = platform::home();
  if (!home) return fail(ApiError::bad("Home directory unavailable"));
  fs::path base = *home / ".corvelane" / "worktrees" / workspace_id;
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(ApiError::from(ec));
  std::string name = worktree_name(branch);
  fs::path path = base / name;
  // With "fix-a" and "fix-a-1" present, the loop settles on "fix-a-2".
  for (unsigned n = 1; taken(path); ++n) path = base / (name + "-" + std::to_string(n));
  if (!text::valid_utf8(path.native())) return fail(ApiError::bad("Invalid worktree path"));
  std::string where = path.native();

  // An existing local branch is checked out as it is; otherwise a new one is started from HEAD.
  auto exists = git::output(folder, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  if (!exists) return fail(exists.error());
  auto added = exists->status.success() ? git::run(folder, {"worktree", "add", "--", where, branch})
                                        : git::run(folder, {"worktree", "add", "-b", branch, "--", where, "HEAD"});
  if (!added) return fail(added.error());
  // Without its env files the worktree is not handed out; it is removed, and the copy's error is
  // answered whatever the removal does.
  if (auto copied = copy_env_files(folder, path); !copied) {
    (void)git::run(folder, {"worktree", "remove", "--force", "--", where});
    return fail(copied.error());
  }
  return where;
}

}  // namespace server::code
