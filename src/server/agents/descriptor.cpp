/*
 * Builds the JSON description of one engine from its table row and, for an installed program, from
 * what that program answers. `check_engine` takes the base object from `builtin_descriptor`, which
 * starts no process, then puts its questions side by side and writes the answers over the base. No
 * state is kept between calls; the caller's `Runtime` supplies the program paths and the PATH.
 */
#include "server/agents/descriptor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/agents/auth.hpp"
#include "server/core/engine_table.hpp"

namespace server::agents {

namespace {

using Json = nlohmann::json;

// The built-in row of `id`; an id outside the table takes the last row.
const engine_table::Row& builtin_row(std::string_view id) {
  const engine_table::Row* row = engine_table::find(id);
  return row ? *row : engine_table::kRows.back();
}

// Turns a missing command into an explicit null, so both command keys are present even for an id
// outside the table, whose other fields come from the last row.
Json command_or_null(std::string_view id, std::string_view action) {
  auto command = setup_command(id, action);
  return command ? Json(*command) : Json(nullptr);
}

// Fills the place of a question that is not asked: it has the type of `ask`, so the joined wait
// keeps three results.
asio::awaitable<std::optional<ProbeAnswer>> no_answer() { co_return std::nullopt; }

}  // namespace

std::optional<std::string> setup_command(std::string_view engine, std::string_view action) {
  const engine_table::Row* row = engine_table::find(engine);
  if (!row) return std::nullopt;
  if (action == "install") return std::string(row->install_command);
  if (action == "login") return std::string(row->login_command);
  return std::nullopt;
}

asio::awaitable<std::optional<ProbeAnswer>> ask(std::filesystem::path program, std::vector<std::string> args,
                                                std::string path) {
  process::Command command(program.string(), std::move(args));
  command.set_env("PATH", std::move(path));
  auto answer = probe(std::move(command));
  co_return co_await std::move(answer);
}

Json builtin_descriptor(std::string_view id, const Runtime& runtime) {
  const engine_table::Row& row = builtin_row(id);
  Json models = Json::array();
  for (const auto& model : row.models) models.push_back(Json{{"id", model.id}, {"name", model.name}});
  Json efforts = Json::array();
  for (auto effort : row.efforts) efforts.push_back(effort);
  return Json{
      {"auth", nullptr},
      {"defaultModel", row.default_model},
      {"efforts", std::move(efforts)},
      {"id", id},
      {"installCommand", command_or_null(id, "install")},
      {"installed", runtime.binaries.contains(std::string(id))},
      {"loginCommand", command_or_null(id, "login")},
      {"models", std::move(models)},
      {"name", row.name},
  };
}

std::optional<std::string> version_line(const std::optional<ProbeAnswer>& answer) {
  if (!answer || !answer->success || answer->text.empty()) return std::nullopt;
  std::string_view text = answer->text;
  // Without a line feed `find` gives npos and the whole text is taken. "1.2\r\nbuild 7" gives
  // "1.2\r" here and "1.2" after the next step; a text starting with a line feed gives an empty
  // version, not nothing.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

asio::awaitable<std::pair<Json, std::string>> check_engine(std::string id, Runtime runtime, bool test_mode) {
  using namespace asio::experimental::awaitable_operators;
  Json descriptor = builtin_descriptor(id, runtime);
  // Points into this coroutine's own copy of `runtime`, so it stays valid across the wait below.
  auto program = runtime.binaries.find(id);
  if (program == runtime.binaries.end()) co_return std::pair{std::move(descriptor), std::string()};
  if (test_mode) {
    descriptor["version"] = "test engine";
    co_return std::pair{std::move(descriptor), std::string()};
  }
  // Looked up without the last-row fallback, so an unknown id is not asked for help on another
  // engine's behalf.
  const engine_table::Row* row = engine_table::find(id);
  bool wants_help = row && row->thread_turns;
  // These calls only create awaitables; nothing runs until the `co_await` on the joined one, which
  // is what makes the questions overlap.
  auto version = ask(program->second, {"--version"}, runtime.path);
  auto help = wants_help ? ask(program->second, {"--help"}, runtime.path) : no_answer();
  auto auth = login_state(id, program->second, runtime.path);
  auto all = std::move(version) && std::move(help) && std::move(auth);
  auto [version_answer, help_answer, auth_answer] = co_await std::move(all);
  // Without a version line the key stays absent, while "auth" keeps its null from the base.
  if (auto line = version_line(version_answer)) descriptor["version"] = std::move(*line);
  if (auth_answer) descriptor["auth"] = std::move(*auth_answer);
  std::string help_text = help_answer ? std::move(help_answer->text) : std::string();
  co_return std::pair{std::move(descriptor), std::move(help_text)};
}

}  // namespace server::agents
