/*
 * Talks to the stub programs through one control folder: settings go in as files, and each run's
 * record comes back from a numbered folder under "runs". The commands carry the folder's path in
 * STUB_CONTROL, so a test writes its settings, starts a command, then reads the records.
 */
#include "stub.hpp"

#include <sstream>

namespace test {

namespace {

// Every item must end in a NUL; text after the last one is dropped. "a\0b\0" gives "a" and "b",
// while "a\0b" gives only "a".
std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    items.push_back(text.substr(start, end - start));
  return items;
}

std::string first_line(const fs::path& file) {
  std::string text = read_file(file);
  return text.substr(0, text.find('\n'));
}

}  // namespace

Stub::Stub() : dir_("corvelane-stub") {}

void Stub::set(const std::string& name, std::string_view content) const { write_file(control() / name, content); }

process::Command Stub::agent(std::vector<std::string> args) const {
  process::Command command(CORVELANE_STUB_AGENT, std::move(args));
  command.set_env("STUB_CONTROL", control().string());
  return command;
}

process::Command Stub::shell(std::vector<std::string> args) const {
  process::Command command(CORVELANE_STUB_SHELL, std::move(args));
  command.set_env("STUB_CONTROL", control().string());
  return command;
}

std::optional<std::string> Stub::Run::var(std::string_view name) const {
  // The '=' test keeps a search for "PATH" from matching "PATHS=x".
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

std::vector<Stub::Run> Stub::runs() const {
  std::vector<Run> runs;
  for (int n = 1;; ++n) {
    fs::path run = control() / "runs" / std::to_string(n);
    // Numbers must have no gaps: the first folder without "complete" ends the list, even if later
    // ones are whole.
    if (!fs::exists(run / "complete")) break;
    Run r;
    r.args = nul_separated(read_file(run / "args"));
    r.env = nul_separated(read_file(run / "env"));
    r.dir = first_line(run / "dir");
    r.stdin_target = first_line(run / "stdin");
    std::istringstream ids(read_file(run / "ids"));
    ids >> r.pid >> r.group >> r.session;
    r.began = fs::last_write_time(run / "complete");
    if (fs::exists(run / "slept")) r.slept = fs::last_write_time(run / "slept");
    runs.push_back(std::move(r));
  }
  return runs;
}

pid_t Stub::background(int n) const { return read_pid(control() / "runs" / std::to_string(n) / "background"); }

}  // namespace test
