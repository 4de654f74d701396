/*
 * Finds which known applications are installed, opens folders with them, and checks a requested
 * path against a workspace's folders. Both `launch` and `reveal` build an `Opening` and pass it to
 * the `runner` chosen at construction, so test mode differs only in that function. `launch` goes
 * through `list_at` first, which shares one mutex-guarded cache among callers. `validate_path`
 * keeps no state and is not called by the other two, which themselves only require a leading
 * slash.
 */
#include "server/external/open.hpp"

#include "platform/desktop.hpp"

namespace server::external {

namespace fs = std::filesystem;

namespace {

// Every application that can open a folder, in the order the list shows them.
const std::vector<OpenTarget>& target_table() {
  static const std::vector<OpenTarget> table = {
      {"finder", "Finder"},   {"terminal", "Terminal"}, {"cursor", "Cursor"}, {"vscode", "Visual Studio Code"},
      {"zed", "Zed"},         {"windsurf", "Windsurf"}, {"xcode", "Xcode"},
  };
  return table;
}

constexpr auto kCacheAge = std::chrono::seconds(60);

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

Status run(const OpenApps::Runner& runner, const Opening& opening) {
  auto done = runner(opening);
  if (!done) return fail(ApiError::failure(done.error().message()));
  return {};
}

}  // namespace

void to_json(nlohmann::json& out, const OpenTarget& target) {
  out = nlohmann::json{{"id", target.id}, {"name", target.name}};
}

OpenApps::OpenApps(bool test) : test_mode(test) {
  if (test) {
    runner = [](const Opening&) -> std::expected<void, std::error_code> { return {}; };
  } else {
    runner = [](const Opening& o) -> std::expected<void, std::error_code> {
      if (o.app.empty()) return platform::desktop::reveal(o.path);
      return platform::desktop::open_folder(o.app, o.path);
    };
  }
}

std::shared_ptr<OpenApps> OpenApps::create(bool test_mode) { return std::make_shared<OpenApps>(test_mode); }

std::vector<OpenTarget> OpenApps::list_at(Clock::time_point now) {
  // Held during the installation checks too, so callers that arrive during a rebuild wait and then
  // use its result.
  std::lock_guard lock(mutex_);
  if (cache_) {
    // An instant earlier than the cached one counts as age zero. The age is cut to whole seconds:
    // 59.9 s gives 59 and still uses the cache, 60.0 s rebuilds it.
    auto age = now > cache_->first ? now - cache_->first : Clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(age) < kCacheAge) return cache_->second;
  }
  std::vector<OpenTarget> list;
  for (const auto& target : target_table()) {
    if (platform::desktop::installed(target.id)) list.push_back(target);
  }
  cache_.emplace(now, list);
  return list;
}

Status OpenApps::launch(std::string_view target, const std::string& path) {
  auto list = list_at(Clock::now());
  auto it = std::find_if(list.begin(), list.end(), [&](const OpenTarget& t) { return t.id == target; });
  if (it == list.end()) return fail(ApiError::bad("Unknown or unavailable target"));
  if (!absolute(path)) return fail(ApiError::bad("Invalid path"));
  return run(runner, Opening{it->id, path});
}

Status OpenApps::reveal(const std::string& path) {
  if (!absolute(path)) return fail(ApiError::bad("Invalid path"));
  return run(runner, Opening{"", path});
}

Result<std::string> validate_path(const std::string& path, const std::string& root,
                                  const std::vector<std::string>& worktrees) {
  fs::path p(path);
  if (!absolute(path)) return fail(ApiError::bad("Invalid path"));
  // Compares whole components before links are resolved: "/w/../w" is refused even if it leads to
  // the root, while "/w/..a" passes.
  for (const auto& part : p) {
    if (part == "..") return fail(ApiError::bad("Invalid path"));
  }
  std::error_code ec;
  // Resolves symbolic links and fails for a path that does not exist.
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return fail(ApiError::bad("Invalid path"));
  if (!fs::is_directory(canonical, ec)) return fail(ApiError::bad("Path is not a workspace or pane worktree"));
  // Equality, not containment: with root "/w", "/w/src" does not match. A candidate that cannot be
  // resolved, such as a deleted worktree, is passed over and the search goes on.
  auto matches = [&](const std::string& candidate) {
    if (candidate.empty()) return false;
    std::error_code cec;
    auto c = fs::canonical(candidate, cec);
    return !cec && c == canonical;
  };
  if (matches(root)) return canonical.string();
  for (const auto& w : worktrees) {
    if (matches(w)) return canonical.string();
  }
  return fail(ApiError::bad("Path is not a workspace or pane worktree"));
}

}  // namespace server::external
