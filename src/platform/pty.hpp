// Pseudo-terminals: a pair of a given size, the master side's reader and writer, its foreground
// process group and its size. Every descriptor here is close-on-exec; a child gets the slave
// side only by opening it by name (`Master::slave_name`) as its start asks.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.hpp"

namespace platform::pty {

struct Size {
  unsigned short rows = 0;
  unsigned short cols = 0;
};

// Ends a blocked `Reader::read` from any thread. Copies share one signal.
class Waker {
 public:
  // Every read of the reader, running now or later, then ends as at the end of the stream.
  void wake() const;

 private:
  friend class Reader;
  friend class Master;
  std::shared_ptr<UniqueFd> event_;
};

// The reading side of the master, for one reader thread.
class Reader {
 public:
  // Reads up to `size` bytes, waiting for them: the count, or 0 at the end of the stream. The end
  // is reached when no process holds the slave side open any more (the kernel's EIO) and once
  // the waker rang. An interrupted wait or read is retried; other failures are returned.
  std::expected<std::size_t, std::error_code> read(char* data, std::size_t size);
  // Reads up to `size` bytes that are there now, without waiting: the count, or 0 when nothing
  // is (also at the end of the stream, a ring of the waker or a failure, which the next `read`
  // reports). A reader that goes on after `read` with these gathers what the terminal holds into
  // one batch: the kernel gives a terminal's output in pieces of at most 4 KiB a read.
  std::size_t read_ready(char* data, std::size_t size);
  Waker waker() const;

 private:
  friend class Master;
  UniqueFd fd_;
  Waker waker_;
};

// The writing side of the master, for one writer thread.
class Writer {
 public:
  // Writes all of `bytes`, waiting while the terminal's input is full; an interrupted write is
  // retried. The first failure ends it with its error.
  std::error_code write_all(std::string_view bytes);

 private:
  friend class Master;
  UniqueFd fd_;
};

struct Pair;
// Opens a pair of the given size.
std::expected<Pair, std::error_code> open(Size size);

// The master side of a pair. Closing it (dropping the value) hangs up the terminal.
class Master {
 public:
  int fd() const { return fd_.get(); }
  // The device path of the slave side.
  const std::string& slave_name() const { return slave_; }
  // A reader and a writer of their own (duplicated descriptors): they outlive the `Master`.
  std::expected<Reader, std::error_code> reader() const;
  std::expected<Writer, std::error_code> writer() const;
  // A descriptor of its own for an event loop, reading and writing without waiting. The mode
  // belongs to the open terminal, so every descriptor of this master (the `Reader`'s and the
  // `Writer`'s too) no longer waits either: use one or the other way, not both.
  std::expected<UniqueFd, std::error_code> stream() const;
  // The terminal's foreground process group; none when the call fails or names none.
  std::optional<pid_t> foreground() const;
  // Sets the window size (pixel sizes 0); the foreground group gets SIGWINCH from the kernel.
  std::error_code resize(Size size) const;

 private:
  friend std::expected<Pair, std::error_code> open(Size size);
  UniqueFd fd_;
  std::string slave_;
};

struct Pair {
  Master master;
  UniqueFd slave;  // held by the server until the child opened its own; not a controlling terminal
};

}  // namespace platform::pty
