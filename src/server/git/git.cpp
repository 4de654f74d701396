#include "server/git/git.hpp"

#include <string_view>

#include "server/core/text.hpp"

namespace server::git {

namespace {

// Variables that would point a git child at another repository than the folder it runs in.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",          "GIT_WORK_TREE",
    "GIT_INDEX_FILE",   "GIT_COMMON_DIR",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",    "GIT_PREFIX",
};

process::Command base(const std::filesystem::path& dir, const std::vector<std::string>& args, bool literal) {
  process::Command cmd("git");
  cmd.args.reserve(args.size() + 1);
  if (literal) cmd.args.emplace_back("--literal-pathspecs");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  for (auto name : kRepositoryVariables) cmd.remove_env(std::string(name));
  return cmd;
}

// A command without a folder would run in the server's own working folder; an empty folder is
// answered like a folder that does not exist.
bool no_folder(const std::filesystem::path& dir) { return dir.empty(); }

}  // namespace

server::Result<process::Output> output(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  if (no_folder(dir)) return server::fail(server::ApiError::file_not_found());
  bool literal = args.empty() || args.front() != "check-ignore";
  auto cmd = base(dir, args, literal);
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.set_env("GIT_ASKPASS", "/usr/bin/false");
  return process::output_blocking(cmd);
}

server::Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto out = output(dir, args);
  if (!out) return server::fail(std::move(out.error()));
  if (out->status.success()) return text::lossy_utf8(out->out);
  std::string err = text::lossy_utf8(out->err);
  return server::fail(server::ApiError::bad("Git: " + std::string(text::trim(err))));
}

process::Command command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto cmd = base(dir, args, true);
  cmd.set_env("LC_ALL", "C");
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.set_env("GIT_ASKPASS", "/usr/bin/false");
  cmd.set_env("SSH_ASKPASS", "/usr/bin/false");
  cmd.set_env("SSH_ASKPASS_REQUIRE", "force");
  cmd.set_env("GCM_INTERACTIVE", "never");
  return cmd;
}

asio::awaitable<server::Result<process::Output>> git_output(runtime::Token shutdown, std::filesystem::path dir,
                                                            std::vector<std::string> args, std::size_t cap,
                                                            std::chrono::nanoseconds limit) {
  if (no_folder(dir)) co_return server::fail(server::ApiError::file_not_found());
  co_return co_await process::output(command(dir, args), limit, std::move(shutdown), cap);
}

server::Result<std::string> checked(process::Output output) {
  if (output.status.success()) return text::lossy_utf8(output.out);
  std::string err = text::lossy_utf8(output.err);
  std::string message(text::first_chars(text::trim(err), kMessageChars));
  if (message.empty()) message = "Git command failed";
  return server::fail(server::ApiError::bad(std::move(message)));
}

}  // namespace server::git
