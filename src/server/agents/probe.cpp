/*
 * Runs a short child process in two layers: the lower one strips the inherited agent variables and
 * collects capped output, the upper one joins both streams and decodes them. A nonzero exit is
 * still an answer; only a failed run gives nothing.
 */
#include "server/agents/probe.hpp"

#include "server/agents/agent_env.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"

namespace server::agents {

asio::awaitable<std::optional<process::Output>> probe_output(process::Command command) {
  for (auto& name : inherited_agent_env()) command.remove_env(std::move(name));
  // Local and never cancelled here, so this token does not end the run early.
  runtime::Token never;
  auto run = process::try_output(std::move(command), kProbeLimit, never, kProbeCap, process::Overflow::Stop);
  auto ran = co_await std::move(run);
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

asio::awaitable<std::optional<ProbeAnswer>> probe(process::Command command) {
  auto run = probe_output(std::move(command));
  auto ran = co_await std::move(run);
  if (!ran) co_return std::nullopt;
  std::string joined = std::move(ran->out);
  joined += '\n';
  joined += ran->err;
  std::string decoded = text::lossy_utf8(joined);
  co_return ProbeAnswer{ran->status.success(), std::string(text::trim(decoded))};
}

}  // namespace server::agents
