// A long paste into a program that reads slowly or not at all, through the running server with
// real WebSocket clients and real pseudo-terminals: while the terminal's input queue is full the
// viewer is held back, and every byte arrives, in the order each viewer sent it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../code/panes_fixture.hpp"
#include "server/terminals/socket.hpp"
#include "websocket.hpp"

namespace {

using namespace panes_test;

// A paste as a page sends it, split into messages of about 120 KB: whole lines "<tag><7 digits>\n",
// numbered on from one message to the next.
constexpr std::size_t kLine = 9;
constexpr std::size_t kLargeLines = 120'000 / kLine;
// The most lines a message of at most `kInlineMessage` bytes holds: each line is ten characters of
// JSON (its line feed escaped), beside the sixteen of {"d":"","t":"i"}.
constexpr std::size_t kSmallLines = (server::terminals::kInlineMessage - 16) / (kLine + 1);

struct Paste {
  char tag = 'A';
  std::vector<std::string> messages = {};
  std::size_t lines = 0;
};

// `count` messages of `tag`'s lines; with `alternate`, every second one small enough to be applied
// on the terminals' loop, the others on the blocking pool.
Paste make_paste(char tag, std::size_t count, bool alternate) {
  Paste paste{tag};
  for (std::size_t m = 0; m < count; ++m) {
    std::size_t lines = alternate && m % 2 == 1 ? kSmallLines : kLargeLines;
    std::string text;
    text.reserve(lines * kLine);
    char line[16];
    for (std::size_t i = 0; i < lines; ++i) {
      std::snprintf(line, sizeof line, "%c%07zu\n", tag, paste.lines++);
      text += line;
    }
    paste.messages.push_back(server::compact(Json{{"t", "i"}, {"d", text}}));
  }
  if (alternate) {
    EXPECT_LE(paste.messages[1].size(), server::terminals::kInlineMessage);
  }
  return paste;
}

// What is wrong with `text` as what the pastes typed: each paste's lines whole, all of them and in
// order; the lines of different pastes may interleave. Empty when nothing is.
std::string misfit(const std::string& text, const std::vector<Paste>& pastes) {
  std::map<char, std::size_t> next;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos || end - at != kLine - 1)
      return "a line cut at byte " + std::to_string(at) + ": " + text.substr(at, 20);
    char tag = text[at];
    std::size_t number = std::stoul(text.substr(at + 1, kLine - 2));
    if (number != next[tag])
      return std::string(1, tag) + " line " + std::to_string(number) + " where line " + std::to_string(next[tag]) +
             " was due, at byte " + std::to_string(at);
    ++next[tag];
    at = end + 1;
  }
  for (const auto& paste : pastes)
    if (next[paste.tag] != paste.lines)
      return std::to_string(next[paste.tag]) + " of the " + std::to_string(paste.lines) + " lines of " +
             std::string(1, paste.tag);
  return {};
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

Json error_frame(const std::string& message, int status = 400) {
  return Json{{"message", message}, {"status", status}, {"t", "e"}};
}

// A refused frame sent after a paste: its answer comes once every message before it was applied.
const std::string kMarker = R"({"t":"r","cols":0,"rows":24})";

// The command that makes the terminal raw and silent, says so with "GONOW" and runs `reader` with
// its output into `file`.
std::string raw_command(const std::string& reader, const fs::path& file) {
  return "stty raw -echo; echo GO''NOW; " + reader + " > '" + file.string() + "'";
}

// Reads until the program said "GONOW".
bool until_raw(test::WebSocket& ws) {
  std::string out;
  return test::read_until(ws, [&](const Json&) { return out.find("GONOW") != std::string::npos; }, &out);
}

// The first error frame, read for up to `wait` per frame.
std::optional<Json> first_error(test::WebSocket& ws, std::chrono::milliseconds wait) {
  while (auto text = ws.next(wait)) {
    Json frame = Json::parse(*text);
    if (frame["t"] == "e") return frame;
  }
  return std::nullopt;
}

// Pastes of 10 MB, as fast as the viewers' sockets take them, into a program that reads nothing for
// 3 s or reads slowly: every byte arrives in order, and no frame is refused. Small and large
// messages keep their order across the terminals' loop and the blocking pool; two viewers pasting
// at once each keep their own; a set-up terminal holds its viewer back as a pane does.
TEST(HeldBackPaste, EveryByteArrivesInOrderWithNoRefusal) {
  test::TempDir files("corvelane-paste");
  const fs::path setup_file = files / "setup";
  const std::string busy = "sleep 3; cat";
  Panes p(Panes::Options{.env = {{"CORVELANE_SETUP_COMMAND_CLAUDE", raw_command(busy, setup_file)}}});
  struct Case {
    std::string name;
    std::string reader;  // what reads the paste from the terminal
    int viewers;
    std::size_t messages;  // each viewer's
    bool alternate;
    bool setup;
  } cases[] = {
      {"a busy program", busy, 1, 85, false, false},
      {"a slow program", "while dd bs=4096 count=16 status=none; do sleep 0.01; done", 1, 85, false, false},
      {"small and large messages in turn", busy, 1, 170, true, false},
      {"two viewers at once", busy, 2, 43, false, false},
      {"a set-up terminal", busy, 1, 85, false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = files / ("pane-" + std::to_string(index++));
    std::string path;
    if (c.setup) {
      file = setup_file;
      Json started = ok(p.client().post("/setup", Json{{"engine", "claude"}, {"action", "install"}}));
      path = "/setup/" + started.value("id", std::string()) + "/terminal";
    } else {
      std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
      path = "/panes/" + id + "/terminal";
    }
    std::vector<test::WebSocket> viewers;
    for (int v = 0; v < c.viewers; ++v) {
      viewers.emplace_back(p.server->port(), path);
      ASSERT_EQ(viewers.back().status(), 101);
    }
    if (!c.setup) {
      ASSERT_TRUE(viewers[0].send(server::compact(Json{{"t", "i"}, {"d", raw_command(c.reader, file) + "\r"}})));
    }
    for (auto& ws : viewers) ASSERT_TRUE(until_raw(ws));

    std::vector<Paste> pastes;
    for (int v = 0; v < c.viewers; ++v) pastes.push_back(make_paste(static_cast<char>('A' + v), c.messages, c.alternate));
    std::vector<int> sent(c.viewers, 0);
    {
      std::vector<std::thread> senders;
      for (int v = 0; v < c.viewers; ++v)
        senders.emplace_back([&, v] {
          for (const auto& message : pastes[v].messages) {
            if (!viewers[v].send(message)) return;
            ++sent[v];
          }
          if (viewers[v].send(kMarker)) ++sent[v];
        });
      for (auto& t : senders) t.join();
    }
    std::size_t total = 0;
    for (int v = 0; v < c.viewers; ++v) {
      ASSERT_EQ(sent[v], static_cast<int>(pastes[v].messages.size()) + 1);
      auto error = first_error(viewers[v], 120s);
      ASSERT_TRUE(error) << "viewer " << v;
      ASSERT_EQ(*error, error_frame("Invalid cols")) << "viewer " << v;
      total += pastes[v].lines * kLine;
    }
    EXPECT_TRUE(until([&] { return size_of(file) >= total; }, 120s)) << size_of(file) << " of " << total << " bytes";
    EXPECT_EQ(misfit(test::read_file(file), pastes), "");
  }
}

// A viewer held back when the process ends is let go: it gets the exit frame, and its frames
// after it are answered.
TEST(HeldBackPaste, TheEndOfTheProcessLetsTheViewerGo) {
  test::TempDir files("corvelane-paste");
  Panes p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  test::WebSocket ws(p.server->port(), "/panes/" + id + "/terminal");
  ASSERT_TRUE(ws.send(server::compact(Json{{"t", "i"}, {"d", raw_command("sleep 3; exit 7", files / "none") + "\r"}})));
  ASSERT_TRUE(until_raw(ws));
  Paste paste = make_paste('A', 85, false);
  for (const auto& message : paste.messages) ASSERT_TRUE(ws.send(message));
  ASSERT_TRUE(ws.send(kMarker));
  bool exited = false;
  std::optional<Json> marker;
  while (!exited || !marker) {
    auto text = ws.next(60s);
    ASSERT_TRUE(text) << "exit frame " << exited << ", marker answered " << marker.has_value();
    Json frame = Json::parse(*text);
    if (frame["t"] == "x") {
      EXPECT_EQ(frame, (Json{{"code", 7}, {"t", "x"}}));
      exited = true;
    } else if (frame["t"] == "e" && frame["message"] == "Invalid cols") {
      marker = frame;
    } else if (frame["t"] == "e") {
      EXPECT_TRUE(frame == error_frame("Terminal input queue is full or closed") ||
                  frame == error_frame("Pane is not running", 409))
          << frame;
    }
  }
}

// The connections of the server on loopback `port` whose socket holds bytes the server has not read.
int unread_connections(unsigned short port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, own, remote, state, queues;
    if (row >> slot >> own >> remote >> state >> queues && own == local)
      count += queues.substr(queues.find(':') + 1) != "00000000";
  }
  return count;
}

// While a viewer's paste is held back by a program that reads nothing, another pane's echo comes,
// and the program's stop ends at once, the held viewer with it.
TEST(HeldBackPaste, AHeldViewerDelaysNoOtherPaneNorTheStop) {
  test::TempDir home{"corvelane-paste-home"};
  test::TempDir work{"corvelane-paste-work"};
  unsigned short port = test::free_port();
  test::Program program(
      {.live_home = std::nullopt, .env = test::test_env(home.path(), port), .terminal = {}, .out = std::nullopt, .runner = {}});
  ASSERT_TRUE(test::wait_for_server(port));
  test::Client client(port);
  Json workspace = test::add_workspace(client, work.path());
  auto shell = [&] {
    auto made = client.post("/panes", Json{{"workspaceId", workspace["id"]}, {"kind", "shell"}});
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json()["pane"]["id"].get<std::string>();
  };
  std::string busy = shell(), other = shell();
  test::WebSocket held(port, "/panes/" + busy + "/terminal");
  ASSERT_TRUE(held.send(server::compact(Json{{"t", "i"}, {"d", "stty raw -echo; echo GO''NOW; exec sleep 600\r"}})));
  ASSERT_TRUE(until_raw(held));

  // 40 MB: far more than the queue and the sockets' buffers hold.
  const std::string message = make_paste('A', 1, false).messages.front();
  std::atomic<int> sent{0};
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    for (int i = 0; i < 340 && held.send(message); ++i) ++sent;
    ended = true;
  });
  // A test that failed early ends the program first, which ends the sender's connection.
  struct Join {
    test::Program& program;
    std::thread& t;
    std::atomic<bool>& ended;
    ~Join() {
      if (!ended) {
        program.signal(SIGTERM);
        if (program.wait(10s) < 0) program.signal(SIGKILL);
      }
      t.join();
    }
  } join{program, sender, ended};
  // Held: more was sent than the queue holds, and the server leaves the rest unread.
  ASSERT_TRUE(until([&] { return sent > 20 && unread_connections(port) > 0; }, 60s)) << sent;

  test::WebSocket echo(port, "/panes/" + other + "/terminal");
  ASSERT_TRUE(echo.send(R"({"t":"i","d":"echo EC''HO-$((6*7))\r"})"));
  std::string out;
  EXPECT_TRUE(test::read_until(echo, [&](const Json&) { return out.find("ECHO-42") != std::string::npos; }, &out)) << out;
  EXPECT_FALSE(ended);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(test::kWithinShortLimits), 0);
  EXPECT_TRUE(until([&] { return ended.load(); }));
}

}  // namespace
