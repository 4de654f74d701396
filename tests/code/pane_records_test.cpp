// Pane records: the checks of a creation body over real HTTP with the first failing member
// winning, the titles of agent panes, the default labels, and GET /panes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panes_fixture.hpp"
#include "server/code/panes.hpp"

namespace {

using namespace panes_test;

// Two tests call the server's title and label helpers directly, while the others post bodies to
// /panes on a running test server. Tables pair each body with the answer expected for it, and the
// fixture's workspace is filled in when a body names none. Every server test builds its own Panes,
// so the records one test stores cannot shift the labels or counts seen by another. Default labels
// depend on what is already stored, so the order of creations within a test matters.
TEST(PaneTitle, FirstLineTrimmedAndCutAtSixtyCharacters) {
  // Sixty characters but 90 bytes, 30 of two bytes and 30 of one. It comes back uncut, so the
  // limit counts characters; a cut at 60 bytes would keep only the accented letters.
  std::string sixty;
  for (int i = 0; i < 30; ++i) sixty += "é";  // two bytes each
  for (int i = 0; i < 30; ++i) sixty += "a";
  // Only the first line counts: text after a leading line break is not looked for, so the default
  // title is used, as it is when trimming leaves nothing. Trimming covers the wide space U+3000
  // too. A cut title is 60 characters plus the ellipsis, 61 in all.
  struct Case {
    Json body;
    std::string title;
  } cases[] = {
      {Json::object(), "New agent"},
      {{{"prompt", 5}}, "New agent"},
      {{{"prompt", "fix the login"}}, "fix the login"},
      {{{"prompt", "  fix it \nand more"}}, "fix it"},
      {{{"prompt", "\nfix the login"}}, "New agent"},
      {{{"prompt", " \u3000 \nx"}}, "New agent"},
      {{{"prompt", sixty}}, sixty},
      {{{"prompt", sixty + "b"}}, sixty + "\u2026"},
      {{{"prompt", sixty + "ü\nmore"}}, sixty + "\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::code::initial_title(server::api::Body{c.body}), c.title) << c.body.dump();
}

TEST(PaneLabel, FirstFreeAgentNameThenACount) {
  auto labelled = [](std::vector<Json> labels) {
    std::vector<Json> panes;
    for (auto& l : labels) panes.push_back(Json{{"label", l}});
    return panes;
  };
  EXPECT_EQ(server::code::agent_label({}), "Nora");
  EXPECT_EQ(server::code::agent_label(labelled({"Nora"})), "Ravi");
  // Exact bytes: another case is another label.
  EXPECT_EQ(server::code::agent_label(labelled({"nora", "Ravi"})), "Nora");
  // Ava comes right after Ravi in the list of names, so a taken Theo makes no difference: the
  // first free name wins, whatever the number of names in use.
  EXPECT_EQ(server::code::agent_label(labelled({"Nora", "Ravi", "Theo"})), "Ava");
  std::vector<Json> all;
  for (auto name : server::code::kAgentNames) all.push_back(std::string(name));
  // The sum below rests on this size: 23 names and 17 terminals make 40 text labels. If the list
  // of names changes length, the test stops here.
  ASSERT_EQ(all.size(), 23u);
  for (int i = 0; i < 17; ++i) all.push_back("Terminal");
  // 40 panes with a text label, one without: the next is the 41st.
  auto panes = labelled(all);
  // With every name taken, the number comes from the text labels, 40 + 1 = 41; counting this pane
  // with its numeric label too would give 42.
  panes.push_back(Json{{"label", 7}});
  EXPECT_EQ(server::code::agent_label(panes), "Agent 41");
}

TEST(PaneValidation, EveryMessageAndWhichWins) {
  Panes p;
  std::string b256(256, 'x'), b257(257, 'x');
  // Its 200 characters would fit a limit of 256 but its 400 bytes do not, so the refusal shows
  // that a label is measured in bytes.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "é";  // 400 bytes
  // The prefix has 8 bytes, so the whole comes to exactly 8192, the longest accepted; one row adds
  // a single byte to be refused.
  std::string url8192 = "https://" + std::string(8192 - 8, 'a');
  // Rows with several bad members pin the order: kind before engine, engine before model,
  // besidePaneId before worktreeBranch and prompt, prompt before url, url before direction,
  // direction before workspaceId. Moving a check can change which message a client gets.
  struct Case {
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"engine", "claude"}}, 400, "Invalid kind"},
      {{{"kind", "Agent"}, {"engine", "claude"}}, 400, "Invalid kind"},
      {{{"kind", ""}}, 400, "Invalid kind"},
      {{{"kind", nullptr}}, 400, "Invalid kind"},
      {{{"kind", "agent"}}, 400, "Invalid engine"},
      {{{"kind", "agent"}, {"engine", "Claude"}}, 400, "Invalid engine"},
      {{{"kind", "agent"}, {"engine", "claude"}, {"model", nullptr}}, 400, "Invalid model"},
      {{{"kind", "agent"}, {"engine", "claude"}, {"model", b257}}, 400, "Invalid model"},
      {{{"kind", "shell"}, {"label", b257}}, 400, "Invalid label"},
      {{{"kind", "shell"}, {"label", two_byte}}, 400, "Invalid label"},
      {{{"kind", "shell"}, {"label", std::string("a\0b", 3)}}, 400, "Invalid label"},
      {{{"kind", "shell"}, {"resumeId", ""}}, 400, "Invalid resumeId"},
      {{{"kind", "shell"}, {"tabId", 3}}, 400, "Invalid tabId"},
      {{{"kind", "shell"}, {"besidePaneId", " "}}, 400, "Invalid besidePaneId"},
      {{{"kind", "shell"}, {"worktreeBranch", false}}, 400, "Invalid worktreeBranch"},
      {{{"kind", "shell"}, {"prompt", "  \n "}}, 400, "Invalid prompt"},
      {{{"kind", "shell"}, {"prompt", std::string(131073, 'p')}}, 400, "Invalid prompt"},
      {{{"kind", "browser"}, {"url", 5}}, 400, "Invalid URL"},
      {{{"kind", "browser"}, {"url", "HTTP://example.com"}}, 400, "URL must use http or https"},
      {{{"kind", "browser"}, {"url", "ftp://example.com"}}, 400, "URL must use http or https"},
      {{{"kind", "browser"}, {"url", url8192 + "a"}}, 400, "URL must use http or https"},
      {{{"kind", "shell"}, {"direction", "Row"}}, 400, "Invalid direction"},
      {{{"kind", "shell"}, {"direction", nullptr}}, 400, "Invalid direction"},
      // Several bad members: the first in the order of the checks is reported.
      {{{"kind", "x"}, {"engine", "x"}, {"model", ""}}, 400, "Invalid kind"},
      {{{"kind", "agent"}, {"engine", "x"}, {"model", ""}}, 400, "Invalid engine"},
      {{{"kind", "shell"}, {"prompt", ""}, {"model", ""}}, 400, "Invalid model"},
      {{{"kind", "shell"}, {"label", ""}, {"model", "m"}, {"resumeId", ""}}, 400, "Invalid label"},
      {{{"kind", "shell"}, {"prompt", ""}, {"worktreeBranch", ""}, {"besidePaneId", ""}}, 400, "Invalid besidePaneId"},
      {{{"kind", "shell"}, {"prompt", ""}, {"url", 1}}, 400, "Invalid prompt"},
      {{{"kind", "shell"}, {"direction", "x"}, {"url", 1}}, 400, "Invalid URL"},
      // After the body's own checks come the workspace, the resume id and the tab.
      {{{"kind", "shell"}, {"direction", "x"}, {"workspaceId", ""}}, 400, "Invalid direction"},
      {{{"kind", "shell"}, {"workspaceId", ""}}, 400, "Invalid workspaceId"},
      {{{"kind", "shell"}, {"workspaceId", std::string(129, 'w')}}, 400, "Invalid workspaceId"},
      {{{"kind", "shell"}, {"workspaceId", "nope"}}, 404, "Not found"},
      {{{"kind", "agent"}, {"engine", "codex"}, {"resumeId", "-x"}}, 400, "Invalid resumeId"},
      {{{"kind", "shell"}, {"resumeId", "-x"}, {"tabId", "nope"}}, 400, "Invalid resumeId"},
      {{{"kind", "shell"}, {"tabId", "nope"}}, 404, "Not found"},
      {{{"kind", "browser"}, {"tabId", "nope"}, {"worktreeBranch", "b"}}, 404, "Not found"},
      {{{"kind", "browser"}, {"worktreeBranch", "b"}}, 400, "Browser panes cannot use worktrees"},
      {{{"kind", "shell"}, {"worktreeBranch", "b"}}, 400, "Worktree requires a git workspace"},
      {{{"kind", "shell"}, {"prompt", "x"}, {"cwd", "/"}}, 400, "Unknown field"},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    // Rows that test workspaceId keep their own value. The others need a valid one, or the
    // workspace check would answer before the resume id and tab checks are reached.
    if (!body.contains("workspaceId")) body["workspaceId"] = p.workspace;
    // The body serves as the failure label, cut to 200 bytes because one prompt alone has 131073.
    expect_error(p.client().post("/panes", body), c.status, c.message, c.body.dump().substr(0, 200));
  }
  // A tab of another workspace.
  test::TempDir other_folder;
  auto c = p.client();
  std::string other = test::add_workspace(c, other_folder.path(), "other")["id"];
  Json tab = ok(c.post("/tabs", {{"workspaceId", other}}));
  // The tab exists, so the answer is a 400 about its workspace and not the 404 an unknown tab
  // gets.
  expect_error(p.create({{"kind", "shell"}, {"tabId", tab["id"]}}), 400, "Tab belongs to another workspace");
  // Nothing was created by any refusal, and no worktree folder was made.
  EXPECT_EQ(ok(c.get("/panes")), Json::array());
  // The one tab is the one posted above for the other workspace.
  EXPECT_EQ(p.list(Table::tabs).size(), 1u);
  EXPECT_FALSE(fs::exists(p.server->home() / ".corvelane"));
  EXPECT_TRUE(p.stub.runs().empty());
}

TEST(PaneValidation, LimitsThatPass) {
  Panes p;
  std::string b256(256, 'x');
  std::string url8192 = "https://" + std::string(8192 - 8, 'a');
  struct Case {
    Json body;
  } cases[] = {
      {{{"kind", "browser"}, {"label", b256}, {"url", "http://"}}},
      {{{"kind", "browser"}, {"url", url8192}}},
      {{{"kind", "browser"}, {"engine", 42}, {"model", b256}, {"direction", "column"}}},
      {{{"kind", "browser"}, {"url", "https://a"}, {"resumeId", "r"}}},
  };
  for (const auto& c : cases) {
    auto made = p.make(c.body);
    for (const char* member : {"label", "url", "engine", "model", "resumeId"}) {
      // Only members the body gave are compared: an absent label gets a default, and reading a
      // missing key from a const JSON object is not allowed.
      if (c.body.contains(member)) {
        EXPECT_EQ(made["pane"][member], c.body[member]) << member;
      }
    }
    // The direction is checked on creation but not kept in the pane record.
    EXPECT_FALSE(made["pane"].contains("direction"));
  }
}

TEST(PaneLabel, DefaultsLookAtEveryStoredPane) {
  Panes p;
  test::TempDir other_folder;
  auto c = p.client();
  std::string other = test::add_workspace(c, other_folder.path(), "other")["id"];
  EXPECT_EQ(ok(c.get("/panes")), Json::array());
  // A browser pane in another workspace takes the name Nora, so the first agent here becomes Ravi:
  // neither workspace nor kind limits the search for used labels.
  p.make({{"workspaceId", other}, {"kind", "browser"}, {"label", "Nora"}});
  EXPECT_EQ(p.make({{"kind", "agent"}, {"engine", "claude"}})["pane"]["label"], "Ravi");
  EXPECT_EQ(p.make({{"kind", "shell"}})["pane"]["label"], "Terminal");
  EXPECT_EQ(p.make({{"kind", "browser"}})["pane"]["label"], "Browser");
  EXPECT_EQ(p.make({{"kind", "agent"}, {"engine", "codex"}})["pane"]["label"], "Ava");
  auto all = ok(c.get("/panes"));
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> labels;
  for (auto& pane : all) labels.push_back(pane["label"]);
  // The list spans both workspaces and keeps the order of creation.
  EXPECT_EQ(labels, (std::vector<std::string>{"Nora", "Ravi", "Terminal", "Browser", "Ava"}));
}

}  // namespace
