// A shell pane's status changes (a typed line end, the housekeeping pass) are stored after the
// `Inner` lock is let go: each "pane.updated" comes after its record is in the database file, the
// statuses come in the order they were decided, and the last one is what is stored.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../code/panes_fixture.hpp"
#include "server/terminals/frames.hpp"
#include "server/terminals/terminal.hpp"

namespace {

using namespace panes_test;

// The pane's record as the database file holds it, read on a connection of its own; null when
// there is none.
Json stored(const fs::path& file, const std::string& id) {
  sqlite3* db = nullptr;
  Json record;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM panes WHERE id=?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        record = Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return record;
}

TEST(PaneStatusWrites, EachEventFollowsItsStoredRecordInOrder) {
  Panes p;
  fs::path file = p.state.inner->inner.db.file().path;
  ASSERT_FALSE(file.empty());
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  ASSERT_TRUE(until([&] { return p.get(Table::panes, id)["alive"] == true; }));
  // The first output lets typed text through; then each line runs a command for a moment.
  ASSERT_TRUE(until([&] {
    auto inner = p.state.lock();
    auto it = inner->terminals.find(id);
    return it != inner->terminals.end() && it->second->output_seen;
  }, 20s));
  (void)p.published();
  std::vector<std::string> statuses;
  auto collect = [&] {
    for (auto& event : p.published()) {
      if (event["type"] != "pane.updated" || event["pane"]["id"] != id) continue;
      // The record is in the file when its event comes: it, or a later change.
      Json now = stored(file, id);
      ASSERT_TRUE(now.is_object()) << event;
      EXPECT_GE(now["updatedAt"].get<std::string>(), event["pane"]["updatedAt"].get<std::string>()) << event;
      statuses.push_back(event["pane"]["status"]);
    }
  };
  for (int line = 0; line < 3; ++line) {
    auto typed = server::terminals::input(p.state, id, Json{{"t", "i"}, {"d", "sleep 0.6\r"}});
    ASSERT_TRUE(typed);
    ASSERT_TRUE(until([&] {
      collect();
      return statuses.size() >= 2 * static_cast<std::size_t>(line + 1) && statuses.back() == "idle";
    }, 20s)) << testing::PrintToString(statuses);
  }
  // Working and idle alternate: no status is published twice or out of turn.
  ASSERT_EQ(statuses.size(), 6u) << testing::PrintToString(statuses);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], i % 2 ? "idle" : "working") << i;
  server::State::flush_writes(*p.state.inner);
  EXPECT_EQ(stored(file, id)["status"], "idle");
  EXPECT_EQ(p.get(Table::panes, id), stored(file, id));
}

}  // namespace
