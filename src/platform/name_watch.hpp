// A watch on the names of one folder: an entry that appears, goes or is moved, changes its
// attributes (its link count among them), and the folder itself moving or going. Nothing is
// reported for changes of a file's content, so a file written often costs the watch nothing.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

class NameWatch {
 public:
  // Places the watch on `folder` through an inotify instance of its own. Fails with the reason
  // when inotify is unavailable or the folder cannot be watched.
  static std::expected<NameWatch, std::string> open(const std::filesystem::path& folder);

  NameWatch(NameWatch&& other) noexcept;
  NameWatch& operator=(NameWatch&& other) noexcept;
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch();

  // Readable while a change is queued and not yet taken by `take`.
  int fd() const { return fd_; }
  // Whether a change is queued; never blocks.
  bool pending() const;
  // Takes every queued change without blocking. True when any was queued: something in the
  // folder or the folder itself changed since the last call, or the kernel's queue overflowed.
  // Once the folder went (removed, or moved and replaced), the watch is placed on what `folder`
  // names now, when that is a folder; `placed` says whether it is.
  bool take();
  // Whether the folder named at `open` is watched now.
  bool placed() const { return wd_ >= 0; }

 private:
  NameWatch(int fd, int wd, std::filesystem::path folder) : fd_(fd), wd_(wd), folder_(std::move(folder)) {}
  void place();

  int fd_ = -1;
  int wd_ = -1;
  std::filesystem::path folder_;
};

}  // namespace platform
