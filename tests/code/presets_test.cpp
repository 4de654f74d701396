// Presets over real HTTP: the seeded records, the save checks, edits and deletion, and launches
// into a new tab with their panes, worktree branches in real repositories, grids and the rollback
// of a launch whose pane fails.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "panes_fixture.hpp"
#include "server/code/presets.hpp"

namespace {

using namespace panes_test;

// Saves and launches presets on a running test server, then compares the answers with the stored
// rows and the published events. Small builders compose the JSON on both sides: some form the
// seats sent in a preset, others the layout tree expected in a launched tab. Saving and launching
// go through HTTP, so seats pass the save checks before a launch sees them; a row those checks
// would refuse has to be put straight into the database. Each test starts with a fresh server
// holding two seeded presets, which is why the expected list sizes and positions are offset by
// two.
Json leaf(const Json& pane) { return Json{{"type", "pane"}, {"paneId", pane["id"]}}; }
// Sizes and children go together by index, one share of the space per child. A child may itself be
// a split, which is how a grid of rows is written.
Json split(const char* direction, std::vector<double> sizes, std::vector<Json> children) {
  return Json{{"type", "split"}, {"direction", direction}, {"sizes", sizes}, {"children", children}};
}

// The members are taken by value, so adding copies leaves shared constants such as kShell
// unchanged; the case without copies relies on that.
Json seat(Json members, int copies = 1) {
  members["copies"] = copies;
  return members;
}
const Json kShell = {{"kind", "shell"}};
const Json kClaude = {{"kind", "agent"}, {"engine", "claude"}};

Json presets(Panes& p) { return ok(p.client().get("/presets")); }

// Saves a preset and returns the stored record.
Json save(Panes& p, const std::string& name, std::vector<Json> seats, bool worktrees = false) {
  // A refused save fails the test through ok and yields null, so callers can read the result as
  // the stored record.
  return ok(p.client().post("/presets", {{"name", name}, {"seats", seats}, {"worktreePerAgent", worktrees}}));
}

// Returns the raw response, not the checked JSON, because some callers expect a refusal.
test::HttpResponse launch(Panes& p, const std::string& preset) {
  return p.client().post("/presets/" + preset + "/launch", {{"workspaceId", p.workspace}});
}

// The folders below the workspace's worktree base folder.
std::vector<std::string> worktree_folders(Panes& p) {
  std::vector<std::string> names;
  fs::path base = p.server->home() / ".corvelane" / "worktrees" / p.workspace;
  // Iterating over a missing folder would throw, and the base folder may not exist, so its absence
  // counts as no worktrees.
  if (!fs::exists(base)) return names;
  for (const auto& entry : fs::directory_iterator(base)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(PresetSlugs, NamesToBranchSlugs) {
  // Each character outside letters and digits becomes its own hyphen, without merging: the space,
  // plus and space in "Agent + dev server" give three. Hyphens at the ends are then dropped, which
  // also removes what the accented first letter of "Équipe" leaves behind.
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Pair", "pair"},
      {"Agent + dev server", "agent---dev-server"},
      {"  --Big_Team v2--  ", "big-team-v2"},
      {"Équipe", "quipe"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::code::preset_slug(c.name), c.slug) << c.name;
  EXPECT_TRUE(std::regex_match(server::code::preset_branch("pair", 3), std::regex("pair-3-[0-9a-f]{4}")));
  // An empty slug still yields a name, but one that starts with a hyphen. Launching such a preset
  // with worktrees is refused, as the rollback test shows.
  EXPECT_TRUE(std::regex_match(server::code::preset_branch("", 1), std::regex("-1-[0-9a-f]{4}")));
}

TEST(Presets, TheTwoSeededPresetsAsStored) {
  Panes p;
  Json list = presets(p);
  ASSERT_EQ(list.size(), 2u);
  Json expected[] = {
      {{"name", "Pair"}, {"worktreePerAgent", false}, {"seats", {seat({{"kind", "agent"}, {"engine", "claude"}}),
                                                                  seat({{"kind", "agent"}, {"engine", "codex"}})}}},
      {{"name", "Agent + dev server"},
       {"worktreePerAgent", false},
       {"seats", {seat({{"kind", "agent"}, {"engine", "claude"}}), seat({{"kind", "shell"}, {"prompt", "pnpm dev"}})}}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    // Works on a copy: the id and time differ on every server and are erased after their own
    // checks, while the untouched list is still needed for the comparison with the database.
    Json record = list[i];
    // The pattern is that of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(record["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(record["createdAt"].is_string());
    record.erase("id");
    record.erase("createdAt");
    EXPECT_EQ(record, expected[i]);
  }
  EXPECT_EQ(list, Json(p.list(Table::presets)));
}

TEST(Presets, SaveChecksStoreNothing) {
  Panes p;
  Json before = presets(p);
  // Builds a body that is valid apart from the seats passed in, so each variation below breaks one
  // thing and the message can be tied to it.
  auto body = [](std::vector<Json> seats) {
    return Json{{"name", "Team"}, {"seats", seats}, {"worktreePerAgent", false}};
  };
  Json no_flag = body({seat(kShell)});
  no_flag.erase("worktreePerAgent");
  Json flag_text = body({seat(kShell)});
  flag_text["worktreePerAgent"] = "true";
  Json blank = body({seat(kShell)});
  blank["name"] = " ";
  Json long_name = body({seat(kShell)});
  long_name["name"] = std::string(257, 'n');
  Json extra = body({seat(kShell)});
  extra["color"] = "red";
  Json seats_object = body({});
  // The seat is valid in itself; what is refused is an object where an array belongs.
  seats_object["seats"] = seat(kShell);
  Json no_copies = kShell;
  Json float_copies = kShell;
  // Equal to 1 in value but a floating-point number in JSON, which is refused: copies must be an
  // integer.
  float_copies["copies"] = 1.0;
  // The limits are separate: 13 seats fail on the number of seats, while 3 seats of 5 copies pass
  // that and fail on the total of 15 panes. In the last row the copies add up to 11, within the
  // limit, so the answer comes from the seats in order: the missing engine of the second before
  // the 9 copies of the third.
  struct Case {
    const char* what;
    Json body;
    const char* message;
  } cases[] = {
      {"missing worktreePerAgent", no_flag, "Invalid worktreePerAgent"},
      {"text worktreePerAgent", flag_text, "Invalid worktreePerAgent"},
      {"blank name", blank, "Invalid name"},
      {"name of 257 bytes", long_name, "Invalid name"},
      {"unknown member", extra, "Unknown field"},
      {"no seats", body({}), "Preset requires seats"},
      {"seats not an array", seats_object, "Preset requires seats"},
      {"13 seats", body(std::vector<Json>(13, seat(kShell))), "Preset requires seats"},
      {"3 x 5 copies", body({seat(kShell, 5), seat(kShell, 5), seat(kShell, 5)}), "Preset is limited to 12 panes"},
      {"copies 0", body({seat(kShell, 0)}), "Copies must be 1 to 6"},
      {"copies 7", body({seat(kShell, 7)}), "Copies must be 1 to 6"},
      {"copies -1", body({seat(kShell, -1)}), "Copies must be 1 to 6"},
      {"copies 1.0", body({float_copies}), "Copies must be 1 to 6"},
      {"no copies", body({no_copies}), "Copies must be 1 to 6"},
      {"seat with label", body({seat({{"kind", "shell"}, {"label", "x"}})}), "Unknown field"},
      {"seat not an object", body({"shell"}), "Unknown field"},
      {"agent without engine", body({seat({{"kind", "agent"}})}), "Invalid engine"},
      {"unknown kind", body({seat({{"kind", "robot"}})}), "Invalid kind"},
      {"ftp url", body({seat({{"kind", "browser"}, {"url", "ftp://x"}})}), "URL must use http or https"},
      {"first failing seat answers", body({seat(kShell), seat({{"kind", "agent"}}), seat(kShell, 9)}),
       "Invalid engine"},
  };
  for (const auto& c : cases) expect_error(p.client().post("/presets", c.body), 400, c.message, c.what);
  // One comparison after all the refusals is enough, since a single stored or altered preset would
  // make the lists differ.
  EXPECT_EQ(presets(p), before);

  // Twelve panes are reached in two ways, 12 seats of one copy and 2 seats of 6, so the limits
  // themselves are accepted.
  Json twelve = save(p, "Twelve", std::vector<Json>(12, seat(kShell)));
  EXPECT_EQ(twelve["seats"].size(), 12u);
  Json six_and_six = save(p, "Halves", {seat(kClaude, 6), seat(kShell, 6)});
  EXPECT_EQ(presets(p).size(), 4u);
  // Saving publishes no event, and neither does a refused save.
  EXPECT_TRUE(p.published().empty());
}

TEST(Presets, EditsKeepIdCreatedAtAndPlaceDeletionsAnswer204) {
  Panes p;
  Json first = save(p, "First", {seat(kShell)});
  Json second = save(p, "Second", {seat(kClaude, 2)}, true);
  EXPECT_EQ(second["seats"], Json::array({seat(kClaude, 2)}));
  EXPECT_EQ(second["worktreePerAgent"], true);

  Json edit{{"id", first["id"]}, {"name", "First again"}, {"seats", {seat(kShell, 3)}}, {"worktreePerAgent", true}};
  Json edited = ok(p.client().post("/presets", edit));
  // The answer should be the edit exactly as sent plus the original creation time, which the
  // client did not send.
  Json expected = edit;
  expected["createdAt"] = first["createdAt"];
  EXPECT_EQ(edited, expected);
  Json list = presets(p);
  ASSERT_EQ(list.size(), 4u);
  // The seeded presets hold places 0 and 1, so the first one saved is at 2. An edit must not move
  // it behind the second.
  EXPECT_EQ(list[2], expected);
  EXPECT_EQ(list[3], second);

  // An id that is not stored: 404 and nothing stored.
  Json unknown = edit;
  unknown["id"] = "no-such-preset";
  expect_error(p.client().post("/presets", unknown), 404, "Not found");
  EXPECT_EQ(presets(p), list);

  // An id that is not text is replaced by a fresh one.
  Json numbered = edit;
  numbered["id"] = 7;
  Json fresh = ok(p.client().post("/presets", numbered));
  EXPECT_TRUE(fresh["id"].is_string());
  EXPECT_NE(fresh["id"], first["id"]);
  EXPECT_EQ(presets(p).back(), fresh);

  // Deleting an unknown id answers like a real deletion, so repeating a delete does no harm.
  EXPECT_EQ(p.client().del("/presets/no-such-preset").status, 204);
  auto removed = p.client().del("/presets/" + first["id"].get<std::string>());
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // Two seeded, two saved and the fresh one make 5, less the one deleted.
  EXPECT_EQ(presets(p).size(), 4u);
  EXPECT_TRUE(p.published().empty());
}

TEST(PresetLaunch, PairOpensATabWithTwoAgentsSideBySide) {
  Panes p;
  p.stub.set("run.sleep", "600");
  std::string pair = presets(p)[0]["id"];
  Json launched = ok(launch(p, pair));
  ASSERT_EQ(launched["panes"].size(), 2u);
  // These are references into launched, which must stay alive and unchanged while they are used.
  const Json& nora = launched["panes"][0];
  const Json& ravi = launched["panes"][1];
  EXPECT_EQ(nora["label"], "Nora");
  EXPECT_EQ(nora["engine"], "claude");
  EXPECT_EQ(ravi["label"], "Ravi");
  EXPECT_EQ(ravi["engine"], "codex");
  for (const auto& pane : launched["panes"]) {
    EXPECT_FALSE(pane.contains("worktree"));
    // The number of copies belongs to the seat and must not leak into the pane record made from
    // it.
    EXPECT_FALSE(pane.contains("copies"));
  }
  const Json& tab = launched["tab"];
  EXPECT_EQ(tab["title"], "Pair");
  EXPECT_EQ(nora["tabId"], tab["id"]);
  EXPECT_EQ(tab["layout"], split("row", {0.5, 0.5}, {leaf(nora), leaf(ravi)}));
  EXPECT_EQ(p.get(Table::tabs, tab["id"]), tab);
  EXPECT_EQ(Json(p.list(Table::panes)).size(), 2u);

  auto events = p.published();
  ASSERT_FALSE(events.empty());
  // The tab is announced first with a null layout, before its panes are in place, and again at the
  // end with the finished layout. Events in between are not checked here.
  EXPECT_EQ(events.front(), (Json{{"type", "tab.updated"}, {"tab", {{"id", tab["id"]},
                                                                    {"workspaceId", p.workspace},
                                                                    {"title", "Pair"},
                                                                    {"layout", nullptr},
                                                                    {"position", 0},
                                                                    {"createdAt", tab["createdAt"]}}}}));
  EXPECT_EQ(events.back(), (Json{{"type", "tab.updated"}, {"tab", tab}}));
}

TEST(PresetLaunch, BadRequestsCreateNothing) {
  Panes p;
  std::string pair = presets(p)[0]["id"];
  expect_error(p.client().post("/presets/" + pair + "/launch", {{"workspaceId", p.workspace}, {"tabId", "t"}}), 400,
               "Unknown field");
  expect_error(p.client().post("/presets/" + pair + "/launch", Json::object()), 400, "Invalid workspaceId");
  expect_error(p.client().post("/presets/" + pair + "/launch", {{"workspaceId", std::string(129, 'w')}}), 400,
               "Invalid workspaceId");
  expect_error(launch(p, "no-such-preset"), 404, "Not found");
  expect_error(p.client().post("/presets/" + pair + "/launch", {{"workspaceId", "no-such-workspace"}}), 404,
               "Not found");
  // Only a hand-edited database holds seats that are not an array.
  Json broken{{"id", "broken"}, {"name", "Broken"}, {"seats", "shell"}, {"worktreePerAgent", false}};
  // Written directly to the database because POST /presets would refuse these seats. The launch
  // therefore has to check the stored record again.
  ASSERT_TRUE(p.state.lock()->db.put(Table::presets, broken, std::nullopt));
  expect_error(launch(p, "broken"), 400, "Preset requires seats");
  EXPECT_TRUE(p.list(Table::tabs).empty());
  EXPECT_TRUE(p.list(Table::panes).empty());
  // No event at all, not even for a tab made and removed again: these refusals come before
  // anything is created.
  EXPECT_TRUE(p.published().empty());
}

TEST(PresetLaunch, AWorktreeBranchPerAgentCopyNumberedByItsPlace) {
  // Worktrees need a git repository, so the fixture makes the workspace folder one and gives it a
  // first commit.
  Panes p(Panes::Options{.git = true});
  p.stub.set("run.sleep", "600");
  Json pair = save(p, "Pair", {seat(kClaude), seat({{"kind", "agent"}, {"engine", "codex"}})}, true);
  Json launched = ok(launch(p, pair["id"]));
  ASSERT_EQ(launched["panes"].size(), 2u);
  // Branch numbers start at 1 while the panes are indexed from 0.
  for (int n : {1, 2}) {
    const Json& pane = launched["panes"][n - 1];
    std::string branch = pane["worktree"]["branch"];
    EXPECT_TRUE(std::regex_match(branch, std::regex("pair-" + std::to_string(n) + "-[0-9a-f]{4}"))) << branch;
    // The agent must work inside its own worktree, not in the shared workspace folder.
    EXPECT_EQ(pane["cwd"], pane["worktree"]["path"]);
    EXPECT_TRUE(fs::is_directory(pane["worktree"]["path"].get<std::string>()));
  }

  Json mixed = save(p, "Shell, then agent", {seat(kShell), seat(kClaude)}, true);
  Json second = ok(launch(p, mixed["id"]));
  ASSERT_EQ(second["panes"].size(), 2u);
  EXPECT_FALSE(second["panes"][0].contains("worktree"));
  std::string branch = second["panes"][1]["worktree"]["branch"];
  // The comma and the space each turn into a hyphen, hence two in a row. The number is 2 although
  // this is the only branch: the shell gets no worktree but still takes up place 1.
  EXPECT_TRUE(std::regex_match(branch, std::regex("shell--then-agent-2-[0-9a-f]{4}"))) << branch;
  EXPECT_NE(second["tab"]["id"], launched["tab"]["id"]);
  EXPECT_EQ(p.list(Table::tabs).size(), 2u);
}

TEST(PresetLaunch, AFailedPaneRollsTheLaunchBack) {
  Panes p(Panes::Options{.git = true});
  p.stub.set("run.sleep", "600");
  // In both rows the failing pane is the second, so the first already exists and has to be undone.
  // Gemini fails because the fixture gives it no program override by default; "!!!" fails because
  // its empty slug makes a branch that starts with a hyphen, such as "-2-" and four hex digits.
  struct Case {
    const char* what;
    const char* name;
    std::vector<Json> seats;
    const char* message;
  } cases[] = {
      {"second seat without its program", "Duo", {seat(kClaude), seat({{"kind", "agent"}, {"engine", "gemini"}})},
       "Fake mode requires an explicit agent binary override for PTY panes"},
      {"a name without letters or digits", "!!!", {seat(kShell), seat(kClaude)}, "Invalid worktree branch"},
  };
  for (const auto& c : cases) {
    Json preset = save(p, c.name, c.seats, true);
    // Empties the event queue, so the types read below belong to this launch alone.
    p.published();
    expect_error(launch(p, preset["id"]), 400, c.message, c.what);
    EXPECT_TRUE(p.list(Table::panes).empty()) << c.what;
    EXPECT_TRUE(p.list(Table::tabs).empty()) << c.what;
    EXPECT_TRUE(worktree_folders(p).empty()) << c.what;
    auto types = p.published_types();
    ASSERT_FALSE(types.empty()) << c.what;
    // Removing the tab is the last event of the rollback.
    EXPECT_EQ(types.back(), "tab.deleted") << c.what;
  }
  // An empty folder is not enough: git keeps its own list of worktrees, and an entry left there
  // would still name the "duo-" branch.
  std::string worktrees = test::sh("git worktree list --porcelain", p.work.path());
  EXPECT_EQ(worktrees.find("duo-"), std::string::npos) << worktrees;
}

TEST(PresetLaunch, FiveShellsInTwoRows) {
  Panes p;
  p.stub.set("run.sleep", "600");
  Json five = save(p, "Five", {seat(kShell, 2), seat(kShell, 3)});
  Json launched = ok(launch(p, five["id"]));
  const Json& panes = launched["panes"];
  ASSERT_EQ(panes.size(), 5u);
  // Layouts are compared exactly, so this must be the same double the server computes, not a
  // rounded 0.333.
  const double third = 1.0 / 3;
  // Five panes make a top row of 3 and a bottom row of 2. Rows ignore seats: the two copies of the
  // first seat share the top row with the first copy of the second.
  Json grid = split("column", {0.5, 0.5},
                    {split("row", {third, third, third}, {leaf(panes[0]), leaf(panes[1]), leaf(panes[2])}),
                     split("row", {0.5, 0.5}, {leaf(panes[3]), leaf(panes[4])})});
  EXPECT_EQ(launched["tab"]["layout"], grid);
  EXPECT_EQ(p.get(Table::tabs, launched["tab"]["id"])["layout"], grid);
  for (const auto& pane : panes) EXPECT_TRUE(p.live(pane["id"]));
}

}  // namespace
