#include "server/workspaces/watcher.hpp"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/fswatch.hpp"
#include "platform/memory.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::watcher {

namespace {

constexpr std::string_view kTarget = "app_lib::server::watcher";
// A check runs once relevant changes have been quiet this long.
constexpr std::chrono::milliseconds kQuiet{400};

constexpr std::string_view kIgnored[] = {".next",  ".venv",        "venv",        "target", "node_modules",
                                         "DerivedData", ".build",  ".turbo",      ".cache", ".parcel-cache",
                                         "__pycache__", "Pods",    ".gradle",     ".swiftpm", ".DS_Store"};

bool ignored_name(std::string_view name) {
  for (auto n : kIgnored)
    if (n == name) return true;
  return false;
}

// Unbounded channel of change batches between the watch and the watcher thread.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<std::string>> queue;
  bool closed = false;

  void send(std::vector<std::string> paths) {
    std::lock_guard lock(mutex);
    if (closed) return;
    queue.push_back(std::move(paths));
    cv.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
};

// The folder path stripped from the front of an absolute path, component-wise; a path that is
// not under the folder stays whole.
std::string relative_to(const std::string& folder, const std::string& path) {
  std::string base = folder;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (path == base) return "";
  if (path.size() > base.size() && path.starts_with(base) && (base == "/" || path[base.size()] == '/'))
    return path.substr(base == "/" ? 1 : base.size() + 1);
  return path;
}

// The state a change is judged by: the digest of the status report's compact text, absent when
// the report cannot be made. Only the digest is kept between checks, never the report or its
// text, so a folder of many changed files holds no memory while it is quiet.
using StatusDigest = std::optional<std::array<unsigned char, 32>>;

StatusDigest status_digest(const std::string& folder) {
  std::size_t size = 0;
  StatusDigest digest;
  {
    auto report = git::status(folder);
    if (!report) return std::nullopt;
    digest = compact_digest(*report, &size);
  }
  // A large report leaves much freed memory behind, which goes back to the system.
  if (size >= platform::kLargeAnswer) platform::release_free_memory();
  return digest;
}

void run_thread(std::string id, std::string folder, State state, std::shared_ptr<Channel> channel) {
  // Shutdown closes the channel, which wakes the thread: it sleeps until a change arrives or the
  // quiet interval of a pending change ends, never on a period.
  auto on_shutdown = state.shutdown.on_cancel([channel] { channel->close(); });
  StatusDigest last = status_digest(folder);
  // The watch began before that first report: a change seen meanwhile may or may not be in it,
  // so the check that follows announces whatever it finds.
  bool unsure = false;
  {
    std::lock_guard lock(channel->mutex);
    for (const auto& paths : channel->queue)
      for (const auto& path : paths) unsure = unsure || relevant(relative_to(folder, path));
  }
  std::optional<std::chrono::steady_clock::time_point> pending;
  while (true) {
    if (state.shutdown.cancelled()) return;
    std::vector<std::vector<std::string>> batches;
    {
      std::unique_lock lock(channel->mutex);
      auto ready = [&] { return channel->closed || !channel->queue.empty(); };
      if (pending) channel->cv.wait_until(lock, *pending + kQuiet, ready);
      else channel->cv.wait(lock, ready);
      if (channel->queue.empty() && channel->closed) return;
      while (!channel->queue.empty()) {
        batches.push_back(std::move(channel->queue.front()));
        channel->queue.pop_front();
      }
    }
    for (auto& paths : batches) {
      for (auto& path : paths) {
        if (relevant(relative_to(folder, path))) {
          pending = std::chrono::steady_clock::now();
          break;
        }
      }
    }
    if (!pending || std::chrono::steady_clock::now() - *pending < kQuiet) continue;
    pending.reset();

    std::optional<std::string> branch;
    if (auto out = git::run(folder, {"symbolic-ref", "--short", "HEAD"})) branch = std::string(text::trim(*out));
    StatusDigest next = status_digest(folder);
    bool changed = unsure || next != last;
    unsure = false;
    {
      auto inner = state.lock();
      auto record = inner->db.get(Table::workspaces, id);
      if (!record) return;
      if (changed) inner->publish(event::git_changed(id));
      auto it = record->find("branch");
      bool has_text = it != record->end() && it->is_string();
      if (has_text && !branch) {
        record->erase("branch");
        (void)inner->updated(Table::workspaces, *record);
      } else if (branch && (!has_text || it->get<std::string>() != *branch)) {
        (*record)["branch"] = *branch;
        (void)inner->updated(Table::workspaces, *record);
      }
    }
    last = std::move(next);
  }
}

bool skip_folder(std::string_view rel) {
  // Folders whose changes can never matter need no watch: the ignore list anywhere, and inside the
  // repository folder everything but "refs".
  auto parts = text::components(rel);
  if (!parts.empty() && parts[0] == ".git") return parts.size() >= 2 && parts[1] != "refs";
  for (auto p : parts)
    if (ignored_name(p)) return true;
  return false;
}

}  // namespace

struct Watcher {
  std::unique_ptr<platform::FolderWatch> watch;
  std::shared_ptr<Channel> channel;
  ~Watcher() {
    watch.reset();
    if (channel) channel->close();
  }
};

bool relevant(std::string_view path) {
  auto parts = text::components(path);
  if (parts.empty()) return true;
  if (parts[0] == ".git") {
    if (parts.size() == 1) return false;
    if (parts[1] == "HEAD" || parts[1] == "index" || parts[1] == "packed-refs") return parts.size() == 2;
    if (parts[1] == "refs") {
      for (auto p : parts)
        if (text::char_count(p) >= 5 && p.ends_with(".lock")) return false;
      return true;
    }
    return false;
  }
  for (auto p : parts)
    if (ignored_name(p)) return false;
  return true;
}

Status watch(const State& state, const Json& workspace) {
  std::string id(string(workspace, "id"));
  {
    auto inner = state.lock();
    if (inner->watchers.count(id)) return {};
  }
  std::string folder(string(workspace, "path"));
  auto channel = std::make_shared<Channel>();
  auto sink = [channel](std::vector<std::string> paths) { channel->send(std::move(paths)); };
  const char* poll = std::getenv("CORVELANE_POLL_WATCHER");
  bool polling = poll && std::string_view(poll) == "1";
  std::expected<std::unique_ptr<platform::FolderWatch>, std::string> created =
      polling ? platform::watch_polling(folder, sink, std::chrono::milliseconds(200))
              : platform::watch_events(folder, sink, skip_folder);
  if (!created) {
    logging::warn(kTarget, "Workspace watcher unavailable: " + created.error());
    return {};
  }
  auto watcher = std::make_shared<Watcher>();
  watcher->watch = std::move(*created);
  watcher->channel = channel;
  std::shared_ptr<Watcher> replaced;
  {
    auto inner = state.lock();
    auto& slot = inner->watchers[id];
    replaced = std::move(slot);
    slot = watcher;
  }
  replaced.reset();
  try {
    std::thread(run_thread, id, folder, state, channel).detach();
  } catch (const std::system_error& e) {
    return fail(ApiError::internal(e));
  }
  return {};
}

}  // namespace server::watcher
