// Child processes of the server: one way to start a program (an argument vector, never a shell),
// an asynchronous handle on the started child, the bounded runner `process::output` (output cap,
// time limit, cancellation token, whole process group killed at the end) and a synchronous runner
// that collects everything on the calling thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "server/core/error.hpp"
#include "server/core/fd.hpp"
#include "server/core/runtime.hpp"

namespace process {

// What a prepared command does with the child's standard output or standard error. Standard
// input is the null device, or the command's `input` when it has one.
enum class Stdio { Null, Pipe };

// A prepared command: program, arguments, working folder and environment. The environment is the
// server's own (or empty after `clear_env`) with the set and remove operations applied in order.
struct Command {
  // A program name without a slash is looked up on the PATH that the child will see.
  std::string program;
  std::vector<std::string> args;  // the arguments after the program name
  std::filesystem::path dir;      // the working folder; empty keeps the server's own
  bool clear_env = false;
  struct EnvOp {
    std::string name;
    std::optional<std::string> value;  // none: remove the variable
  };
  std::vector<EnvOp> env;
  bool new_group = false;  // the child leads a new process group (group id = its process id)
  // The child leads a new session, and so a new process group as well, whatever `new_group` says.
  bool new_session = false;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // A terminal device: when set, the child leads a new session and opens it as all three
  // standard streams, which makes it the child's controlling terminal; `out`, `err` and the
  // group settings are then not used.
  std::string terminal;
  // The bytes the child reads as its standard input, all there before it starts; empty means
  // the null device.
  std::string input;

  Command() = default;
  explicit Command(std::string program, std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& current_dir(std::filesystem::path d) {
    dir = std::move(d);
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.push_back(EnvOp{std::move(name), std::optional<std::string>(std::move(value))});
    return *this;
  }
  Command& remove_env(std::string name) {
    env.push_back(EnvOp{std::move(name), std::nullopt});
    return *this;
  }
};

// How a child ended: its exit code, or the signal that terminated it.
struct ExitStatus {
  int code = 0;    // the exit code when the child exited; 0 otherwise
  int signal = 0;  // the terminating signal; 0 when the child exited

  bool success() const { return signal == 0 && code == 0; }
  std::optional<int> exit_code() const { return signal == 0 ? std::optional<int>(code) : std::nullopt; }
  bool operator==(const ExitStatus&) const = default;
};

// What a finished run printed: its status and the kept bytes of both output streams.
struct Output {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
  bool over = false;  // `output_blocking` only: standard output went past its limit
};

// The environment a command gives its child, as NAME=VALUE entries.
std::vector<std::string> child_environment(const Command& command);

// A started child with its own pidfd. Its end is observed through the pidfd, so no other child of
// the server is ever reaped by mistake. Dropping a handle whose child was not reaped yet kills
// the child (SIGKILL) and reaps it in the background.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The pipes of the standard streams that were asked as `Stdio::Pipe`; each can be taken once.
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();

  // Waits for the child to end and reaps it. Once reaped, the status is kept and returned again.
  asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
  // Reaps the child when it has ended; nothing otherwise.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread until the child has ended, without reaping it: its process id,
  // group and session stay its own until `reap`, so signals sent to them meanwhile reach no
  // other process. An interrupted wait is retried.
  std::expected<ExitStatus, std::error_code> wait_blocking();
  // `wait_blocking` without blocking: completes, on the executor the child was started with, once
  // the child has ended, and leaves it unreaped.
  asio::awaitable<std::expected<ExitStatus, std::error_code>> ended();
  // Reaps the ended child (blocking while it runs) and returns its status; again after that.
  std::expected<ExitStatus, std::error_code> reap();
  std::optional<ExitStatus> status() const { return status_; }

  // SIGKILL to the child itself, unless it was reaped already.
  void kill();
  // SIGKILL to the whole process group led by the child (the negated process id).
  void kill_group();

 private:
  friend std::expected<Child, std::error_code> try_spawn(const Command&, const asio::any_io_executor&);
  Child(pid_t pid, server::UniqueFd pidfd, server::UniqueFd out, server::UniqueFd err,
        const asio::any_io_executor& ex);

  pid_t pid_ = -1;
  asio::posix::stream_descriptor pidfd_;
  std::optional<asio::posix::stream_descriptor> out_, err_;
  std::optional<ExitStatus> status_;
};

// Starts a command with its pipes bound to `ex`. Standard input is the null device (or the command's input); every other
// descriptor of the server stays closed in the child; the child starts with default signal
// handling. A missing program or working folder answers 404 "File not found"; any other start
// failure 500 "Internal server error" (logged).
server::Result<Child> spawn(const Command& command, const asio::any_io_executor& ex);
// The same start, answering the failure as its error code and logging nothing, for callers to
// whom a child that cannot start is an ordinary outcome.
std::expected<Child, std::error_code> try_spawn(const Command& command, const asio::any_io_executor& ex);

// What a reader does with the bytes of a stream beyond its cap.
enum class Overflow {
  Discard,  // reads the stream to its end and drops them, so the writer never blocks on a full pipe
  Stop,     // stops reading at the cap: a writer with more to say then blocks on the full pipe
};

// Reads a stream to its end, or to its cap when `overflow` is `Stop`, keeping its first `cap`
// bytes. It never reads a byte past the cap with `Stop`. A read error ends it with that error.
asio::awaitable<std::expected<std::string, std::error_code>> capture(asio::posix::stream_descriptor& stream,
                                                                     std::size_t cap,
                                                                     Overflow overflow = Overflow::Discard);

// The most bytes of standard error that `output` keeps.
inline constexpr std::size_t kStderrCap = 65536;

// Runs `command` in a new process group of its own (or a new session, when the command asks for
// one), with standard input on the null device (or the command's input) and both output streams captured: at most `cap`
// bytes of standard output and 65,536 of standard error are kept, and `overflow` says what becomes
// of the rest of each stream. Ends with 504 "Operation timed out" after `limit` (counted from the start), with
// 503 "Operation interrupted" once `token` is cancelled, or with the start or read failure.
// Whatever the end, the whole process group gets SIGKILL and the child is reaped before it
// returns. A non-zero exit status is a normal result.
asio::awaitable<server::Result<Output>> output(Command command, std::chrono::nanoseconds limit,
                                               runtime::Token token, std::size_t cap,
                                               Overflow overflow = Overflow::Discard);

// Why a bounded run gave no output.
struct RunFailure {
  enum class Kind {
    TimedOut,     // the limit passed
    Interrupted,  // the token was cancelled, or the caller gave up
    Error,        // the start, a read or the wait failed
  };
  Kind kind = Kind::Error;
  std::error_code error;  // with `Error`: its cause
};

// The run of `output`, answering its failure as it is and logging nothing, for callers to whom a
// program that cannot start, fails or runs too long is an ordinary outcome.
asio::awaitable<std::expected<Output, RunFailure>> try_output(Command command, std::chrono::nanoseconds limit,
                                                              runtime::Token token, std::size_t cap,
                                                              Overflow overflow = Overflow::Discard);

// Runs `command` on the calling thread (blocking) and collects both output streams, without a
// time limit. Standard input is the null device (or the command's input). The process group setting of the command is
// kept as given. Standard output is kept whole up to `limit` bytes; its first byte beyond that
// kills the child (SIGKILL), ends the reading and sets `over`, and `out` then holds exactly the
// first `limit` bytes. The child is reaped before it returns.
server::Result<Output> output_blocking(const Command& command,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace process
