// External applications that can open a workspace folder or show a workspace file.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace server::external {

// One application that can open a folder: the id the web interface uses and its display name.
struct OpenTarget {
  std::string id;
  std::string name;

  bool operator==(const OpenTarget&) const = default;
};

void to_json(nlohmann::json& out, const OpenTarget& target);

// What the opener is asked to do: open a folder with an application, or show a path selected
// in the file manager (`app` empty).
struct Opening {
  std::string app;
  std::filesystem::path path;
};

// The cache of applications that can open a workspace, and the opener. Nothing is ever started
// in test mode.
class OpenApps {
 public:
  using Clock = std::chrono::steady_clock;
  using Runner = std::function<std::expected<void, std::error_code>(const Opening&)>;

  // An empty cache; in test mode the runner starts nothing and succeeds.
  static std::shared_ptr<OpenApps> create(bool test_mode);

  // The installed applications at the instant `now`, in table order. The list is built again
  // once the cached one is 60 seconds old.
  std::vector<OpenTarget> list_at(Clock::time_point now);
  // Opens the absolute folder `path` with the available target of that id.
  Status launch(std::string_view target, const std::string& path);
  // Shows the absolute `path` selected in the file manager.
  Status reveal(const std::string& path);

  const bool test_mode;
  // Runs one opening; fixed at creation (tests may replace it before the server takes requests).
  Runner runner;

  explicit OpenApps(bool test_mode);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Clock::time_point, std::vector<OpenTarget>>> cache_;
};

// The canonical form of `path` when it is the workspace folder `root` or one of the `worktrees`
// folders; 400 "Invalid path" or "Path is not a workspace or pane worktree" otherwise.
Result<std::string> validate_path(const std::string& path, const std::string& root,
                                  const std::vector<std::string>& worktrees);

}  // namespace server::external
