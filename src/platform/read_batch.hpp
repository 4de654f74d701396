// Reads of many small files with few system calls: a batch of files, each named by one path
// component in an open folder, is opened there without following a link and without leaving the
// folder, read once from its start and closed again, all through an io_uring of the calling thread
// in one call into the kernel. No file of a batch gets a descriptor of the process.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

namespace platform {

class ReadBatch {
 public:
  // The files of one batch, and the most bytes read of each.
  static constexpr std::size_t kFiles = 32;
  static constexpr std::size_t kBytes = 16 * 1024;

  // The calling thread's batch, empty; none where the kernel offers no io_uring that opens files
  // beneath a folder into the ring's own table (tried once per thread). The batch belongs to the
  // thread: use it there only.
  static ReadBatch* of_thread();

  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;
  ~ReadBatch();

  // Queues the file `name` of the folder `dir`, to be read up to `bytes` (at most kBytes). `name`
  // must be followed by a NUL byte, and it and `dir` must stay until `run` has returned. False
  // when the batch is full.
  bool add(int dir, std::string_view name, std::size_t bytes);
  std::size_t size() const { return count_; }

  // Opens, reads and closes every queued file, leaving each file's access time as it was. A name
  // that is a link, or that leads out of its folder, fails to open (ELOOP or EXDEV), and so does a
  // file of another user once (EPERM: the process may not leave its access time alone; later
  // batches open files as usual); anything but a regular file may be opened.
  void run();

  // What the i-th queued file gave once `run` has returned: its first bytes, or the negative errno
  // value of its open or its read. The bytes stay until the batch is cleared.
  struct Got {
    int error = 0;
    std::string_view bytes;
  };
  Got got(std::size_t i) const;

  // Empties the batch.
  void clear() { count_ = 0; }

  // While off, `of_thread` answers none on every thread, as where the kernel offers no io_uring
  // (for tests of the path that reads each file on its own).
  static void set_enabled(bool on);

 private:
  struct Ring;
  explicit ReadBatch(std::unique_ptr<Ring> ring);
  static std::unique_ptr<ReadBatch> make();

  std::unique_ptr<Ring> ring_;
  std::size_t count_ = 0;
};

}  // namespace platform
