// The git runner: every git command of the server goes through here. The synchronous face
// (`output`, `run`) blocks the calling thread without a time limit; the bounded face
// (`git_output`, `checked`) runs through the bounded process runner; the bounded diff blocks and
// stops reading at 1 MiB. None can ever wait for a person: no terminal prompt, no password
// program, no optional repository locks. An empty folder answers 404 "File not found".
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/error.hpp"
#include "server/core/process.hpp"
#include "server/core/runtime.hpp"

namespace server::git {

// The time limit of the bounded runner.
inline constexpr std::chrono::seconds kTimeLimit{60};
// The longest message of a failed bounded command, in characters.
inline constexpr std::size_t kMessageChars = 400;

// Runs `git` (from the server's PATH) in `dir`, on the calling thread, with `input` as its
// standard input (empty: the null device), and returns its exit status and all of both output
// streams, whatever the status. `--literal-pathspecs` comes first unless the first argument is
// "check-ignore". A git or folder that cannot be found answers 404 "File not found".
server::Result<process::Output> output(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       std::string input = {});

// The command of a git child that its caller starts and watches itself: `git {args}` exactly as
// given, in `dir`, with the synchronous runner's environment and without the repository variables
// of the server's environment. An empty folder answers 404 "File not found".
server::Result<process::Command> command(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `output`, judged: status 0 gives standard output as text (invalid UTF-8 replaced, untrimmed);
// any other status answers 400 "Git: " followed by the trimmed standard error.
server::Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs `git` (from the server's PATH) in `dir` through `process::output` under `limit`, the
// shutdown token and a standard-output cap of `cap` bytes, with `--literal-pathspecs` always
// first and an environment that keeps git from waiting for a person or translating its texts.
// Returns the output whatever the exit status, or the runner's error (503 at shutdown, 504 after
// the limit, or a start failure).
asio::awaitable<server::Result<process::Output>> git_output(runtime::Token shutdown, std::filesystem::path dir,
                                                            std::vector<std::string> args, std::size_t cap,
                                                            std::chrono::nanoseconds limit = kTimeLimit);

// Judges a bounded output: status 0 gives standard output as text (untrimmed); any other status
// answers 400 with the trimmed standard error cut to 400 characters, or "Git command failed"
// when that is empty.
server::Result<std::string> checked(process::Output output);

// Limits of the bounded diff.
inline constexpr std::size_t kDiffLimit = 1048576;
inline constexpr std::size_t kDiffCut = 1048558;
inline constexpr std::string_view kDiffMarker = "\n[diff truncated]\n";

// Runs `git --literal-pathspecs {args}` in `dir` (standard error discarded) and returns its standard output as text, at
// most 1 MiB: a longer output stops the read, kills git and ends the text with
// "\n[diff truncated]\n". An exit status other than 0 and 1 of an output that was read whole
// answers 400 "Cannot produce diff".
server::Result<std::string> bounded_diff(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace server::git
