// The stub programs of tests/stubs (a stand-in agent and a stand-in login shell): their control
// folder, the commands that run them, and what their runs recorded.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/process.hpp"
#include "support.hpp"

namespace test {

class Stub {
 public:
  Stub();
  const fs::path& control() const { return dir_.path(); }
  // Writes a control file, for example "version.out", "run.sleep" or "run.exit".
  void set(const std::string& name, std::string_view content) const;
  // Runs the stub agent, or the stub login shell, with this control folder.
  process::Command agent(std::vector<std::string> args) const;
  process::Command shell(std::vector<std::string> args) const;

  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE, in the child's order
    std::string dir;
    std::string stdin_target;  // what standard input was: "/dev/null", a terminal, a pipe
    pid_t pid = 0, group = 0, session = 0;
    // When the record was whole (before the run acted), and when a sleep it was told to take
    // ended: marks to order runs by, from the file system's clock.
    fs::file_time_type began;
    std::optional<fs::file_time_type> slept;
    // The value of an environment variable of the run; nothing when it was not set.
    std::optional<std::string> var(std::string_view name) const;
  };
  // The runs whose records are whole, oldest first.
  std::vector<Run> runs() const;
  // The id of the helper that run `n` (1 for the first) left behind, waiting for it to be written;
  // 0 when none appears.
  pid_t background(int n) const;

 private:
  TempDir dir_;
};

}  // namespace test
