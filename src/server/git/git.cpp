#include "server/git/git.hpp"

#include <string_view>

#include "server/core/text.hpp"
#include "server/git/status.hpp"

namespace server::git {

namespace {

// Variables that would point a git child at another repository than the folder it runs in.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",          "GIT_WORK_TREE",
    "GIT_INDEX_FILE",   "GIT_COMMON_DIR",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",    "GIT_PREFIX",
};

// The runners of git, each with its environment; `own` is a child its caller starts itself.
enum class Runner { synchronous, bounded, diff, own };

// The one way a git child is prepared: `git` from the server's PATH in `dir`, with
// `--literal-pathspecs` first (the synchronous runner leaves it out before "check-ignore", a
// caller's own child takes its arguments as given), the
// repository variables removed and the runner's environment set on top of the server's:
//  - every runner: GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0;
//  - synchronous, bounded and own: GIT_ASKPASS=/usr/bin/false;
//  - bounded: LC_ALL=C, SSH_ASKPASS=/usr/bin/false, SSH_ASKPASS_REQUIRE=force, GCM_INTERACTIVE=never.
// An empty folder answers 404 "File not found", as a folder that does not exist: without one the
// child would run in the server's own working folder.
server::Result<process::Command> prepare(Runner runner, const std::filesystem::path& dir,
                                         const std::vector<std::string>& args) {
  if (dir.empty()) return server::fail(server::ApiError::file_not_found());
  bool literal = runner == Runner::bounded || runner == Runner::diff ||
                 (runner == Runner::synchronous && (args.empty() || args.front() != "check-ignore"));
  process::Command cmd("git");
  cmd.args.reserve(args.size() + 1);
  if (literal) cmd.args.emplace_back("--literal-pathspecs");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  for (auto name : kRepositoryVariables) cmd.remove_env(std::string(name));
  if (runner == Runner::bounded) cmd.set_env("LC_ALL", "C");
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  if (runner == Runner::diff) return cmd;
  cmd.set_env("GIT_ASKPASS", "/usr/bin/false");
  if (runner == Runner::synchronous || runner == Runner::own) return cmd;
  cmd.set_env("SSH_ASKPASS", "/usr/bin/false");
  cmd.set_env("SSH_ASKPASS_REQUIRE", "force");
  cmd.set_env("GCM_INTERACTIVE", "never");
  return cmd;
}

}  // namespace

server::Result<process::Command> command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return prepare(Runner::own, dir, args);
}

server::Result<process::Output> output(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       std::string input) {
  auto cmd = prepare(Runner::synchronous, dir, args);
  if (!cmd) return server::fail(std::move(cmd.error()));
  cmd->input = std::move(input);
  return process::output_blocking(*cmd);
}

server::Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto out = output(dir, args);
  if (!out) return server::fail(std::move(out.error()));
  if (out->status.success()) return text::lossy_utf8(out->out);
  std::string err = text::lossy_utf8(out->err);
  return server::fail(server::ApiError::bad("Git: " + std::string(text::trim(err))));
}

asio::awaitable<server::Result<process::Output>> git_output(runtime::Token shutdown, std::filesystem::path dir,
                                                            std::vector<std::string> args, std::size_t cap,
                                                            std::chrono::nanoseconds limit) {
  auto cmd = prepare(Runner::bounded, dir, args);
  if (!cmd) co_return server::fail(std::move(cmd.error()));
  co_return co_await process::output(std::move(*cmd), limit, std::move(shutdown), cap);
}

server::Result<std::string> checked(process::Output output) {
  if (output.status.success()) return text::lossy_utf8(output.out);
  std::string err = text::lossy_utf8(output.err);
  std::string message(text::first_chars(text::trim(err), kMessageChars));
  if (message.empty()) message = "Git command failed";
  return server::fail(server::ApiError::bad(std::move(message)));
}

server::Result<std::string> bounded_diff(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto cmd = prepare(Runner::diff, dir, args);
  if (!cmd) return server::fail(std::move(cmd.error()));
  cmd->err = process::Stdio::Null;
  auto out = process::output_blocking(*cmd, kDiffLimit);
  if (!out) return server::fail(std::move(out.error()));
  if (!out->over) {
    auto code = out->status.exit_code();
    if (!code || (*code != 0 && *code != 1)) return server::fail(server::ApiError::bad("Cannot produce diff"));
  }
  std::string decoded = text::lossy_utf8(out->out);
  if (out->over || decoded.size() > kDiffLimit) {
    std::string cut(text::first_bytes(decoded, kDiffCut));
    cut += kDiffMarker;
    return cut;
  }
  return decoded;
}

}  // namespace server::git
