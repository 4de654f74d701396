// The notification routes over real HTTP: the list and marking read.
#include <gtest/gtest.h>

#include "server/app/serve.hpp"
#include "support.hpp"

namespace {

using test::Json;
using server::Table;

// Each test gets a fresh server, so the list starts empty and no flags carry over from another
// test.
class NotificationRoutes : public ::testing::Test {
 protected:
  // Must stay the first member: the client and the state are both made from it, and members are
  // initialised in declaration order.
  test::Server server;
  test::Client client = server.client();
  server::State state = server.state();

  // Raises a notification about a thread and returns the stored record.
  Json raise(const std::string& title, const std::string& status) {
    // The thread is not stored, only passed to `notify`. The lock is held until the list is read,
    // so no other notification can come in between and the front record, the newest, is the one
    // just raised.
    Json thread{{"id", server::uid()}, {"title", title}};
    auto inner = state.lock();
    EXPECT_TRUE(inner->notify(Table::threads, thread, status));
    return inner->db.list(Table::notifications)->front();
  }

  // Asks over HTTP each time, so the flags are what a client sees, newest first.
  std::vector<bool> read_flags() {
    std::vector<bool> flags;
    for (auto& n : client.get("/notifications").json()) flags.push_back(n["read"].get<bool>());
    return flags;
  }

  test::HttpResponse mark(const Json& body) { return client.post("/notifications/read", body); }
};

Json error(const std::string& message) { return Json{{"error", message}}; }

TEST_F(NotificationRoutes, ListIsEmptyAtFirstThenNewestFirst) {
  auto res = client.get("/notifications");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), Json::array());
  auto a = raise("A", "done"), b = raise("B", "error"), c = raise("C", "waiting");
  EXPECT_EQ(client.get("/notifications").json(), Json::array({c, b, a}));
  EXPECT_EQ(c["title"], "Thread needs you");
  EXPECT_EQ(c["read"], false);
}

TEST_F(NotificationRoutes, MarkingReadAllOrOnlyTheNamedOnes) {
  auto a = raise("A", "done"), b = raise("B", "done"), c = raise("C", "done");
  // Subscribed after the three notifications were raised, so whatever arrives here could only come
  // from marking.
  auto activity = state.lock()->activity.subscribe();
  // The steps build on each other. An empty list marks nothing, while a body without `ids` marks
  // everything. Unknown and repeated ids are accepted: b, b and "x" mark only b.
  struct Step {
    Json body;
    std::vector<bool> flags;  // newest first: c, b, a
  } steps[] = {
      {{{"ids", Json::array()}}, {false, false, false}},
      {{{"ids", {"x", ""}}}, {false, false, false}},
      {{{"ids", {b["id"], b["id"], "x"}}}, {false, true, false}},
      {{{"ids", {b["id"], a["id"]}}}, {false, true, true}},
      {Json::object(), {true, true, true}},
  };
  for (auto& step : steps) {
    auto res = mark(step.body);
    EXPECT_EQ(res.status, 204) << step.body.dump();
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(read_flags(), step.flags) << step.body.dump();
  }
  // Records stay whole and in place; nothing is published.
  auto list = client.get("/notifications").json();
  // Only `read` is changed in the raised record before the comparison, so a mark that altered
  // another field or the order would fail.
  for (auto [stored, raised] : {std::pair{list[0], c}, std::pair{list[1], b}, std::pair{list[2], a}}) {
    raised["read"] = true;
    EXPECT_EQ(stored, raised);
  }
  EXPECT_TRUE(activity.try_recv().is_empty());
}

TEST_F(NotificationRoutes, NullIdsMarkEverything) {
  raise("A", "done");
  raise("B", "error");
  EXPECT_EQ(mark({{"ids", nullptr}}).status, 204);
  EXPECT_EQ(read_flags(), std::vector<bool>({true, true}));
}

TEST_F(NotificationRoutes, RefusedBodiesChangeNothing) {
  raise("A", "done");
  // One more than the accepted 10,000. The entries are valid ids in themselves, so only their
  // number is refused.
  std::vector<std::string> many(10'001, "x");
  struct Case {
    Json body;
    std::string message;
  } cases[] = {
      {{{"ids", Json::array()}, {"all", true}}, "Unknown field"},
      {{{"all", true}}, "Unknown field"},
      {{{"ids", "x"}}, "Invalid ids"},
      {{{"ids", {1}}}, "Invalid ids"},
      {{{"ids", {"x", nullptr}}}, "Invalid ids"},
      {{{"ids", Json::object()}}, "Invalid ids"},
      {{{"ids", false}}, "Invalid ids"},
      {{{"ids", {std::string(129, 'i')}}}, "Invalid ids"},
      {{{"ids", many}}, "Invalid ids"},
  };
  // An unknown field is refused even beside a valid `ids`. The messages cut the dumped body to 100
  // characters because one body holds 10,001 entries.
  for (auto& c : cases) {
    auto res = mark(c.body);
    EXPECT_EQ(res.status, 400) << c.body.dump().substr(0, 100);
    EXPECT_EQ(res.json(), error(c.message)) << c.body.dump().substr(0, 100);
  }
  auto raw = client.request("POST", "/notifications/read", "not json", {{"Content-Type", "application/json"}});
  EXPECT_EQ(raw.json(), error("Expected a valid JSON body"));
  raw = client.request("POST", "/notifications/read", "[]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(raw.json(), error("Expected a JSON object"));
  // Read once at the end: had any of the refused bodies marked the notification, the flag would
  // still be true here.
  EXPECT_EQ(read_flags(), std::vector<bool>({false}));
}

TEST_F(NotificationRoutes, TheLargestAcceptedIdListAndIdLength) {
  auto a = raise("A", "done");
  // 9,999 unknown ids of the full 128 bytes plus the real one make exactly 10,000. The real id
  // comes last, so the list must be used to its end.
  std::vector<std::string> ids(9'999, std::string(128, 'i'));
  ids.push_back(a["id"]);
  auto res = mark({{"ids", ids}});
  EXPECT_EQ(res.status, 204) << res.body.substr(0, 200);
  EXPECT_EQ(read_flags(), std::vector<bool>({true}));
}

}  // namespace
