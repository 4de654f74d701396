// A running test server for the pane routes: SHELL=/bin/bash, the stub agent installed for
// claude, codex and opencode (gemini has no override unless asked), one workspace on a folder of
// its own, and helpers to read what is stored and published.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support_impl.hpp"
#include "server/agents/engines.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"
#include "stub.hpp"
#include "support.hpp"

namespace panes_test {

using namespace std::chrono_literals;
using server::Table;
using test::Json;
namespace fs = std::filesystem;

using test::until;

inline void expect_error(const test::HttpResponse& res, int status, const std::string& message,
                         const std::string& what = "") {
  EXPECT_EQ(res.status, status) << what << ": " << res.body;
  EXPECT_EQ(res.json(), (Json{{"error", message}})) << what;
}

inline Json ok(const test::HttpResponse& res) {
  EXPECT_EQ(res.status, 200) << res.body;
  return res.status == 200 ? res.json() : Json();
}

struct Panes {
  test::Stub stub;
  test::TempDir work{"corvelane-panes-work"};
  std::optional<test::ScopedEnv> no_gemini;
  std::unique_ptr<test::Server> server;
  server::State state;
  std::string workspace;
  bus::Receiver<server::Event> events;

  struct Options {
    bool git = false;       // the workspace folder is a repository with one commit
    bool gemini = false;    // gemini has its override too
    bool fake_engine = true;
    std::map<std::string, std::string> env = {};
  };

  Panes() : Panes(Options{}) {}
  explicit Panes(Options o) {
    if (o.git) {
      test::init_repo(work.path());
      test::write_file(work / "README.md", "hello\n");
      test::sh("git add README.md && git commit -qm first", work.path());
    }
    test::Server::Options options;
    options.fake_engine = o.fake_engine;
    options.env = std::move(o.env);
    options.env.emplace("STUB_CONTROL", stub.control().string());
    options.env.emplace("SHELL", "/bin/bash");
    for (const char* engine : {"CLAUDE", "CODEX", "OPENCODE"})
      options.env.emplace(std::string("CORVELANE_") + engine + "_BIN", CORVELANE_STUB_AGENT);
    if (o.gemini) options.env.emplace("CORVELANE_GEMINI_BIN", CORVELANE_STUB_AGENT);
    else no_gemini.emplace("CORVELANE_GEMINI_BIN", std::nullopt);
    server = std::make_unique<test::Server>(options);
    take_state();
    auto c = client();
    workspace = test::add_workspace(c, work.path())["id"];
    events = state.lock()->activity.subscribe();
  }
  ~Panes() {
    // The server's own state must be the last: terminals it drops still save their logs.
    state = server::State();
    if (server) server->stop();
  }

  // Stops the server and starts another on the same port, home and database; the stub agent is
  // installed again and the events are those of the new server.
  void restart() {
    state = server::State();
    server->restart();
    take_state();
    events = state.lock()->activity.subscribe();
  }

  test::Client client() const { return server->client(); }
  // Runs `program` for `engine` from now on.
  void install(const std::string& engine, const fs::path& program) {
    std::lock_guard cache(state.engines->cache_mutex);
    state.engines->cache.runtime.binaries[engine] = program;
  }
  test::HttpResponse create(Json body) {
    if (!body.contains("workspaceId")) body["workspaceId"] = workspace;
    return client().post("/panes", body);
  }
  // Creates a pane and returns {pane, tab}.
  Json make(Json body) { return ok(create(std::move(body))); }

  Json get(Table table, const std::string& id) {
    auto record = state.lock()->db.get(table, id);
    return record ? *record : Json();
  }
  std::vector<Json> list(Table table) {
    auto all = state.lock()->db.list(table);
    return all ? *all : std::vector<Json>{};
  }
  bool live(const std::string& id) { return state.lock()->terminals.count(id) > 0; }
  // The events published since the last call, but the watcher's "git.changed": it announces what
  // changed in the repository (a worktree made for a pane among it) whenever its check ends, which
  // on a loaded machine can be after the request that caused it has been answered.
  std::vector<Json> published() {
    auto all = test::drain(events);
    std::erase_if(all, [](const Json& e) { return e["type"] == "git.changed"; });
    return all;
  }
  // The types of the events published since the last call.
  std::vector<std::string> published_types() {
    std::vector<std::string> types;
    for (auto& e : published()) types.push_back(e["type"]);
    return types;
  }

 private:
  void take_state() {
    state = server->state();
    {
      std::lock_guard cache(state.engines->cache_mutex);
      for (const char* engine : {"claude", "codex", "gemini", "opencode"})
        state.engines->cache.runtime.binaries[engine] = CORVELANE_STUB_AGENT;
    }
  }
};

}  // namespace panes_test
