/*
 * Scans a fixed set of folders under the home folder for projects and serves what it finds as
 * JSON. The route first copies the stored workspace paths under the state lock, then hands the
 * scan to a pool, so the lock is not held while the disk is read. Folders are compared by
 * canonical path, so a link and its target count as one. All matches are gathered and sorted
 * before the list is cut to its limit.
 */
#include "server/workspaces/suggestions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "platform/paths.hpp"
#include "server/api/answer.hpp"
#include "server/core/clock.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"
#include "server/workspaces/routes.hpp"

namespace server::workspaces {

namespace fs = std::filesystem;

namespace {

// The usual project roots, relative to the home folder, in the order they are scanned.
constexpr const char* kRoots[] = {"Projects", "Developer", "Code", "code", "src", "dev", "Documents/GitHub", "Sites"};
// The files that mark a project folder, in the order they are tested.
constexpr const char* kProjectFiles[] = {"package.json", "Cargo.toml", "go.mod", "pyproject.toml", "Package.swift"};

// Resolves links and dots, which needs an existing path: a missing root or a deleted workspace
// gives nothing instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whether `path` equals `base` or lies below it, compared by whole components.
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  // With base /home/a, the path /home/ab fails at the third component, where a plain text prefix
  // would match; /home/a/x passes once the base runs out.
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder has an entry (file or folder) whose extension is "xcodeproj". A folder that cannot
// be listed has none.
bool has_xcode_project(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".xcodeproj") return true;
  }
  return false;
}

std::optional<clock_text::TimePoint> modified(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return clock_text::TimePoint(std::chrono::duration_cast<clock_text::TimePoint::duration>(since));
}

// The sort keys stay beside the finished record, so ordering never has to parse its "modifiedAt"
// text.
struct Found {
  clock_text::TimePoint time;
  std::string path;
  nlohmann::json record;
};

}  // namespace

std::vector<nlohmann::json> discover(const fs::path& home_path, const std::vector<std::string>& known) {
  auto home = canonical_of(home_path);
  if (!home) return {};

  // Holds the stored workspaces at first and gains each suggestion, so a folder reached twice, say
  // when "dev" links to "src", is offered once.
  std::set<fs::path> seen;
  for (const auto& k : known) {
    if (auto c = canonical_of(k)) seen.insert(*c);
  }
  fs::path own = *home / ".corvelane";
  // When the folder does not exist its plain path stands; when it is a link, its target is what
  // canonical paths must be compared with.
  if (auto c = canonical_of(own)) own = *c;
  // Asked of roots and of their entries alike, since a link at either level can lead out of the
  // home folder.
  auto allowed = [&](const fs::path& p) { return within(p, *home) && !within(p, own); };

  std::vector<Found> found;
  for (const char* root_name : kRoots) {
    auto root = canonical_of(*home / root_name);
    if (!root || !allowed(*root)) continue;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      // Taken from the entry, not from its target: a link "app" to "app-v2" is named "app" but
      // carries the path of "app-v2".
      std::string name = text::lossy_utf8(entry.filename().native());
      if (name.starts_with(".")) continue;
      auto folder = canonical_of(entry);
      if (!folder || !allowed(*folder) || seen.contains(*folder)) continue;
      // A path that is not valid text cannot be handed back as a workspace folder.
      if (!text::valid_utf8(folder->native())) continue;
      // Linked worktrees and submodule checkouts carry a ".git" file; they are not offered.
      if (is_file(*folder / ".git")) continue;
      if (!is_dir(*folder)) continue;
      bool repo = is_dir(*folder / ".git");
      bool project = repo;
      for (const char* marker : kProjectFiles) {
        if (project) break;
        project = is_file(*folder / marker);
      }
      // Comes last because it lists the folder, while the tests before it each look up one fixed
      // name.
      if (!project) project = has_xcode_project(*folder);
      if (!project) continue;
      auto time = modified(*folder);
      if (!time) continue;
      seen.insert(*folder);
      nlohmann::json record = {{"isRepo", repo},
                               {"modifiedAt", clock_text::rfc3339_ms(*time)},
                               {"name", name},
                               {"path", folder->native()}};
      found.push_back(Found{*time, folder->native(), std::move(record)});
    }
  }

  // Equal times fall back to the path, so the order does not depend on how the system lists a
  // folder.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.path < b.path;
  });
  std::vector<nlohmann::json> out;
  for (auto& f : found) {
    // Cutting after the sort drops the oldest: of 45 found, the last five go.
    if (out.size() == kSuggestionLimit) break;
    out.push_back(std::move(f.record));
  }
  return out;
}

namespace {

Result<std::vector<std::string>> workspace_folders(const State& state) {
  auto inner = state.lock();
  auto records = inner->db.list(Table::workspaces);
  if (!records) return fail(records.error());
  std::vector<std::string> paths;
  for (const auto& r : *records) paths.emplace_back(string(r, "path"));
  return paths;
}

}  // namespace

void add_suggestion_routes(http::Router& table, const State& state) {
  table.add("GET", "/fs/suggestions", [state](http::Request&) -> asio::awaitable<http::Response> {
    auto known = workspace_folders(state);
    if (!known) co_return api::error_response(known.error());
    auto scan = [known = std::move(*known)]() -> Result<nlohmann::json> {
      auto home = platform::home();
      // No home folder means an empty array, not an error.
      if (!home) return nlohmann::json::array();
      return nlohmann::json(discover(*home, known));
    };
    auto result = co_await api::on_pool(runtime::Slow::walk, std::move(scan));
    co_return api::answer(result);
  });
}

}  // namespace server::workspaces
