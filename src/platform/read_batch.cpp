#include "platform/read_batch.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/fd.hpp"

namespace platform {

namespace {

// Each file takes three entries: its open, its read and its close.
constexpr unsigned kEntries = 4 * ReadBatch::kFiles;

}  // namespace

struct ReadBatch::Ring {
  struct Slot {
    int dir = -1;
    const char* name = nullptr;
    unsigned bytes = 0;
    int opened = 0;  // the open's result: 0, or a negative errno value
    int read = 0;    // the read's result: bytes, or a negative errno value
  };

  io_uring ring{};
  bool ready = false;   // `ring` is set up
  bool broken = false;  // a wait failed: results may still be owed, so the ring is not used again
  open_how how{};
  std::unique_ptr<char[]> buffer;  // kBytes for each slot
  std::array<Slot, kFiles> slots{};

  ~Ring() {
    if (ready) io_uring_queue_exit(&ring);
  }

  bool setup() {
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(kEntries, &ring, &params) < 0) {
      params = io_uring_params{};
      if (io_uring_queue_init_params(kEntries, &ring, &params) < 0) return false;
    }
    ready = true;
    if (io_uring_register_files_sparse(&ring, kFiles) < 0) {
      std::array<int, kFiles> none;
      none.fill(-1);
      if (io_uring_register_files(&ring, none.data(), kFiles) < 0) return false;
    }
    // Direct descriptors cannot be closed on exec: none is ever in the process's table. A read
    // leaves the file's access time as it was (which spares the file system an inode write per
    // file) until a file refuses that (see `run`).
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_NOATIME;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    buffer.reset(new char[kFiles * kBytes]);
    return true;
  }
};

ReadBatch::ReadBatch(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
ReadBatch::~ReadBatch() = default;

std::unique_ptr<ReadBatch> ReadBatch::make() {
  auto ring = std::make_unique<Ring>();
  if (!ring->setup()) return nullptr;
  std::unique_ptr<ReadBatch> batch(new ReadBatch(std::move(ring)));
  // A kernel may set the ring up and still refuse its opens (too old for direct opens, or a
  // policy): one trial open of a folder beneath itself decides.
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return nullptr;
  batch->add(top.get(), std::string_view(".", 1), 1);
  batch->run();
  bool works = !batch->ring_->broken && batch->ring_->slots[0].opened == 0;
  batch->clear();
  if (!works) return nullptr;
  return batch;
}

namespace {
std::atomic<bool> enabled{true};
}  // namespace

void ReadBatch::set_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

ReadBatch* ReadBatch::of_thread() {
  if (!enabled.load(std::memory_order_relaxed)) return nullptr;
  thread_local std::unique_ptr<ReadBatch> batch;
  thread_local bool tried = false;
  if (batch && batch->ring_->broken) batch.reset();
  if (!tried) {
    tried = true;
    batch = make();
  }
  if (batch) batch->clear();
  return batch.get();
}

bool ReadBatch::add(int dir, std::string_view name, std::size_t bytes) {
  if (count_ == kFiles) return false;
  auto& slot = ring_->slots[count_++];
  slot.dir = dir;
  slot.name = name.data();
  slot.bytes = static_cast<unsigned>(bytes < kBytes ? bytes : kBytes);
  slot.opened = slot.read = -ECANCELED;
  return true;
}

void ReadBatch::run() {
  auto& r = *ring_;
  // Per file: the open into slot i of the ring's table, linked to the read of that slot (which
  // is cancelled when the open fails), and the close of the slot, which runs however the read
  // ended. The user data tells the step (i * 3 + step).
  // The ring holds a whole batch: its queue is empty whenever a batch begins.
  if (r.broken || io_uring_sq_space_left(&r.ring) < count_ * 3) {
    r.broken = true;
    return;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    auto& slot = r.slots[i];
    auto index = static_cast<unsigned>(i);
    io_uring_sqe* open = io_uring_get_sqe(&r.ring);
    io_uring_prep_openat2_direct(open, slot.dir, slot.name, &r.how, index);
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(open, i * 3);
    io_uring_sqe* read = io_uring_get_sqe(&r.ring);
    io_uring_prep_read(read, static_cast<int>(index), r.buffer.get() + i * kBytes, slot.bytes, 0);
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(read, i * 3 + 1);
    io_uring_sqe* close = io_uring_get_sqe(&r.ring);
    io_uring_prep_close_direct(close, index);
    io_uring_sqe_set_data64(close, i * 3 + 2);
  }
  std::size_t owed = count_ * 3;
  while (owed > 0) {
    int submitted = io_uring_submit_and_wait(&r.ring, 1);
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
      r.broken = true;
      return;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&r.ring, head, cqe) {
      ++seen;
      auto data = io_uring_cqe_get_data64(cqe);
      auto& slot = r.slots[data / 3];
      if (data % 3 == 0) slot.opened = cqe->res < 0 ? cqe->res : 0;
      if (data % 3 == 1) slot.read = cqe->res;
    }
    io_uring_cq_advance(&r.ring, seen);
    owed -= seen < owed ? seen : owed;
  }
  // Only the owner of a file (or a process that may act as any owner) may leave its access time
  // alone: a file of another user refuses the open with EPERM. The caller reads such a file on its
  // own, and this ring opens files the usual way from then on.
  for (std::size_t i = 0; i < count_; ++i)
    if (r.slots[i].opened == -EPERM) r.how.flags &= ~static_cast<std::uint64_t>(O_NOATIME);
}

ReadBatch::Got ReadBatch::got(std::size_t i) const {
  const auto& slot = ring_->slots[i];
  if (ring_->broken) return {-EIO, {}};
  if (slot.opened < 0) return {slot.opened, {}};
  if (slot.read < 0) return {slot.read, {}};
  return {0, std::string_view(ring_->buffer.get() + i * kBytes, static_cast<std::size_t>(slot.read))};
}

}  // namespace platform
