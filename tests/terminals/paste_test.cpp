// A long paste into a program that reads slowly or not at all, through the running server with
// real WebSocket clients and real pseudo-terminals: while the terminal's input queue is full the
// viewer is held back, and every byte arrives, in the order each viewer sent it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/terminals/socket.hpp"
#include "typing.hpp"

namespace {

using namespace typing_test;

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

// How many bytes each connection of the server on loopback `port` holds that the server has not
// read.
std::vector<std::size_t> unread_bytes(unsigned short port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::vector<std::size_t> unread;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, own, remote, state, queues;
    if (row >> slot >> own >> remote >> state >> queues && own == local)
      unread.push_back(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return unread;
}

// The connections of the server on loopback `port` whose socket holds bytes the server has not read.
int unread_connections(unsigned short port) {
  int count = 0;
  for (auto bytes : unread_bytes(port)) count += bytes > 0;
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

namespace {

// Viewer A pastes 2 MB as the page sends it; viewer B, once half of it was written, types keys or
// pastes: B's input is written after A's paste, whole, and nothing is lost. A viewer that goes
// mid-paste ends its paste with the end marker, and B's input follows it. (A pauses between its
// halves: here no pause is a stall.)
TEST(WholePaste, AnotherViewersInputWaitsForThePasteToEnd) {
  test::TempDir files("corvelane-paste");
  PasteStall patient(std::chrono::hours(1));
  Panes p;
  const std::string a_text = paste_text('A', 2'000'000);
  const auto a_frames = page_frames(a_text);
  const std::size_t half = a_frames.size() / 2;
  enum class A { finishes, closes, vanishes };
  struct Case {
    std::string name;
    std::vector<std::string> b_frames;
    A a;
  } cases[] = {
      {"a paste", page_frames(kStart + "echo B-PASTED\r" + kEnd), A::finishes},
      {"typed keys", {R"({"t":"i","d":"ec"})", R"({"t":"i","d":"ho B-TY"})", R"({"t":"i","d":"PED\r"})"}, A::finishes},
      {"a long paste", page_frames(paste_text('B', 300'000)), A::finishes},
      {"a paste, A closing mid-paste", page_frames(kStart + "echo B-PASTED\r" + kEnd), A::closes},
      {"typed keys, A gone mid-paste", {R"({"t":"i","d":"echo B-TYPED\r"})"}, A::vanishes},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = files / ("pane-" + std::to_string(index++));
    const std::string path = shell_terminal(p);
    std::optional<test::WebSocket> a(std::in_place, p.server->port(), path);
    test::WebSocket b(p.server->port(), path);
    ASSERT_TRUE(start_recorder(file, {&*a, &b}));
    ASSERT_TRUE(send_all(*a, a_frames, 0, half));
    const std::string a_half = text_of(a_frames, 0, half);
    ASSERT_TRUE(until([&] { return size_of(file) >= a_half.size(); }, 60s));

    // B's first frame, and a marker behind it: once the marker is answered, the first frame was
    // applied, and waits its turn.
    ASSERT_TRUE(b.send(c.b_frames.front()));
    ASSERT_TRUE(b.send(kMarker));
    auto applied = first_error(b, 60s);
    ASSERT_TRUE(applied && *applied == error_frame("Invalid cols"));
    ASSERT_TRUE(send_all(b, c.b_frames, 1));
    ASSERT_TRUE(b.send(kMarker));

    std::string want;
    if (c.a == A::finishes) {
      ASSERT_TRUE(send_all(*a, a_frames, half));
      want = a_text + text_of(c.b_frames);
    } else {
      if (c.a == A::closes) a->close();
      a.reset();
      want = a_half + kEnd + text_of(c.b_frames);
    }
    EXPECT_EQ(difference(recorded(file, want), want), "");
    auto answer = first_error(b, 60s);
    EXPECT_TRUE(answer && *answer == error_frame("Invalid cols"));
  }
}

// Whether `got` is `a` and the texts of `b` (a viewer's frames, each whole) in some order: `a`
// whole, once, and `b`'s texts in order around it, `b` itself whole when `b_whole`.
std::string interleaving(const std::string& got, const std::string& a, const std::vector<std::string>& b, bool b_whole) {
  std::string b_text;
  std::vector<std::size_t> cuts{0};  // where `a` may stand in `b_text`
  for (const auto& text : b) cuts.push_back((b_text += text).size());
  if (b_whole) cuts = {0, b_text.size()};
  for (auto cut : cuts) {
    std::string want = b_text.substr(0, cut) + a + b_text.substr(cut);
    if (got == want) return {};
  }
  return "neither whole before the other: " + difference(got, a + b_text);
}

// Rounds of two viewers typing at once, at random: A pastes as the page does, frame after frame,
// B starts after a random moment and pastes, or types keys. Whatever the timing, the program gets
// each paste whole and everything once: A's paste, and B's keys before or after it.
TEST(WholePaste, TwoViewersAtRandomKeepEachPasteWhole) {
  test::TempDir files("corvelane-paste");
  // A sender descheduled for long is no stall here.
  PasteStall patient(std::chrono::hours(1));
  Panes p;
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("CORVELANE_TEST_SEED")) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::cout << "WholePaste seed " << seed << " (CORVELANE_TEST_SEED repeats it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pick = [&](std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(random); };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path file = files / ("pane-" + std::to_string(round));
    const std::string path = shell_terminal(p);
    test::WebSocket a(p.server->port(), path), b(p.server->port(), path);
    ASSERT_TRUE(start_recorder(file, {&a, &b}));

    const std::string a_text = paste_text('A', pick(1, 2'000'000));
    const auto a_frames = page_frames(a_text, pick(1'000, kPagePiece));
    const bool b_pastes = pick(0, 1) == 1;
    std::vector<std::string> b_texts, b_frames;
    if (b_pastes) {
      std::string text = paste_text('B', pick(1, 200'000));
      b_frames = page_frames(text, pick(1'000, kPagePiece));
      b_texts = {text};
    } else {
      for (std::size_t k = pick(1, 20); k > 0; --k) {
        b_texts.push_back("key" + std::to_string(k) + (k % 3 == 0 ? "\r" : ""));
        b_frames.push_back(server::compact(Json{{"t", "i"}, {"d", b_texts.back()}}));
      }
    }
    const auto a_pause = std::chrono::microseconds(pick(0, 2'000));
    const auto b_start = std::chrono::microseconds(pick(0, 30'000));
    std::atomic<bool> a_sent{false}, b_sent{false};
    std::thread a_thread([&] {
      for (const auto& frame : a_frames) {
        if (!a.send(frame)) return;
        std::this_thread::sleep_for(a_pause);
      }
      a_sent = true;
    });
    std::thread b_thread([&] {
      std::this_thread::sleep_for(b_start);
      b_sent = send_all(b, b_frames);
    });
    a_thread.join();
    b_thread.join();
    ASSERT_TRUE(a_sent && b_sent);
    std::string b_all;
    for (const auto& text : b_texts) b_all += text;
    EXPECT_EQ(interleaving(recorded(file, a_text + b_all, false), a_text, b_texts, b_pastes), "")
        << a_frames.size() << " frames of A, " << b_frames.size() << " of B after " << b_start.count() << " us";
  }
}

}  // namespace
