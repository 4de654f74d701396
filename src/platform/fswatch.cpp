#include "platform/fswatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::size_t system_watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t n = 0;
  if (in >> n && n > 0) return n;
  return 8192;
}

struct Subscription;

// The server's one inotify instance with its reader thread.
class Inotify {
 public:
  static Inotify& get() {
    static Inotify* instance = new Inotify();  // lives for the whole process
    return *instance;
  }

  bool ready(std::string& error) const {
    if (fd_ < 0) error = error_;
    return fd_ >= 0;
  }

  // Adds watches for `dir` and the folders below it, for `sub`. Returns false with the reason on
  // failure; the watches added so far stay with `sub` (the caller removes them).
  bool add_tree(Subscription& sub, const std::string& dir, std::string& error);
  void remove_all(Subscription& sub);
  // Forgets `sub` altogether: its watches and any wait for its root to come back.
  void forget(Subscription& sub);
  // Drops the watches of `sub` on `dir` and every folder below it (a folder moved away).
  void remove_tree(Subscription& sub, const std::string& dir);
  // Calls `done` for `sub` once every event queued before now has been handed over.
  void flush(Subscription& sub, std::function<void()> done);

  std::mutex mutex;

 private:
  Inotify();
  void run();
  bool add_one(Subscription& sub, const std::string& dir, std::string& error);
  // Watches again the roots that were removed and have come back; each such subscription gets a
  // change of its root. Runs under `mutex`.
  void revive(std::map<Subscription*, std::vector<std::string>>& batches);
  // Whether the kernel holds no event that is not read yet.
  bool drained() const;

  int fd_ = -1;
  std::string error_;
  // Under `mutex`: events were read and are not handed over yet; the flushes waiting for them.
  bool reading_ = false;
  std::vector<std::pair<Subscription*, std::function<void()>>> flushes_;
  // One watch descriptor can serve several subscriptions (two workspaces on one folder).
  std::unordered_map<int, std::vector<std::pair<Subscription*, std::string>>> by_wd_;
  // Subscriptions whose root folder was removed: its return is looked for every kRevive.
  std::set<Subscription*> lost_;
};

// How often the roots of removed watched folders are looked for.
constexpr auto kRevive = std::chrono::milliseconds(500);

struct Subscription {
  std::string root;
  ChangeSink sink;
  SkipFolder skip;
  std::set<int> wds;
  std::size_t budget;
};

Inotify::Inotify() {
  fd_ = ::inotify_init1(IN_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno_text(errno);
    return;
  }
  std::thread([this] { run(); }).detach();
}

bool Inotify::add_one(Subscription& sub, const std::string& dir, std::string& error) {
  if (sub.wds.size() >= sub.budget) {
    error = "Too many folders to watch (more than " + std::to_string(sub.budget) + ")";
    return false;
  }
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EACCES) return true;  // gone or unreadable below the root
    error = errno_text(err);
    return false;
  }
  auto& owners = by_wd_[wd];
  for (auto& [s, path] : owners)
    if (s == &sub) return true;
  owners.emplace_back(&sub, dir);
  sub.wds.insert(wd);
  return true;
}

bool Inotify::add_tree(Subscription& sub, const std::string& dir, std::string& error) {
  if (!add_one(sub, dir, error)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  std::vector<std::string> children;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    std::string child = dir + "/" + std::string(name);
    std::string_view rel = std::string_view(child).substr(sub.root.size() + (sub.root.ends_with('/') ? 0 : 1));
    if (sub.skip && sub.skip(rel)) continue;
    children.push_back(std::move(child));
  }
  ::closedir(d);
  for (auto& child : children)
    if (!add_tree(sub, child, error)) return false;
  return true;
}

void Inotify::remove_all(Subscription& sub) {
  for (int wd : sub.wds) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) continue;
    std::erase_if(it->second, [&](auto& owner) { return owner.first == &sub; });
    if (it->second.empty()) {
      ::inotify_rm_watch(fd_, wd);
      by_wd_.erase(it);
    }
  }
  sub.wds.clear();
}

void Inotify::forget(Subscription& sub) {
  remove_all(sub);
  lost_.erase(&sub);
  std::erase_if(flushes_, [&](auto& flush) { return flush.first == &sub; });
}

bool Inotify::drained() const {
  int queued = 0;
  return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
}

void Inotify::flush(Subscription& sub, std::function<void()> done) {
  if (!reading_ && drained()) done();
  else flushes_.emplace_back(&sub, std::move(done));
}

void Inotify::revive(std::map<Subscription*, std::vector<std::string>>& batches) {
  for (auto it = lost_.begin(); it != lost_.end();) {
    Subscription* sub = *it;
    struct stat st;
    std::string error;
    if (::stat(sub->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ++it;
      continue;
    }
    if (!add_tree(*sub, sub->root, error)) {
      remove_all(*sub);
      ++it;
      continue;
    }
    batches[sub].push_back(sub->root);
    it = lost_.erase(it);
  }
}

void Inotify::remove_tree(Subscription& sub, const std::string& dir) {
  std::vector<int> gone;
  for (int wd : sub.wds) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) continue;
    for (auto& [s, path] : it->second)
      if (s == &sub && (path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/')))
        gone.push_back(wd);
  }
  for (int wd : gone) {
    auto it = by_wd_.find(wd);
    std::erase_if(it->second, [&](auto& owner) { return owner.first == &sub; });
    if (it->second.empty()) {
      ::inotify_rm_watch(fd_, wd);
      by_wd_.erase(it);
    }
    sub.wds.erase(wd);
  }
}

void Inotify::run() {
  alignas(inotify_event) char buf[64 * 1024];
  auto last_revive = std::chrono::steady_clock::now();
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kRevive.count()));
    if (ready < 0 && errno != EINTR) return;
    ssize_t n = 0;
    if (ready > 0) {
      {
        std::lock_guard lock(mutex);
        reading_ = true;
      }
      n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      if (n < 0) n = 0;
    }
    std::lock_guard lock(mutex);
    std::map<Subscription*, std::vector<std::string>> batches;
    if (auto now = std::chrono::steady_clock::now(); now - last_revive >= kRevive) {
      last_revive = now;
      revive(batches);
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every watcher checks afresh.
        for (auto& [wd, owners] : by_wd_)
          for (auto& [sub, path] : owners) batches[sub].push_back(sub->root);
        continue;
      }
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        for (auto& [sub, path] : it->second) {
          sub->wds.erase(ev->wd);
          if (path == sub->root) lost_.insert(sub);
        }
        by_wd_.erase(it);
        continue;
      }
      auto owners = it->second;  // add_tree below may change the map
      for (auto& [sub, dir] : owners) {
        std::string path = ev->len > 0 ? dir + "/" + ev->name : dir;
        batches[sub].push_back(path);
        // A folder moved away keeps its watches under its old path: drop them; if it moved within
        // the tree it is watched afresh under its new path below.
        if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) remove_tree(*sub, path);
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          std::string_view rel = std::string_view(path).substr(sub->root.size() + (sub->root.ends_with('/') ? 0 : 1));
          std::string ignored;
          if (!(sub->skip && sub->skip(rel))) add_tree(*sub, path, ignored);
        }
      }
    }
    for (auto& [sub, paths] : batches)
      if (sub->sink) sub->sink(std::move(paths));
    reading_ = false;
    if (!flushes_.empty() && drained()) {
      auto flushed = std::move(flushes_);
      flushes_.clear();
      for (auto& [sub, done] : flushed) done();
    }
  }
}

class EventWatch final : public FolderWatch {
 public:
  explicit EventWatch(std::unique_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  ~EventWatch() override {
    auto& in = Inotify::get();
    std::lock_guard lock(in.mutex);
    in.forget(*sub_);
  }
  void flush(std::function<void()> done) override {
    auto& in = Inotify::get();
    std::lock_guard lock(in.mutex);
    in.flush(*sub_, std::move(done));
  }

 private:
  std::unique_ptr<Subscription> sub_;
};

// ---- polling ----

struct Snapshot {
  std::map<std::string, std::tuple<mode_t, off_t, std::int64_t>> entries;
};

void scan(const std::string& dir, Snapshot& snap, std::set<std::pair<dev_t, ino_t>>& seen, int depth) {
  if (depth > 64) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // links are followed
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    snap.entries[path] = {st.st_mode & S_IFMT, S_ISDIR(st.st_mode) ? 0 : st.st_size, mtime};
    if (S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) subdirs.push_back(path);
  }
  ::closedir(d);
  for (auto& s : subdirs) scan(s, snap, seen, depth + 1);
}

Snapshot take(const std::string& root) {
  Snapshot snap;
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  scan(root, snap, seen, 0);
  return snap;
}

// One polling watch: its tree, its receiver and its last snapshot.
struct Poll {
  std::string root;
  ChangeSink sink;
  std::chrono::milliseconds interval;
  std::mutex mutex;      // held while `sink` runs, and to stop
  bool stopped = false;  // under `mutex`
  std::vector<std::function<void()>> flushes;  // under `mutex`: called after the next scan begun
  // Touched by the polling thread only, once the watch is added.
  Snapshot last;
  std::chrono::steady_clock::time_point due;
};

// Every polling watch is rescanned by one thread, each at its own interval, one after the other.
// The thread starts with the first watch and waits while there is none.
class Polls {
 public:
  static Polls& get() {
    static Polls* polls = new Polls;  // the thread runs until the program ends
    return *polls;
  }

  void add(std::shared_ptr<Poll> poll) {
    std::lock_guard lock(mutex_);
    poll->due = std::chrono::steady_clock::now();
    polls_.push_back(std::move(poll));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  static bool stopped(Poll& poll) {
    std::lock_guard lock(poll.mutex);
    return poll.stopped;
  }

  // Rescans one watch and hands its changes over, then calls the flushes that came before the scan.
  static void scan(Poll& poll) {
    std::vector<std::function<void()>> flushed;
    {
      std::lock_guard lock(poll.mutex);
      flushed.swap(poll.flushes);
    }
    Snapshot next = take(poll.root);
    std::vector<std::string> changed;
    for (auto& [path, meta] : next.entries) {
      auto it = poll.last.entries.find(path);
      if (it == poll.last.entries.end() || it->second != meta) changed.push_back(path);
    }
    for (auto& [path, meta] : poll.last.entries)
      if (!next.entries.count(path)) changed.push_back(path);
    poll.last = std::move(next);
    std::lock_guard lock(poll.mutex);
    if (poll.stopped) return;
    if (!changed.empty()) poll.sink(std::move(changed));
    for (auto& done : flushed) done();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Poll>> due;
      {
        std::unique_lock lock(mutex_);
        std::erase_if(polls_, [](const std::shared_ptr<Poll>& p) { return stopped(*p); });
        if (polls_.empty()) {
          wake_.wait(lock, [&] { return !polls_.empty(); });
          continue;
        }
        auto next = polls_.front()->due;
        for (const auto& p : polls_) next = std::min(next, p->due);
        if (wake_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
        auto now = std::chrono::steady_clock::now();
        for (const auto& p : polls_)
          if (p->due <= now) due.push_back(p);
      }
      for (const auto& p : due) {
        if (!stopped(*p)) scan(*p);
        p->due = std::chrono::steady_clock::now() + p->interval;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Poll>> polls_;
  bool started_ = false;
};

class PollWatch final : public FolderWatch {
 public:
  explicit PollWatch(std::shared_ptr<Poll> poll) : poll_(std::move(poll)) {}
  ~PollWatch() override {
    std::lock_guard lock(poll_->mutex);
    poll_->stopped = true;
    poll_->flushes.clear();
  }
  void flush(std::function<void()> done) override {
    std::lock_guard lock(poll_->mutex);
    poll_->flushes.push_back(std::move(done));
  }

 private:
  std::shared_ptr<Poll> poll_;
};

}  // namespace

std::size_t watch_budget() { return std::max<std::size_t>(256, system_watch_limit() / 8); }

std::expected<std::unique_ptr<FolderWatch>, std::string> watch_events(const std::string& root, ChangeSink sink,
                                                                      SkipFolder skip) {
  if (root.empty()) return std::unexpected(errno_text(ENOENT));
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  auto& in = Inotify::get();
  std::string error;
  if (!in.ready(error)) return std::unexpected(error);
  auto sub = std::make_unique<Subscription>();
  sub->root = root;
  sub->sink = std::move(sink);
  sub->skip = std::move(skip);
  sub->budget = watch_budget();
  std::lock_guard lock(in.mutex);
  if (!in.add_tree(*sub, root, error)) {
    in.remove_all(*sub);
    return std::unexpected(error);
  }
  return std::unique_ptr<FolderWatch>(new EventWatch(std::move(sub)));
}

std::expected<std::unique_ptr<FolderWatch>, std::string> watch_polling(const std::string& root, ChangeSink sink,
                                                                       std::chrono::milliseconds interval) {
  auto poll = std::make_shared<Poll>();
  poll->root = root;
  poll->sink = std::move(sink);
  poll->interval = interval;
  poll->last = take(root);
  Polls::get().add(poll);
  return std::unique_ptr<FolderWatch>(new PollWatch(std::move(poll)));
}

}  // namespace platform
