// A running server with a real git repository in a temporary folder, for the git route tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "server/app/serve.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace test {

class GitFixture : public ::testing::Test {
 protected:
  Server server;
  Client client = server.client();
  TempDir dir{"corvelane-git"};

  server::State state() { return *server.impl().control.state(); }

  // Stores a workspace record for `folder` directly and returns its id.
  std::string add_workspace(const fs::path& folder) {
    std::string id = server::uid();
    Json record{{"createdAt", server::now()},
                {"id", id},
                {"name", "ws"},
                {"path", fs::canonical(folder).string()},
                {"pinned", false}};
    auto stored = state().lock()->updated(server::Table::workspaces, record);
    EXPECT_TRUE(stored.has_value());
    return id;
  }

  // A repository with a committer, on branch main, in `folder` (the fixture's folder by default).
  void init_repo(const fs::path& folder = {}) {
    test::init_repo(folder.empty() ? dir.path() : folder);
  }
  std::string git(const std::string& args, const fs::path& folder = {}) {
    return sh("git " + args, folder.empty() ? dir.path() : folder);
  }
  void write(const std::string& rel, std::string_view content) {
    fs::create_directories((dir / rel).parent_path());
    write_file(dir / rel, content);
  }

  // Receives what the activity bus carries from now on.
  bus::Receiver<server::Event> listen() { return state().lock()->activity.subscribe(); }
  // The "git.changed" events received so far, for `id`.
  static int changes(bus::Receiver<server::Event>& rx, const std::string& id) {
    int n = 0;
    for (;;) {
      auto got = rx.try_recv();
      if (!got.is_event()) return n;
      const Json& e = **got.event;
      if (e.value("type", "") == "git.changed") {
        EXPECT_EQ(e, Json({{"type", "git.changed"}, {"workspaceId", id}}));
        ++n;
      }
    }
  }

  HttpResponse status(const std::string& id) { return client.get("/workspaces/" + id + "/git/status"); }
  Json files(const std::string& id) {
    auto res = status(id);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["files"];
  }
};

}  // namespace test
