// The tab routes over real HTTP: creation and positions, the listing order, the checks of POST
// and PATCH with their order, layouts checked against the tab's panes, the "tab.updated" events
// on the activity stream, and the code-view paths that have no route yet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support.hpp"
#include "../support_impl.hpp"
#include "server/core/clock.hpp"
#include "server/state/state.hpp"

namespace {

using server::Table;
using test::drain;
using test::Json;
using namespace std::chrono_literals;

// Compares the whole body with the one-member error object, so an extra member in the reply fails
// too. Both checks are non-fatal, so a loop over a table of cases reports each bad case by its
// `what` and carries on.
void expect_error(const test::HttpResponse& res, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(res.status, status) << what << ": " << res.body;
  EXPECT_EQ(res.json(), (Json{{"error", message}})) << what;
}

// A status other than 200 is recorded with the body as explanation, but the body is still parsed
// and returned, so the test goes on with whatever the server sent.
Json ok(const test::HttpResponse& res) {
  EXPECT_EQ(res.status, 200) << res.body;
  return res.json();
}

// Stores a record directly, announcing nothing.
void put(test::Server& server, Table table, const Json& record, const std::string& parent) {
  // The temporary that lock() returns ends with the put statement, so it is gone before the
  // assertion runs and before the test sends its next request.
  auto state = server.state();
  auto stored = state.lock()->db.put(table, record, parent);
  // A fatal assertion returns only from this helper: after a failed put the calling test is marked
  // as failed but keeps running.
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
}

// The id serves as name and as parent key as well. A tab can only be posted to a workspace that
// exists (otherwise the answer is 404), so tests call this first.
void workspace(test::Server& server, const std::string& id) {
  put(server, Table::workspaces,
      {{"id", id}, {"name", id}, {"path", "/tmp"}, {"pinned", false}, {"createdAt", server::now()}}, id);
}

// The tab id goes into the record and is also the parent key. Layout checks compare a layout with
// the panes stored this way.
void pane(test::Server& server, const std::string& id, const std::string& tab_id) {
  put(server, Table::panes, {{"id", id}, {"tabId", tab_id}, {"kind", "shell"}, {"label", id}}, tab_id);
}

// Reads the record from storage rather than over HTTP, so a test can compare a reply with what was
// really kept. A missing record fails the test and gives a null Json.
Json stored_tab(test::Server& server, const std::string& id) {
  auto state = server.state();
  auto record = state.lock()->db.get(Table::tabs, id);
  EXPECT_TRUE(record.has_value());
  return record.value_or(Json());
}

// A receiver sees only what is sent after it subscribed. Subscribe after the setup requests and
// before the ones under test, or the setup's own events show up in drain().
bus::Receiver<server::Event> activity(test::Server& server) {
  auto state = server.state();
  return state.lock()->activity.subscribe();
}

Json P(const std::string& id) { return {{"type", "pane"}, {"paneId", id}}; }
// Gives every child an equal share, for example 1/3 each for three children, so that a refusal of
// such a layout comes from its panes and not from its sizes.
Json row(std::vector<Json> children) {
  std::vector<double> sizes(children.size(), 1.0 / static_cast<double>(children.size()));
  return {{"type", "split"}, {"direction", "row"}, {"sizes", sizes}, {"children", children}};
}

// The next position is the largest one in the workspace plus one. It is neither the number of tabs
// nor the first free gap, which the move to 7 below tells apart.
TEST(Tabs, NewTabsTakeThePositionAfterTheLargest) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  workspace(server, "w2");

  // The second of slack keeps the comparison with createdAt from failing when the timestamp's text
  // is coarser than the system clock.
  auto before = std::chrono::system_clock::now() - 1s;
  Json first = ok(client.post("/tabs", {{"workspaceId", "w1"}}));
  // The count has to come before the lookups: operator[] on a non-const Json inserts null for a
  // missing key, so a reply without "layout" would otherwise pass the null check below.
  EXPECT_EQ(first.size(), 6u) << first;
  EXPECT_EQ(first["workspaceId"], "w1");
  EXPECT_EQ(first["title"], "New tab");
  EXPECT_EQ(first["layout"], nullptr);
  EXPECT_EQ(first["position"], 0);
  // Fatal, because get<std::string>() throws on a value that is not a string.
  ASSERT_TRUE(first["id"].is_string());
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  auto created = clock_text::parse_rfc3339(first["createdAt"].get<std::string>());
  ASSERT_TRUE(created);
  EXPECT_GE(*created, before);
  EXPECT_EQ(stored_tab(server, first["id"]), first);

  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w1"}}))["position"], 1);
  // A PATCH with one field still answers with the whole tab, hence the same six members.
  Json moved = ok(client.patch("/tabs/" + first["id"].get<std::string>(), {{"position", 7}}));
  EXPECT_EQ(moved["position"], 7);
  EXPECT_EQ(moved.size(), 6u) << moved;
  // The workspace now holds positions 7 and 1, so the new tab gets 7 + 1 = 8; counting the tabs
  // would give 2.
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w1"}}))["position"], 8);
  // Another workspace counts its own tabs.
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w2"}}))["position"], 0);

  // Positions that are not non-negative integers do not count; at the largest possible position
  // the next tab shares it.
  put(server, Table::tabs, {{"id", "odd"}, {"workspaceId", "w2"}, {"position", 50.5}}, "w2");
  put(server, Table::tabs, {{"id", "text"}, {"workspaceId", "w2"}, {"position", "60"}}, "w2");
  // The workspace holds 0, 50.5 and "60". Only the 0 counts, so the next position is 1.
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w2"}}))["position"], 1);
  // One more than this value would wrap around to 0 and put the new tab first, so the position
  // stays at the maximum instead.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // This also replaces the fractional position of the directly stored record with one that counts.
  ok(client.patch("/tabs/odd", {{"position", last}}));
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w2"}}))["position"], last);
}

TEST(Tabs, ListingGroupsByWorkspaceBytesThenPosition) {
  test::Server server;
  auto client = server.client();
  // In byte order "w-z" comes before "w-\u00e9" (0x7a < 0xc3).
  const std::string accented = "w-\u00e9", plain = "w-z";
  // The workspace that sorts last is created first, so a listing in creation order could not pass.
  workspace(server, accented);
  workspace(server, plain);
  auto id = [](const Json& tab) { return tab["id"].get<std::string>(); };

  // The tabs are created alternately in the two workspaces, so the expected grouping can't come
  // from storage order. The trailing numbers are the positions they receive.
  Json a0 = ok(client.post("/tabs", {{"workspaceId", accented}, {"title", "a0"}}));  // 0
  Json p0 = ok(client.post("/tabs", {{"workspaceId", plain}, {"title", "p0"}}));     // 0
  Json a1 = ok(client.post("/tabs", {{"workspaceId", accented}, {"title", "a1"}}));  // 1
  Json p1 = ok(client.post("/tabs", {{"workspaceId", plain}, {"title", "p1"}}));     // 1
  Json a2 = ok(client.post("/tabs", {{"workspaceId", accented}, {"title", "a2"}}));  // 2
  // a2 and a0 share position 0: creation order decides. p0 moves behind p1.
  ok(client.patch("/tabs/" + id(a2), {{"position", 0}}));
  ok(client.patch("/tabs/" + id(p0), {{"position", 5}}));
  // Records without a usable position come first within their workspace, in storage order; one
  // without a workspaceId counts as the empty text.
  put(server, Table::tabs, {{"id", "no-position"}, {"workspaceId", plain}, {"title", "x"}}, plain);
  // As a plain number 1.5 would sort between p1 at 1 and p0 at 5; the expected order has it before
  // both.
  put(server, Table::tabs, {{"id", "fraction"}, {"workspaceId", plain}, {"position", 1.5}}, plain);
  // Its parent key is the plain workspace, yet it is listed ahead of that group: the order goes by
  // the record's own workspaceId member, not by the parent it is stored under.
  put(server, Table::tabs, {{"id", "no-workspace"}, {"position", 0}}, plain);

  std::vector<std::string> order;
  for (const auto& tab : ok(client.get("/tabs"))) order.push_back(tab["id"]);
  // The empty workspace text comes first, then "w-z" with its two unusable positions, p1 at 1 and
  // p0 at 5, then the accented workspace with a0 and a2 at 0 and a1 at 1.
  EXPECT_EQ(order, (std::vector<std::string>{"no-workspace", "no-position", "fraction", id(p1), id(p0), id(a0), id(a2),
                                             id(a1)}));
}

// Bodies with two faults pin the order of the checks: unknown members are refused before a bad
// workspaceId, and a bad workspaceId before a bad title.
TEST(Tabs, PostRefusalsStoreAndPublishNothing) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  auto events = activity(server);
  // The lengths mark the limits. A workspaceId of 128 bytes passes the format check and fails only
  // the lookup with 404, while 129 bytes give 400. The NUL case passes its length explicitly,
  // since a plain C string would end at the NUL.
  struct Case {
    std::string what;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"an array", Json::array(), 400, "Expected a JSON object"},
      {"an extra member", {{"workspaceId", "w1"}, {"layout", nullptr}}, 400, "Unknown field"},
      {"an extra member before a bad workspace", {{"workspaceId", 5}, {"x", 1}}, 400, "Unknown field"},
      {"no workspaceId", Json::object(), 400, "Invalid workspaceId"},
      {"only a title", {{"title", "t"}}, 400, "Invalid workspaceId"},
      {"workspaceId as a number", {{"workspaceId", 5}}, 400, "Invalid workspaceId"},
      {"workspaceId null", {{"workspaceId", nullptr}}, 400, "Invalid workspaceId"},
      {"a blank workspaceId", {{"workspaceId", " \t"}}, 400, "Invalid workspaceId"},
      {"a workspaceId of 129 bytes", {{"workspaceId", std::string(129, 'w')}}, 400, "Invalid workspaceId"},
      {"a workspaceId with NUL", {{"workspaceId", std::string("w1\0", 3)}}, 400, "Invalid workspaceId"},
      {"bad workspaceId and title", {{"workspaceId", ""}, {"title", nullptr}}, 400, "Invalid workspaceId"},
      {"title null", {{"workspaceId", "w1"}, {"title", nullptr}}, 400, "Invalid title"},
      {"title as a number", {{"workspaceId", "w1"}, {"title", 1}}, 400, "Invalid title"},
      {"a blank title", {{"workspaceId", "w1"}, {"title", "   "}}, 400, "Invalid title"},
      {"a title of 257 bytes", {{"workspaceId", "w1"}, {"title", std::string(257, 't')}}, 400, "Invalid title"},
      {"an unknown workspace", {{"workspaceId", "nope"}}, 404, "Not found"},
      {"an unknown workspace of 128 bytes", {{"workspaceId", std::string(128, 'w')}}, 404, "Not found"},
  };
  for (const auto& c : cases) expect_error(client.post("/tabs", c.body), c.status, c.message, c.what);
  // The accented letter takes two bytes in UTF-8, so 128 of them make exactly 256 bytes. One more
  // "a" gives 257 bytes in only 129 characters, which shows that the title limit counts bytes.
  std::string two_byte_title;
  for (int i = 0; i < 128; ++i) two_byte_title += "\u00e9";
  expect_error(client.post("/tabs", {{"workspaceId", "w1"}, {"title", two_byte_title + "a"}}), 400, "Invalid title",
               "129 characters, 257 bytes");
  // Sent as raw text, because a Json value can't hold a broken document.
  expect_error(client.request("POST", "/tabs", "{\"workspaceId\":", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body", "broken JSON");
  // The body itself is valid here; the content type alone leads to the same refusal as unreadable
  // JSON.
  expect_error(client.request("POST", "/tabs", R"({"workspaceId":"w1"})", {{"Content-Type", "text/plain"}}), 400,
               "Expected a valid JSON body", "not JSON content");
  // Both checks cover all refusals above at once, so they must stay ahead of the successful posts
  // below.
  EXPECT_EQ(ok(client.get("/tabs")), Json::array());
  EXPECT_TRUE(drain(events).empty());

  // The longest title, and one kept with its blanks.
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w1"}, {"title", two_byte_title}}))["title"], two_byte_title);
  // Blanks are refused only when the title has nothing else; otherwise they are kept, not trimmed.
  EXPECT_EQ(ok(client.post("/tabs", {{"workspaceId", "w1"}, {"title", "  spaced  "}}))["title"], "  spaced  ");
}

// The order is unknown members, title, position, existence of the tab, then layout. So an unknown
// tab with a bad position answers 400, but one with a bad layout answers 404.
TEST(Tabs, PatchRefusalsComeInOrderAndChangeNothing) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  Json tab = ok(client.post("/tabs", {{"workspaceId", "w1"}}));
  const std::string path = "/tabs/" + tab["id"].get<std::string>();
  // Two kinds of bad layout with different messages: this one can't be read as a layout at all,
  // while the next has the right form and fails only when it is validated.
  const Json bad_layout = {{"type", "Row"}};
  const Json one_child = {{"type", "split"}, {"direction", "row"}, {"sizes", {1}}, {"children", {P("p")}}};
  auto events = activity(server);
  struct Case {
    std::string what;
    std::string path;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"an extra member", path, {{"title", "t"}, {"workspaceId", "w1"}}, 400, "Unknown field"},
      {"an extra member before a bad title", path, {{"title", nullptr}, {"createdAt", "x"}}, 400, "Unknown field"},
      {"title null", path, {{"title", nullptr}}, 400, "Invalid title"},
      {"an empty title", path, {{"title", ""}}, 400, "Invalid title"},
      {"a title of 257 bytes", path, {{"title", std::string(257, 't')}}, 400, "Invalid title"},
      {"a bad title before a bad position", path, {{"title", 3}, {"position", -1}}, 400, "Invalid title"},
      {"position -1", path, {{"position", -1}}, 400, "Invalid position"},
      {"position 1.0", path, {{"position", 1.0}}, 400, "Invalid position"},
      {"position 2.0", path, {{"position", 2.0}}, 400, "Invalid position"},
      {"position 1.5", path, {{"position", 1.5}}, 400, "Invalid position"},
      {"position as text", path, {{"position", "2"}}, 400, "Invalid position"},
      {"position null", path, {{"position", nullptr}}, 400, "Invalid position"},
      {"position true", path, {{"position", true}}, 400, "Invalid position"},
      {"a bad position before a bad layout", path, {{"position", "1"}, {"layout", bad_layout}}, 400,
       "Invalid position"},
      {"a layout as text", path, {{"layout", "row"}}, 400, "Invalid layout"},
      {"a layout of the wrong form", path, {{"layout", bad_layout}}, 400, "Invalid layout"},
      {"a readable layout that fails validation", path, {{"layout", one_child}}, 400,
       "Layout must contain each pane in this tab exactly once"},
      {"an unknown tab with a bad layout", "/tabs/nope", {{"layout", bad_layout}}, 404, "Not found"},
      {"an unknown tab with a bad position", "/tabs/nope", {{"position", 1.0}, {"layout", bad_layout}}, 400,
       "Invalid position"},
      {"an unknown tab with a bad title", "/tabs/nope", {{"title", ""}}, 400, "Invalid title"},
      {"an unknown tab", "/tabs/nope", Json::object(), 404, "Not found"},
  };
  // Whole values such as 1.0 and 2.0 are refused as positions too: the JSON number must be written
  // as an integer, not merely equal one.
  for (const auto& c : cases) expect_error(client.patch(c.path, c.body), c.status, c.message, c.what);
  // The exponent form is a float to the server's JSON reader as well.
  expect_error(client.request("PATCH", path, R"({"position":1e2})", {{"Content-Type", "application/json"}}), 400,
               "Invalid position", "position 1e2");
  expect_error(client.request("PATCH", path, "[]", {{"Content-Type", "application/json"}}), 400,
               "Expected a JSON object", "an array");
  expect_error(client.request("PATCH", path, "{", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body", "broken JSON");
  // Some refused bodies also carried a valid field, such as the title "t" beside an unknown
  // member. Equality with the first reply shows that no such part was applied.
  EXPECT_EQ(stored_tab(server, tab["id"]), tab);
  EXPECT_TRUE(drain(events).empty());

  // Position 0, a title of 256 bytes kept with its blanks.
  const std::string title = " " + std::string(254, 't') + " ";
  // The title is 1 + 254 + 1 = 256 bytes, the longest accepted, and both fields change in one
  // request.
  Json changed = ok(client.patch(path, {{"position", 0}, {"title", title}}));
  EXPECT_EQ(changed["position"], 0);
  EXPECT_EQ(changed["title"], title);
  EXPECT_EQ(stored_tab(server, tab["id"]), changed);
}

TEST(Tabs, LayoutsAreCheckedAgainstTheTabsPanes) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  // The three tabs differ in their panes: t1 has two, t2 has one and the last has none. The same
  // layout can thus be right for one tab and wrong for another.
  const std::string t1 = ok(client.post("/tabs", {{"workspaceId", "w1"}}))["id"];
  const std::string t2 = ok(client.post("/tabs", {{"workspaceId", "w1"}}))["id"];
  const std::string empty = ok(client.post("/tabs", {{"workspaceId", "w1"}}))["id"];
  pane(server, "p1", t1);
  pane(server, "p2", t1);
  pane(server, "q1", t2);
  const std::string mismatch = "Layout must contain each pane in this tab exactly once";
  struct Case {
    std::string what;
    std::string tab;
    Json layout;
  } refused[] = {
      {"null on a tab with panes", t1, nullptr},
      {"a pane missing", t1, P("p1")},
      {"a pane twice", t1, row({P("p1"), P("p1")})},
      {"a pane twice beside the rest", t1, row({P("p1"), P("p2"), P("p1")})},
      {"a pane of another tab", t1, row({P("p1"), P("q1")})},
      {"a pane of another tab beside the rest", t1, row({P("p1"), P("p2"), P("q1")})},
      {"an unknown pane", t1, row({P("p1"), P("p2"), P("p9")})},
      {"a pane on a tab without panes", empty, P("q1")},
  };
  for (const auto& c : refused) {
    // Taken anew for each case, so a refused layout that was stored anyway is reported under its
    // own name.
    Json before = stored_tab(server, c.tab);
    expect_error(client.patch("/tabs/" + c.tab, {{"layout", c.layout}}), 400, mismatch, c.what);
    EXPECT_EQ(stored_tab(server, c.tab), before) << c.what;
  }

  // Null on a tab without panes.
  EXPECT_EQ(ok(client.patch("/tabs/" + empty, {{"layout", nullptr}}))["layout"], nullptr);
  // A lone pane needs no split around it. The same layout was refused above for the tab without
  // panes.
  EXPECT_EQ(ok(client.patch("/tabs/" + t2, {{"layout", P("q1")}}))["layout"], P("q1"));

  // A valid layout is stored as sent: integer sizes stay integers, a sum 0.005 short stays short.
  const std::string sent =
      R"({"layout":{"type":"split","direction":"column","sizes":[1,1e-300],"children":[{"type":"pane","paneId":"p2"},)"
      R"({"type":"pane","paneId":"p1"}]}})";
  // Sent as text so that the exact number forms reach the server. The panes are listed as p2, p1,
  // so their order is free as long as each appears once.
  auto res = client.request("PATCH", "/tabs/" + t1, sent, {{"Content-Type", "application/json"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Looks at the raw reply because Json comparison treats 1 and 1.0 as equal and would miss an
  // integer turned into a float.
  EXPECT_NE(res.body.find(R"("sizes":[1,1e-300])"), std::string::npos) << res.body;
  EXPECT_EQ(stored_tab(server, t1)["layout"], Json::parse(sent)["layout"]);
  // The equality check above can't tell the number types apart, so the stored type is checked by
  // itself.
  EXPECT_EQ(stored_tab(server, t1)["layout"]["sizes"][0].type(), Json::value_t::number_unsigned);
  Json short_sum = {{"type", "split"}, {"direction", "row"}, {"sizes", {0.5, 0.495}}, {"children", {P("p1"), P("p2")}}};
  // 0.5 + 0.495 is 0.995: close enough to 1 to be accepted, and not scaled up to 1.
  EXPECT_EQ(ok(client.patch("/tabs/" + t1, {{"layout", short_sum}}))["layout"], short_sum);
}

// The layout used here is one that PATCH refuses when it is sent. A change that leaves the layout
// out must neither check it nor replace it, or such a tab could not even be renamed.
TEST(Tabs, AStoredLayoutThatDoesNotReadIsLeftAsItIs) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  Json odd = {{"id", "t"}, {"workspaceId", "w1"}, {"title", "t"}, {"layout", {{"type", "Row"}}}, {"position", 0},
              {"createdAt", server::now()}};
  put(server, Table::tabs, odd, "w1");
  Json renamed = ok(client.patch("/tabs/t", {{"title", "renamed"}}));
  // The expected record is the original with this one change, so the comparisons also cover the
  // odd layout and createdAt.
  odd["title"] = "renamed";
  EXPECT_EQ(renamed, odd);
  EXPECT_EQ(stored_tab(server, "t"), odd);
}

TEST(Tabs, EveryStoreIsAnnouncedOnTheActivityStream) {
  test::Server server;
  auto client = server.client();
  workspace(server, "w1");
  // Opened before the first tab request, so that request's event can't be missed.
  test::EventStream stream(server.port(), "/activity/stream");
  ASSERT_EQ(stream.status(), 200);
  // The next event other than an engine list or a workspace (the snapshot's).
  auto next = [&] {
    for (;;) {
      auto event = stream.next();
      // When the stream yields nothing more, the null Json matches no announcement and the
      // comparison fails.
      if (!event) return Json();
      if ((*event)["type"] != "engines.updated" && (*event)["type"] != "workspace.updated") return *event;
    }
  };
  // An event carries the complete tab, equal to the reply of the request that caused it, even when
  // only one field changed.
  auto announced = [](const Json& tab) { return Json{{"type", "tab.updated"}, {"tab", tab}}; };

  Json tab = ok(client.post("/tabs", {{"workspaceId", "w1"}, {"title", "first"}}));
  EXPECT_EQ(next(), announced(tab));
  const std::string path = "/tabs/" + tab["id"].get<std::string>();
  Json renamed = ok(client.patch(path, {{"title", "second"}}));
  EXPECT_EQ(next(), announced(renamed));
  // A refused change announces nothing: the next event is the empty change after it.
  expect_error(client.patch(path, {{"position", -1}}), 400, "Invalid position", "refused");
  // An empty change succeeds and is announced although nothing differs. Had the refusal published
  // an identical event, the comparison after the next change would find the leftover one.
  Json same = ok(client.patch(path, Json::object()));
  EXPECT_EQ(same, renamed);
  EXPECT_EQ(next(), announced(renamed));
  // A null layout is accepted because this tab has no panes.
  Json moved = ok(client.patch(path, {{"position", 3}, {"layout", nullptr}}));
  EXPECT_EQ(next(), announced(moved));
  Json other = ok(client.post("/tabs", {{"workspaceId", "w1"}}));
  EXPECT_EQ(next(), announced(other));
  // The only other tab was moved to 3, so this one gets 4.
  EXPECT_EQ(other["position"], 4);
}

TEST(Tabs, LaterCodeViewPathsAreNotFound) {
  test::Server server;
  auto client = server.client();
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/workspaces/x/conversations"},
  };
  // Every request has a JSON body and content type, GET included, and the 404 must carry the usual
  // error object.
  for (const auto& c : cases)
    expect_error(client.request(c.method, c.path, "{}", {{"Content-Type", "application/json"}}), 404, "Not found",
                 std::string(c.method) + " " + c.path);
  // The path of a tab is known: another method of it is not allowed.
  EXPECT_EQ(client.request("POST", "/tabs/x", "{}", {{"Content-Type", "application/json"}}).status, 405);
}

}  // namespace
