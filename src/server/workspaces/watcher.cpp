#include "server/workspaces/watcher.hpp"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/checksum.hpp"
#include "platform/fswatch.hpp"
#include "platform/proc.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::workspaces {

namespace {

constexpr std::string_view kTarget = logging::target::watcher;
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
    auto text = git::status_text(folder);
    if (!text) return std::nullopt;
    size = text->size();
    platform::Sha256 sha;
    sha.update(*text);
    digest = sha.digest();
  }
  // A large report leaves much freed memory behind, which goes back to the system.
  if (size >= runtime::kLargeAnswer) runtime::give_back_memory();
  return digest;
}

// One watched workspace, shared by its entry in `watchers` and the watch service.
struct Watched {
  std::string id;
  std::string folder;
  runtime::Token shutdown;
  runtime::Token::Registration on_shutdown;
  // Held by the service while it watches the workspace and let go when it stops (the `Watcher`
  // in `Inner` holds this object: it must not hold `Inner` back).
  std::optional<State> state;
  std::weak_ptr<platform::FolderWatch> watch;  // held by its `Watcher`

  // Guarded by the service's mutex.
  bool closed = false;      // its watcher was dropped, the server stops, or its record is gone
  bool caught_up = false;   // every change its first report may hold has been seen, or a check ran
  bool waiting = false;     // its first report waits for a slot
  bool busy = false;        // its first report or a check runs, or the check waits for a slot
  bool unsure = false;      // a change came before it caught up
  std::optional<std::chrono::steady_clock::time_point> pending;  // the last relevant change not acted on

  // Touched only by the report or check that runs (one at a time).
  StatusDigest last;
};

std::mutex report_hook_mutex;
std::function<void(const std::string&)> report_hook;  // under `report_hook_mutex`

void report_ended(const std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(report_hook_mutex);
    hook = report_hook;
  }
  if (hook) hook(id);
}

// The one thread that watches over every workspace: it keeps each one's quiet interval and hands
// due reports and checks to the blocking pool, at most one per core (and at least two) at once, so
// that many workspaces neither take a thread each nor start all their git commands together.
//
// Checks go first: a due check takes the next free slot before any first report, and first
// reports never hold the last slot. A workspace whose first report has not begun when its check
// is due makes no first report: the check stands in for it and announces what it finds, since the
// change came before any report. So a change is acted on one quiet interval after it settles,
// however many first reports wait. A check, which announces whatever came before it while its
// workspace has not caught up, catches it up.
class Service {
 public:
  static Service& get() {
    static Service* service = new Service();  // lives for the whole process
    return *service;
  }

  // Takes a workspace into the watch; its first report is made once a slot is free for it.
  void add(const std::shared_ptr<Watched>& watched) {
    std::lock_guard lock(mutex_);
    watched->waiting = true;
    firsts_.push_back(watched);
    all_.push_back(watched);
    wake_.notify_one();
  }

  // The changed paths of a workspace, from the watch (which must not be held up).
  void changed(const std::shared_ptr<Watched>& watched, const std::vector<std::string>& paths) {
    bool any = false;
    for (auto& path : paths)
      if ((any = relevant(relative_to(watched->folder, path)))) break;
    if (!any) return;
    std::lock_guard lock(mutex_);
    if (watched->closed) return;
    watched->pending = std::chrono::steady_clock::now();
    if (!watched->caught_up) watched->unsure = true;
    wake_.notify_one();
  }

  bool caught_up(const Watched& watched) {
    std::lock_guard lock(mutex_);
    return watched.caught_up;
  }

  void close(const std::shared_ptr<Watched>& watched) {
    std::lock_guard lock(mutex_);
    watched->closed = true;
    wake_.notify_one();
  }

 private:
  Service()
      : slots_(std::max(2u, platform::proc::usable_cpus())), first_slots_(slots_ - 1) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      std::vector<std::optional<State>> gone;
      for (auto it = all_.begin(); it != all_.end();) {
        auto& w = *it;
        if (w->shutdown.cancelled()) w->closed = true;
        if (w->closed && !w->busy) {
          // A first report still waiting is dropped when its turn comes.
          gone.push_back(std::move(w->state));
          w->state.reset();
          it = all_.erase(it);
          continue;
        }
        if (!w->closed && !w->busy && w->pending) {
          auto at = *w->pending + kQuiet;
          if (now >= at) {
            w->pending.reset();
            w->waiting = false;
            w->busy = true;
            checks_.push_back(w);
          } else if (!next || at < *next) {
            next = at;
          }
        }
        ++it;
      }
      while (running_ < slots_ && !checks_.empty()) {
        start(checks_.front(), false);
        checks_.pop_front();
      }
      while (running_ < first_slots_ && !firsts_.empty()) {
        auto w = std::move(firsts_.front());
        firsts_.pop_front();
        if (w->closed || !w->waiting) continue;
        w->waiting = false;
        w->busy = true;
        start(w, true);
      }
      // The states of workspaces no longer watched are let go without the lock.
      if (!gone.empty()) {
        lock.unlock();
        gone.clear();
        lock.lock();
        continue;
      }
      if (next) wake_.wait_until(lock, *next);
      else wake_.wait(lock);
    }
  }

  // Runs the first report or the check of a workspace on the pool. Called under the mutex.
  void start(const std::shared_ptr<Watched>& w, bool first) {
    ++running_;
    asio::post(runtime::blocking_pool(), [this, w, first] {
      if (first) report(w);
      else check(*w);
      report_ended(w->id);
      std::lock_guard done(mutex_);
      w->busy = false;
      --running_;
      wake_.notify_one();
    });
  }

  // Makes the first report of a workspace. Nothing is published for it, and a change made before
  // it ended may be in it: such a change can reach the service even after the report (a polling
  // watch sees it at its next scan). Until the watch has handed over every change made so far,
  // the check that follows a change announces whatever it finds.
  void report(const std::shared_ptr<Watched>& w) {
    {
      std::lock_guard lock(mutex_);
      if (w->closed) return;
    }
    w->last = status_digest(w->folder);
    if (auto watch = w->watch.lock()) {
      watch->flush([this, weak = std::weak_ptr<Watched>(w)] {
        if (auto flushed = weak.lock()) {
          std::lock_guard lock(mutex_);
          flushed->caught_up = true;
        }
      });
    }
  }

  // Acts on the settled changes of a workspace.
  void check(Watched& w) {
    {
      std::lock_guard lock(mutex_);
      if (w.closed) return;
    }
    std::optional<std::string> branch;
    if (auto out = git::run(w.folder, {"symbolic-ref", "--short", "HEAD"})) branch = std::string(text::trim(*out));
    StatusDigest next = status_digest(w.folder);
    bool unsure;
    {
      std::lock_guard lock(mutex_);
      unsure = std::exchange(w.unsure, false);
      w.caught_up = true;
    }
    bool changed = unsure || next != w.last;
    {
      auto inner = w.state->lock();
      auto record = inner->db.get(Table::workspaces, w.id);
      if (!record) {
        // The record is gone: this workspace is watched no more until the next start.
        std::lock_guard lock(mutex_);
        w.closed = true;
        return;
      }
      if (changed) inner->publish(event::git_changed(w.id));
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
    w.last = std::move(next);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Watched>> all_;
  std::deque<std::shared_ptr<Watched>> checks_;  // due checks waiting for a slot
  std::deque<std::shared_ptr<Watched>> firsts_;  // first reports waiting for a slot, in the order added
  const unsigned slots_;
  const unsigned first_slots_;  // the slots first reports may hold at once
  unsigned running_ = 0;
};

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
  std::shared_ptr<platform::FolderWatch> watch;
  std::shared_ptr<Watched> watched;
  ~Watcher() {
    watch.reset();
    if (watched) Service::get().close(watched);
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

namespace {

// Places the watch of a workspace and puts its `Watcher` into the state, without its first report:
// the workspace to hand to the service, or none when it is watched already or its folder cannot be
// watched (logged).
Result<std::shared_ptr<Watched>> place(const State& state, const Json& workspace) {
  std::string id(string(workspace, "id"));
  {
    auto inner = state.lock();
    if (inner->watchers.count(id)) return std::shared_ptr<Watched>();
  }
  auto watched = std::make_shared<Watched>();
  watched->id = id;
  watched->folder = std::string(string(workspace, "path"));
  watched->shutdown = state.shutdown;
  watched->state = state;
  const char* poll = std::getenv("CORVELANE_POLL_WATCHER");
  bool polling = poll && std::string_view(poll) == "1";
  std::expected<std::unique_ptr<platform::FolderWatch>, std::string> created;
  // The service and the watch's own thread start with the first watch; a thread that cannot
  // start is a failure of the watch service.
  try {
    Service* service = &Service::get();
    // The sink holds the workspace weakly: the watch goes with its `Watcher`.
    auto sink = [service, weak = std::weak_ptr<Watched>(watched)](std::vector<std::string> paths) {
      if (auto w = weak.lock()) service->changed(w, paths);
    };
    created = polling ? platform::watch_polling(watched->folder, sink, std::chrono::milliseconds(200))
                      : platform::watch_events(watched->folder, sink, skip_folder);
  } catch (const std::system_error& e) {
    return fail(ApiError::failure(e));
  }
  if (!created) {
    logging::warn(kTarget, "Workspace watcher unavailable: " + created.error());
    return std::shared_ptr<Watched>();
  }
  auto watcher = std::make_shared<Watcher>();
  watcher->watch = std::move(*created);
  watcher->watched = watched;
  watched->watch = watcher->watch;
  std::shared_ptr<Watcher> replaced;
  {
    auto inner = state.lock();
    auto& slot = inner->watchers[id];
    replaced = std::move(slot);
    slot = watcher;
  }
  replaced.reset();
  return watched;
}

// Hands a placed workspace to the service, which makes its first report as soon as a slot is free.
void start(const State& state, const std::shared_ptr<Watched>& watched) {
  auto& service = Service::get();
  service.add(watched);
  // Shutdown ends the watch: the service lets the workspace and its state go.
  watched->on_shutdown = state.shutdown.on_cancel([service = &service, weak = std::weak_ptr<Watched>(watched)] {
    if (auto w = weak.lock()) service->close(w);
  });
}

}  // namespace

Status watch(const State& state, const Json& workspace) {
  auto placed = place(state, workspace);
  if (!placed) return fail(std::move(placed.error()));
  if (*placed) start(state, *placed);
  return {};
}

Status watch_all(const State& state, const std::vector<Json>& workspaces) {
  std::vector<std::shared_ptr<Watched>> placed;
  for (const auto& workspace : workspaces) {
    auto one = place(state, workspace);
    if (!one) return fail(std::move(one.error()));
    if (*one) placed.push_back(std::move(*one));
  }
  for (const auto& watched : placed) start(state, watched);
  return {};
}

namespace testing {

bool watching(const State& state, const std::string& id) {
  std::shared_ptr<Watcher> watcher;
  {
    auto inner = state.lock();
    auto it = inner->watchers.find(id);
    if (it == inner->watchers.end()) return false;
    watcher = it->second;
  }
  return watcher && watcher->watch && watcher->watched && Service::get().caught_up(*watcher->watched);
}

void set_report_hook(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(report_hook_mutex);
  report_hook = std::move(hook);
}

}  // namespace testing

}  // namespace server::workspaces
