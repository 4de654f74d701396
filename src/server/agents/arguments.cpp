/*
 * Builds the command line of one agent turn and wraps it in a process command. The thread's engine
 * selects one of two argument layouts, and both end with the prompt. The command then gets its
 * folder, an environment without the inherited agent variables, and pipes for its output.
 */
#include "server/agents/arguments.hpp"

#include "server/agents/agent_env.hpp"
#include "server/agents/turn.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/record.hpp"

namespace server::agents {

std::vector<std::string> arguments(const nlohmann::json& thread, const std::string& prompt,
                                   const std::optional<std::string>& resume, const std::vector<std::string>& allowed,
                                   bool effort_flag) {
  std::string model(server::string(thread, "model"));
  std::string effort(server::string(thread, "effort"));
  bool plan = server::string(thread, "mode") == "plan";
  std::vector<std::string> args;
  if (server::string(thread, "engine") == engine_table::kClaude) {
    args = {"-p", "--output-format", "stream-json", "--verbose", "--model", model, "--permission-mode",
            plan ? "plan" : "acceptEdits"};
    if (effort_flag) args.insert(args.end(), {"--effort", effort});
    if (resume) args.insert(args.end(), {"--resume", *resume});
    // Plan mode drops the allowed names; otherwise they travel as one argument, so "A" and "B"
    // become "A,B".
    if (!allowed.empty() && !plan) {
      std::string joined;
      for (const auto& name : allowed) joined += (joined.empty() ? "" : ",") + name;
      args.insert(args.end(), {"--allowedTools", joined});
    }
  } else {
    args = {"exec", "--sandbox", plan ? "read-only" : "workspace-write"};
    if (resume) args.insert(args.end(), {"resume", *resume});
    // This layout passes the effort whatever `effort_flag` says: "max" becomes "xhigh", and any
    // other value goes through unchanged.
    args.insert(args.end(), {"--json", "--skip-git-repo-check", "-m", model, "-c",
                             "model_reasoning_effort=" + (effort == "max" ? std::string("xhigh") : effort)});
  }
  // The "--" ends the options, so a prompt that begins with a dash is still taken as text.
  args.insert(args.end(), {"--", prompt});
  return args;
}

process::Command turn_command(const Turn& turn, const std::filesystem::path& program, const std::string& path,
                              bool effort_flag) {
  process::Command command(program.string(),
                           arguments(turn.thread, turn.prompt, turn.resume, turn.allowed, effort_flag));
  command.current_dir(std::string(server::string(turn.workspace, "path")));
  // The loop keeps the returned temporary list alive, so its names can be moved out.
  for (auto& name : inherited_agent_env()) command.remove_env(std::move(name));
  command.set_env("PATH", path);
  command.new_group = true;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  return command;
}

}  // namespace server::agents
