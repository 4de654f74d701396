// The short question to an agent program (`probe`): its output read within a time and size
// limit, its process group killed whenever the probe ends.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/core/process.hpp"

namespace server::agents {

// How long a probe may take, reads and wait together.
inline constexpr std::chrono::seconds kProbeLimit{3};
// The most bytes a probe reads of each output stream.
inline constexpr std::size_t kProbeCap = 65536;

struct ProbeAnswer {
  bool success = false;  // the program exited normally with code 0
  // Standard output, a line feed and standard error, invalid UTF-8 replaced by U+FFFD, with
  // white space trimmed at both ends.
  std::string text;
  bool operator==(const ProbeAnswer&) const = default;
};

// Runs `command` as a short question: without the variables of `inherited_agent_env`, standard
// input on the null device, in a process group of its own, reading at most 65,536 bytes of each
// output stream (a program that has more to say blocks), all within 3 s. The whole group gets
// SIGKILL whenever the probe ends, answered or not, and also when the caller drops it. A program
// that cannot start, fails to be read or waited for, or runs past the limit gives no answer;
// nothing is logged.
asio::awaitable<std::optional<ProbeAnswer>> probe(process::Command command);
// The same run as `probe`, answering both streams apart, undecoded.
asio::awaitable<std::optional<process::Output>> probe_output(process::Command command);

}  // namespace server::agents
