// Recursive watching of a folder for changes, behind one small interface: an event-driven watch
// on a shared inotify instance, or a polling watch that rescans the tree.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Receives the absolute paths of one batch of changes. Called on a watcher's thread, which other
// watches share; it must not block.
using ChangeSink = std::function<void(std::vector<std::string> paths)>;
// Folders (by path relative to the root) whose changes can never matter and that need no watch.
using SkipFolder = std::function<bool(std::string_view relative)>;

// A live watch; dropping it stops the watching. Either kind reports every change made after it
// was created.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Calls `done` once every change made before this call has been handed to the sink: at once when
  // nothing is left to hand over, else on the watch's thread (an event watch once it has read
  // everything queued, a polling watch after its next scan). `done` must not block; it is dropped
  // uncalled when the watch is.
  virtual void flush(std::function<void()> done) = 0;
};

// Both ways of watching walk the tree before they return, on the calling thread: they belong on
// the blocking pool, never on an I/O thread.

// Watches `root` and every folder below it (links are not followed) through the server's one
// inotify instance. Fails, with the reason, when the folder cannot be watched: it is missing,
// inotify is unavailable, or the tree needs more watches than its budget.
std::expected<std::unique_ptr<FolderWatch>, std::string> watch_events(const std::string& root, ChangeSink sink,
                                                                      SkipFolder skip);

// Rescans `root` every `interval`, following links, and reports the paths whose type, size or
// modification time changed, appeared or disappeared, measured against the scan made before this
// returns: a change made after it is reported. Every polling watch is rescanned by one thread,
// one after the other: a slow tree delays the others.
std::expected<std::unique_ptr<FolderWatch>, std::string> watch_polling(const std::string& root, ChangeSink sink,
                                                                       std::chrono::milliseconds interval);

// The number of inotify watches that one workspace may use.
std::size_t watch_budget();

}  // namespace platform
