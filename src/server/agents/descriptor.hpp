// The engine descriptor: the JSON object by which the server describes one agent program to
// clients (name, models, efforts, whether its program was found, login state, install and log-in
// commands, version), built anew at every refresh of the engine list.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/agents/engines.hpp"
#include "server/agents/probe.hpp"

namespace server::agents {

// The command text that installs (action "install") or logs in to (action "login") an engine,
// run by set-up terminals through a login shell. Engine and action are compared exactly; any
// other gives nothing.
std::optional<std::string> setup_command(std::string_view engine, std::string_view action);

// Asks `program` one short question through `probe`, with `args` and PATH set to `path`.
asio::awaitable<std::optional<ProbeAnswer>> ask(std::filesystem::path program, std::vector<std::string> args,
                                                std::string path);

// The descriptor of `id` before any program is asked: the id's row of the engine table (an id
// outside it takes the table's last row), "installed" from `binaries`,
// "auth" null, the install and log-in commands (null when there are none), no "version".
nlohmann::json builtin_descriptor(std::string_view id, const Runtime& runtime);

// The "version" of a probe's answer: the first line of its text (without the line feed and a
// carriage return before it) when the program exited with success and said something; nothing
// otherwise.
std::optional<std::string> version_line(const std::optional<ProbeAnswer>& answer);

// The descriptor of engine `id` and the text its program printed for "--help" (empty unless the
// id's row runs thread turns and that probe answered). In test mode an installed engine gets
// "version" "test engine" and no process starts. Otherwise an installed program is asked
// "--version", for an engine that runs thread turns "--help", and its login state (`login_state`) at the same
// time, each with PATH set to `runtime.path`. Never fails: a probe without an answer only leaves
// its part out ("auth" stays null).
// Answers cancellation: an abandoned check kills its probes and returns what it has.
asio::awaitable<std::pair<nlohmann::json, std::string>> check_engine(std::string id, Runtime runtime,
                                                                      bool test_mode);

}  // namespace server::agents
