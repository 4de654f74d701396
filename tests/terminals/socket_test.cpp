// The terminal WebSocket through the running server with a real client: attach and its
// refusals, the replay and exit frames, and the client frames with their error replies; with a
// raw client, frames sent with the handshake and a held viewer whose client goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "../code/panes_fixture.hpp"
#include "loopback.hpp"
#include "server/terminals/socket.hpp"
#include "server/terminals/terminal.hpp"
#include "websocket.hpp"

namespace {

using namespace panes_test;

struct Sockets : Panes {
  test::WebSocket open(const std::string& id, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return test::WebSocket(server->port(), "/panes/" + id + "/terminal", std::move(headers));
  }
};

using test::read_until;

// The answer to a refused client frame.
Json error_frame(const std::string& message, int status = 400) {
  return Json{{"message", message}, {"status", status}, {"t", "e"}};
}

TEST(TerminalSocket, AttachRefusals) {
  Sockets p;
  auto unknown = p.open("nothing");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(Json::parse(unknown.body()), (Json{{"error", "Not found"}}));
  std::string browser = p.make({{"kind", "browser"}})["pane"]["id"];
  auto refused = p.open(browser);
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(Json::parse(refused.body()), (Json{{"error", "Browser panes have no terminal"}}));
  EXPECT_FALSE(p.live(browser));
  std::string shell = p.make({{"kind", "shell"}})["pane"]["id"];
  EXPECT_EQ(p.open(shell, {{"Origin", "https://evil.example"}}).status(), 403);
  auto local = p.open(shell, {{"Origin", "http://vantrel.localhost"}});
  EXPECT_EQ(local.status(), 101);
  auto first = local.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["t"], "o");
}

TEST(TerminalSocket, LiveOutputExitAndTheSocketStaysOpen) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_EQ(ws.status(), 101);
  auto replay = ws.next();
  ASSERT_TRUE(replay);
  EXPECT_EQ(Json::parse(*replay)["t"], "o");
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"echo hel''lo; exit 5\r"})"));
  std::string out;
  ASSERT_TRUE(read_until(ws, [](const Json& f) { return f["t"] == "x"; }, &out));
  EXPECT_NE(out.find("hello"), std::string::npos);
  // Still open: a frame is answered.
  ASSERT_TRUE(ws.send(R"({"t":"r","cols":0,"rows":24})"));
  auto reply = ws.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), error_frame("Invalid cols"));

  // A later viewer gets the history, then the stored exit code.
  auto late = p.open(id);
  auto history = late.next();
  ASSERT_TRUE(history);
  EXPECT_NE(Json::parse(*history)["d"].get<std::string>().find("hello"), std::string::npos);
  auto exit = late.next();
  ASSERT_TRUE(exit);
  EXPECT_EQ(Json::parse(*exit), (Json{{"code", 5}, {"t", "x"}}));
}

TEST(TerminalSocket, FrameTable) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_TRUE(ws.next());
  struct Case {
    std::string frame;
    std::string error;  // empty: accepted, nothing sent back
  } cases[] = {
      {R"({"t":"r","cols":0,"rows":24})", "Invalid cols"},
      {R"({"t":"r","cols":80,"rows":1001})", "Invalid rows"},
      {R"({"t":"r","cols":80.0,"rows":24})", "Invalid cols"},
      {R"({"t":"r","cols":-1,"rows":24})", "Invalid cols"},
      {R"({"t":"r","cols":"80","rows":24})", "Invalid cols"},
      {R"({"t":"r","rows":24})", "Invalid cols"},
      {R"({"t":"r","cols":80,"rows":0})", "Invalid rows"},
      {R"({"t":"x"})", "Unknown terminal frame"},
      {R"({"t":"ii","d":"a"})", "Unknown terminal frame"},
      {R"({})", "Unknown terminal frame"},
      {R"([1])", "Unknown terminal frame"},
      {"hello", "Invalid terminal frame"},
      {R"({"t":"i"})", "Invalid input"},
      {R"({"t":"i","d":5})", "Invalid input"},
      // An acknowledgement counts output frames: a whole number, not negative.
      {R"({"t":"a"})", "Unknown terminal frame"},
      {R"({"t":"a","n":-1})", "Unknown terminal frame"},
      {R"({"t":"a","n":1.5})", "Unknown terminal frame"},
      {R"({"t":"a","n":"1"})", "Unknown terminal frame"},
      {server::compact(Json{{"t", "i"}, {"d", std::string(131073, ' ')}}), "Invalid input"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ws.send(c.frame)) << c.frame.substr(0, 60);
    std::optional<Json> reply;
    // Output frames of the shell may come between.
    ASSERT_TRUE(read_until(ws, [&](const Json& f) {
      if (f["t"] != "e") return false;
      reply = f;
      return true;
    })) << c.frame.substr(0, 60);
    EXPECT_EQ(*reply, error_frame(c.error)) << c.frame.substr(0, 60);
  }
  // A resize reaches the pseudo-terminal whole; typed text of exactly the limit is accepted.
  ASSERT_TRUE(ws.send(R"({"t":"r","cols":700,"rows":40,"extra":true})"));
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"stty size\r"})"));
  std::string out;
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find("40 700") != std::string::npos; }, &out));
  std::string limit = "#" + std::string(131070, 'a') + "\r";
  ASSERT_TRUE(ws.send(server::compact(Json{{"t", "i"}, {"d", limit}})));
  ASSERT_TRUE(ws.send(R"({"t":"x"})"));
  std::optional<Json> reply;
  ASSERT_TRUE(read_until(ws, [&](const Json& f) {
    if (f["t"] != "e") return false;
    reply = f;
    return true;
  }));
  EXPECT_EQ(*reply, error_frame("Unknown terminal frame"));  // the limit itself gave no error
  // A message over the limit ends the connection without an error frame.
  (void)ws.send(server::compact(Json{{"t", "i"}, {"d", std::string(100000, '\x01')}}));  // may be cut off
  EXPECT_FALSE(read_until(ws, [](const Json& f) { return f["t"] == "e"; }));
  EXPECT_TRUE(ws.ended());
}

// What a viewer typed before it read the notice reaches the process: the server reads on until the
// viewer closes.
TEST(TerminalSocket, AViewerThatStopsReadingGetsTheLagNoticeAndAFreshOneTheLastTwoMebibytes) {
  // The viewer's writes stall from the flood's start until the test reads; a loaded machine may
  // take longer than the write deadline to end the flood, which would end the viewer unnoticed.
  struct LongDeadline {
    LongDeadline() { server::terminals::testing::set_write_deadline(240s); }
    ~LongDeadline() { server::terminals::testing::set_write_deadline(0ms); }
  } long_deadline;
  Sockets p;
  test::TempDir scripts("corvelane-socket-scripts");
  fs::path agent = scripts / "agent";
  fs::path go = scripts / "go";
  // Far more than the socket buffers on both sides and the viewer's 512 queued frames hold.
  test::write_file(agent, "#!/bin/bash\nwhile [ ! -e " + go.string() +
                              " ]; do sleep 0.05; done\nyes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 25000000\n"
                              "echo end-of-flood\nexec sleep 600\n");
  fs::permissions(agent, fs::perms::owner_all);
  p.install("claude", agent);
  std::string id = p.make({{"kind", "agent"}, {"engine", "claude"}})["pane"]["id"];
  auto slow = p.open(id);
  ASSERT_TRUE(slow.next());
  test::write_file(go, "");
  auto flooded = [&] {
    auto inner = p.state.lock();
    auto& t = *inner->terminals.at(id);
    std::lock_guard out(t.out);
    return t.scrollback.view().find("end-of-flood") != std::string_view::npos;
  };
  ASSERT_TRUE(until(flooded, 180s));

  // What the socket held still arrives, then the notice. Typed text sent after it, as a page
  // sends keys typed before it read the notice, is applied; the close is answered.
  std::optional<Json> notice;
  ASSERT_TRUE(read_until(slow, [&](const Json& f) {
    if (f["t"] != "e") return false;
    notice = f;
    return true;
  }));
  EXPECT_EQ(*notice, (Json{{"message", "Terminal client fell behind; reconnect to replay scrollback."}, {"t", "e"}}));
  ASSERT_TRUE(slow.send(R"({"t":"i","d":"typed-before-the-notice-was-read\r"})"));
  EXPECT_TRUE(slow.close());
  auto typed = [&] {
    auto inner = p.state.lock();
    auto& t = *inner->terminals.at(id);
    std::lock_guard out(t.out);
    return t.scrollback.view().ends_with("end-of-flood\r\ntyped-before-the-notice-was-read\r\n");
  };
  EXPECT_TRUE(until(typed, 10s));

  // Reconnecting replays the newest 2 MiB of the output, and the pane still runs.
  auto fresh = p.open(id);
  auto replay = fresh.next();
  ASSERT_TRUE(replay);
  std::string text = Json::parse(*replay)["d"];
  EXPECT_EQ(text.size(), 2097152u);  // all ASCII: the cap cuts no character
  EXPECT_TRUE(text.ends_with("end-of-flood\r\ntyped-before-the-notice-was-read\r\n"));
  EXPECT_EQ(text.find("end-of-flood"), text.size() - 14 - 34);
  EXPECT_EQ(p.get(Table::panes, id)["alive"], true);
}

// A viewer that reads, only more slowly than the process prints, slows the process down (as a
// slow terminal would) instead of falling behind: it gets every byte and no lag notice.
TEST(TerminalSocket, AViewerThatReadsSlowlyGetsEveryByteOfAFlood) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto slow = p.open(id);
  ASSERT_TRUE(slow.next());
  std::string out;
  ASSERT_TRUE(slow.send(R"({"t":"i","d":"echo rea''dy\r"})"));
  ASSERT_TRUE(read_until(slow, [&](const Json&) { return out.find("ready") != std::string::npos; }, &out));
  // 40 MB: far more than the socket buffers and the 8 MiB the broadcast holds for a viewer. The
  // marker is not in the command line as it is echoed.
  ASSERT_TRUE(slow.send(
      R"({"t":"i","d":"yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 40000000; echo END$((40+2))\r"})"));
  std::size_t received = 0;
  std::string tail;
  std::optional<Json> error;
  while (auto frame = slow.next(30s)) {
    Json f = Json::parse(*frame);
    if (f["t"] == "e") {
      error = f;
      break;
    }
    if (f["t"] != "o") continue;
    const std::string& d = f["d"].get_ref<const std::string&>();
    received += d.size();
    tail = (tail + d).substr(std::max<std::size_t>(tail.size() + d.size(), 64) - 64);
    if (tail.find("END42") != std::string::npos) break;
    // 6 MB/s: far slower than a shell pane prints.
    std::this_thread::sleep_for(std::chrono::microseconds(d.size() / 6));
  }
  EXPECT_FALSE(error) << error->dump();
  EXPECT_NE(tail.find("END42"), std::string::npos);
  // Every line of `yes` came through, its LF made CR LF by the terminal.
  EXPECT_GE(received, 40000000u + 40000000u / 37);
}

// A flood goes out paced: the pty hands the server a few hundred bytes per read while the client
// keeps up, and every read used to be a frame of its own (thousands a second, each paid for whole
// by a browser). Output that follows output now waits for the pace, so the frames are at most
// one per `kOutputPace` of the run (and one per full merged frame) beside the few that answer
// the typed lines.
TEST(TerminalSocket, AFloodComesInFramesNoMoreOftenThanThePace) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_TRUE(ws.next());
  std::string out;
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"echo rea''dy\r"})"));
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find("ready") != std::string::npos; }, &out));
  constexpr std::size_t kBytes = 3'000'000;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"yes | head -c 3000000; echo END$((40+2))\r"})"));
  std::size_t frames = 0, received = 0;
  std::string tail;
  while (auto frame = ws.next(30s)) {
    Json f = Json::parse(*frame);
    ASSERT_EQ(f["t"], "o") << *frame;
    ++frames;
    const std::string& d = f["d"].get_ref<const std::string&>();
    received += d.size();
    tail = (tail + d).substr(std::max<std::size_t>(tail.size() + d.size(), 64) - 64);
    if (tail.find("END42") != std::string::npos) break;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_NE(tail.find("END42"), std::string::npos);
  EXPECT_GE(received, kBytes + kBytes / 2);  // each LF of `yes` made CR LF
  std::size_t paced = static_cast<std::size_t>(elapsed / server::terminals::kOutputPace);
  std::size_t full = received / server::terminals::kMergeBytes;
  EXPECT_LE(frames, paced + full + 5) << "in " << std::chrono::duration<double>(elapsed).count() << " s";
}

TEST(TerminalSocket, ReplayOnlyTerminalAfterARestartOfTheServer) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto before = p.open(id);
  ASSERT_TRUE(before.next());
  ASSERT_TRUE(before.send(R"({"t":"i","d":"echo saved''text\r"})"));
  std::string out;
  ASSERT_TRUE(read_until(before, [&](const Json&) { return out.find("savedtext") != std::string::npos; }, &out));

  // Another server on the same home and database: the stop ended the socket and saved the log.
  p.restart();
  while (before.next()) {
  }
  EXPECT_TRUE(before.ended());
  EXPECT_FALSE(p.live(id));
  Json pane = p.get(Table::panes, id);
  EXPECT_EQ(pane["alive"], false);
  EXPECT_EQ(pane["status"], "idle");  // it was "working" after the typed line
  EXPECT_FALSE(pane.contains("exitCode"));

  auto ws = p.open(id);
  auto history = ws.next();
  ASSERT_TRUE(history);
  EXPECT_NE(Json::parse(*history)["d"].get<std::string>().find("savedtext"), std::string::npos);
  auto exit = ws.next();
  ASSERT_TRUE(exit);
  EXPECT_EQ(Json::parse(*exit), (Json{{"code", nullptr}, {"t", "x"}}));
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"ls\r"})"));
  auto reply = ws.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), error_frame("Pane is not running", 409));
  ASSERT_TRUE(ws.send(R"({"t":"r","cols":80,"rows":24})"));
  reply = ws.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), error_frame("Pane is not running", 409));
  EXPECT_TRUE(p.live(id));
  // The pane's start takes over the replay-only terminal: its viewer sees the new process.
  ASSERT_EQ(p.client().post("/panes/" + id + "/restart", Json::object()).status, 200);
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"echo again''text\r"})"));
  out.clear();
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find("againtext") != std::string::npos; }, &out));
}

TEST(TerminalSocket, ViewersFollowRestartsAndEndWithThePane) {
  Sockets p;
  test::TempDir scripts("corvelane-socket-scripts");
  fs::path agent = scripts / "agent";
  test::write_file(agent, "#!/bin/bash\necho run-$$\nexec sleep 600\n");
  fs::permissions(agent, fs::perms::owner_all);
  p.install("claude", agent);
  std::string id = p.make({{"kind", "agent"}, {"engine", "claude"}})["pane"]["id"];
  auto a = p.open(id), b = p.open(id);
  std::string seen_a, seen_b;
  ASSERT_TRUE(read_until(a, [&](const Json&) { return seen_a.find("run-") != std::string::npos; }, &seen_a));
  ASSERT_TRUE(read_until(b, [&](const Json&) { return seen_b.find("run-") != std::string::npos; }, &seen_b));
  {
    auto inner = p.state.lock();
    inner->terminals.at(id)->stop();
  }
  ASSERT_TRUE(read_until(a, [](const Json& f) { return f["t"] == "x"; }));
  ASSERT_TRUE(read_until(b, [](const Json& f) { return f["t"] == "x"; }));
  ASSERT_EQ(p.client().post("/panes/" + id + "/restart", Json::object()).status, 200);
  std::string again_a, again_b;
  auto second_run = [](const std::string& text) {
    auto first = text.find("run-");
    return first != std::string::npos && text.find("run-", first + 1) != std::string::npos;
  };
  ASSERT_TRUE(read_until(a, [&](const Json&) { return second_run(seen_a + again_a); }, &again_a));
  ASSERT_TRUE(read_until(b, [&](const Json&) { return second_run(seen_b + again_b); }, &again_b));
  // A third viewer replays both runs.
  auto c = p.open(id);
  auto history = c.next();
  ASSERT_TRUE(history);
  EXPECT_TRUE(second_run(Json::parse(*history)["d"].get<std::string>()));

  ASSERT_EQ(p.client().del("/panes/" + id).status / 100, 2);
  for (auto* ws : {&a, &b, &c}) {
    while (ws->next()) {
    }
    EXPECT_TRUE(ws->ended());
  }
}

// A restarted process starts on a terminal in its initial state, whatever the earlier one left
// on: after the modes the earlier process turned on, the replay and what a viewer that stayed
// gets turn each of them off again before the new process's output.
TEST(TerminalSocket, ARestartedProcessGetsNoModeTheEarlierOneLeftOn) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto stayed = p.open(id);
  ASSERT_TRUE(stayed.next());
  // Focus reports, SGR mouse reports, bracketed paste, application cursor keys, the alternate
  // screen: what a killed editor leaves on.
  ASSERT_TRUE(stayed.send(R"({"t":"i","d":"printf '\\033[?%sh' 1004 1000 1006 2004 1 1049; exit\r"})"));
  ASSERT_TRUE(read_until(stayed, [](const Json& f) { return f["t"] == "x"; }));
  ASSERT_EQ(p.client().post("/panes/" + id + "/restart", Json::object()).status, 200);
  std::string live;
  ASSERT_TRUE(stayed.send(R"({"t":"i","d":"echo new''run\r"})"));
  ASSERT_TRUE(read_until(stayed, [&](const Json&) { return live.find("newrun") != std::string::npos; }, &live));
  auto replay = p.open(id).next();
  ASSERT_TRUE(replay);
  std::string history = Json::parse(*replay)["d"];
  std::size_t run = history.find("newrun");
  ASSERT_NE(run, std::string::npos);
  for (std::string mode : {"1004", "1000", "1006", "2004", "1", "1049"}) {
    std::string on = "\x1b[?" + mode + "h", off = "\x1b[?" + mode + "l";
    std::size_t set = history.rfind(on, run);
    ASSERT_NE(set, std::string::npos) << mode;
    std::size_t reset = history.find(off, set);
    EXPECT_LT(reset, run) << "the replay leaves mode " << mode << " on for the new process";
    EXPECT_NE(live.find(off), std::string::npos) << "the viewer that stayed keeps mode " << mode;
  }
}

// A shell pane in ordinary use through the API and its WebSocket: commands, a window title set by
// an escape sequence, an exit, a restart and the removal. Its record writes (status, title, exit)
// all succeed, and nothing is logged as an error.
TEST(TerminalSocket, AShellPaneInOrdinaryUseLogsNoError) {
  test::LogCapture logs;
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_EQ(ws.status(), 101);
  ASSERT_TRUE(ws.next());
  std::string out;
  auto run = [&](const std::string& line, const std::string& seen) {
    Json frame{{"t", "i"}, {"d", line + "\r"}};
    ASSERT_TRUE(ws.send(frame.dump()));
    ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find(seen) != std::string::npos; }, &out)) << out;
  };
  run("echo one-$((40+2))", "one-42");
  run("sleep 0.3; echo two-$((40+2))", "two-42");
  run("printf '\\033]0;%s\\007' 'a title'; echo three-$((40+2))", "three-42");
  ASSERT_TRUE(until([&] { return p.get(Table::panes, id)["title"] == "a title"; })) << p.get(Table::panes, id);
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"exit 3\r"})"));
  ASSERT_TRUE(read_until(ws, [](const Json& f) { return f["t"] == "x"; }));
  ASSERT_TRUE(until([&] { return p.get(Table::panes, id)["alive"] == false; }));
  ASSERT_EQ(p.client().post("/panes/" + id + "/restart", Json::object()).status, 200);
  out.clear();
  run("echo four-$((40+2))", "four-42");
  ASSERT_EQ(p.client().del("/panes/" + id).status / 100, 2);
  while (ws.next()) {
  }
  EXPECT_TRUE(ws.ended());
  server::State::flush_writes(*p.state.inner);
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

TEST(TerminalSocket, InputBeforeTheFirstOutputWaitsWithItsLimit) {
  Sockets p;
  test::TempDir scripts("corvelane-socket-scripts");
  fs::path agent = scripts / "agent";
  fs::path go = scripts / "go";
  test::write_file(agent, "#!/bin/bash\nstty -echo\nwhile [ ! -e " + go.string() +
                              " ]; do sleep 0.05; done\necho ready\nread line\necho got:$line\nexec sleep 600\n");
  fs::permissions(agent, fs::perms::owner_all);
  p.install("claude", agent);
  std::string id = p.make({{"kind", "agent"}, {"engine", "claude"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_TRUE(ws.next());
  std::string half(65536 - 4, 'a');
  ASSERT_TRUE(ws.send(server::compact(Json{{"t", "i"}, {"d", "abc\r"}})));
  ASSERT_TRUE(ws.send(server::compact(Json{{"t", "i"}, {"d", half}})));
  ASSERT_TRUE(ws.send(server::compact(Json{{"t", "i"}, {"d", std::string(65536, 'b')}})));
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"c"})"));
  auto reply = ws.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), error_frame("Terminal input queue is full"));
  // The line end counted as activity.
  EXPECT_EQ(p.get(Table::panes, id)["status"], "working");
  test::write_file(go, "");
  std::string out;
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find("got:abc") != std::string::npos; }, &out));
}

}  // namespace

namespace {

// The heap the process uses now: what malloc handed out, from its arenas and mapped alone.
std::size_t heap_in_use() {
  auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Prints 2.2 MB of ESC characters in the shell pane `id` through a viewer of its own and waits
// until the shell is quiet again: the scrollback is then 2 MiB of them, and its replay frame
// (six bytes, "\u001b", for each) 12 MiB, far more than the socket buffers of a client that
// never reads take in.
void fill_with_escapes(Sockets& p, const std::string& id) {
  auto ws = p.open(id);
  ASSERT_TRUE(ws.next());
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"head -c 2200000 /dev/zero | tr '\\0' '\\033'; echo fil''led\r"})"));
  std::string out;
  while (out.find("filled") == std::string::npos)
    ASSERT_TRUE(read_until(ws, [](const Json&) { return true; }, &out)) << "the pane stopped printing";
  while (ws.next(1s)) {
  }
}

std::size_t viewers_of(Sockets& p, const std::string& id) {
  auto inner = p.state.lock();
  return inner->terminals.at(id)->output.receiver_count();
}

}  // namespace

// Viewers that never read cost the server one shared replay frame, not a copy each: twenty of
// them on a pane whose replay frame is 12 MiB (stuck in their writes for good) add less than
// three such frames.
TEST(TerminalSocket, ViewersThatNeverReadShareOneReplayFrame) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  fill_with_escapes(p, id);
  std::size_t before = heap_in_use();
  std::vector<test::WebSocket> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(p.open(id));
    ASSERT_EQ(silent.back().status(), 101);
  }
  // A viewer that reads gets the whole frame: it has been built by then.
  {
    auto reading = p.open(id);
    auto replay = reading.next(60s);
    ASSERT_TRUE(replay);
    EXPECT_GT(replay->size(), 12'000'000u);
  }
  std::size_t after = heap_in_use();
  EXPECT_LT(after - std::min(after, before), 36u * 1024 * 1024) << "heap grew by " << (after - before) / 1024 << " KiB";
  EXPECT_TRUE(until([&] { return viewers_of(p, id) == 20; }));
}

// A viewer whose client takes nothing of a write for the whole write deadline is ended; one that
// reads stays.
TEST(TerminalSocket, AWriteWithoutProgressEndsTheViewerAtTheDeadline) {
  server::terminals::testing::set_write_deadline(300ms);
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  fill_with_escapes(p, id);
  ASSERT_TRUE(until([&] { return viewers_of(p, id) == 0; }));
  auto silent = p.open(id);
  ASSERT_EQ(silent.status(), 101);
  EXPECT_EQ(viewers_of(p, id), 1u);
  EXPECT_TRUE(until([&] { return viewers_of(p, id) == 0; }, 30s)) << "the silent viewer is still connected";

  auto reading = p.open(id);
  auto replay = reading.next(60s);
  ASSERT_TRUE(replay);
  // A silent viewer opened after it reaches its deadline after every deadline of the reading
  // viewer's writes: once it is ended, the reading viewer is still served.
  auto late = p.open(id);
  ASSERT_EQ(late.status(), 101);
  ASSERT_TRUE(until([&] { return viewers_of(p, id) == 1; }, 30s));
  ASSERT_TRUE(reading.send(R"({"t":"r","cols":0,"rows":24})"));
  auto reply = reading.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), error_frame("Invalid cols"));
  server::terminals::testing::set_write_deadline(0ms);
}

// A viewer is served apart from the request threads: while every one of them is taken by work
// that does not end, typed keys still reach the shell and its output still reaches the viewer.
TEST(TerminalSocket, KeysAndOutputGoThroughWhileEveryRequestThreadIsTaken) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_EQ(ws.status(), 101);
  std::string seen;
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"echo RE''ADY\r"})"));
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return seen.find("READY") != std::string::npos; }, &seen));

  // More waiting tasks than the server has threads: every thread takes one, and whatever is
  // posted afterwards queues behind the rest.
  struct Gate {
    std::mutex mutex;
    std::condition_variable open;
    bool released = false;
    std::atomic<int> taken{0};
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      open.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } at_end{gate};
  for (int i = 0; i < 64; ++i)
    boost::asio::post(p.state.executor, [gate] {
      ++gate->taken;
      std::unique_lock lock(gate->mutex);
      gate->open.wait(lock, [&] { return gate->released; });
    });
  ASSERT_TRUE(until([&] { return gate->taken.load() > 0; }));

  seen.clear();
  bool echoed = ws.send(R"({"t":"i","d":"echo TA''KEN-$((6*7))\r"})") &&
                read_until(ws, [&](const Json&) { return seen.find("TAKEN-42") != std::string::npos; }, &seen);
  // A refused frame's reply comes after whatever output is still on its way.
  Json reply;
  bool replied = ws.send(R"({"t":"r","cols":0,"rows":24})") && read_until(ws, [&](const Json& f) {
                   reply = f;
                   return f["t"] != "o";
                 });
  gate->release();
  EXPECT_TRUE(echoed) << seen;
  ASSERT_TRUE(replied);
  EXPECT_EQ(reply, error_frame("Invalid cols"));
}

namespace {

// A client of the terminal socket that writes raw bytes on a non-blocking loopback socket: frames
// in the handshake's packet, or more than the server reads.
struct RawClient {
  int fd;
  explicit RawClient(unsigned short port) : fd(test::connect_loopback(port)) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes all of `bytes`; false when the socket took nothing for `wait`.
  bool send(std::string_view bytes, std::chrono::milliseconds wait = 10s) {
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, static_cast<int>(wait.count())) <= 0) return false;
    }
    return true;
  }

  // Reads up to the end of the answer's head and answers it; what came before `wait` ran out.
  std::string head(std::chrono::milliseconds wait = 10s) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(wait.count())) <= 0) break;
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      got += c;
    }
    return got;
  }

  // Reads away what has arrived.
  void drain() {
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // The next message the server sent (one frame each, unmasked); none when nothing more came
  // within `quiet` or the connection ended.
  std::optional<std::string> message(std::chrono::milliseconds quiet) {
    for (;;) {
      if (in.size() >= 2) {
        std::size_t length = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
        if (length >= 126) {
          std::size_t bytes = length == 126 ? 2 : 8;
          if (in.size() >= 2 + bytes) {
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(in[2 + i]);
          }
          at += bytes;
        }
        if (in.size() >= at && in.size() >= at + length) {
          std::string text = in.substr(at, length);
          in.erase(0, at + length);
          return text;
        }
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return std::nullopt;
      char buffer[65536];
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string in;  // read and not yet taken as a message

  // Bytes written and not yet acknowledged by the server.
  int unacknowledged() const {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
  }

  // Closes the connection: with a reset, or with its end after everything sent.
  void close(bool reset = false) {
    if (fd < 0) return;
    if (reset) {
      linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    fd = -1;
  }
};

Json typed(const std::string& text) { return Json{{"t", "i"}, {"d", text}}; }

}  // namespace

// A client that sends its first frames with the handshake, without waiting for the answer: they
// are the connection's first frames, applied in order, whether the handshake's packet holds them
// whole or cut off, and after a head longer than the server's first read.
TEST(TerminalSocket, FramesSentWithTheHandshakeAreItsFirstFrames) {
  Sockets p;
  const auto port = p.server->port();
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  const std::string target = "/panes/" + id + "/terminal";
  auto watch = p.open(id);
  ASSERT_TRUE(watch.next());
  auto frame = [](const Json& value) { return test::client_frame(server::compact(value)); };
  const std::string handshake = test::handshake_request(port, target);
  const std::string cut = frame(typed("echo CU''T-$((6*7))\r"));
  struct Case {
    std::string name;
    std::vector<std::string> packets;
    std::string shown;
  } cases[] = {
      {"one frame", {handshake + frame(typed("echo ON''E-$((6*7))\r"))}, "ONE-42"},
      {"a resize, then a typed line",
       {handshake + frame({{"t", "r"}, {"cols", 77}, {"rows", 33}}) + frame(typed("stty size\r"))},
       "33 77"},
      {"a frame cut off by the packet's end", {handshake + cut.substr(0, 10), cut.substr(10)}, "CUT-42"},
      {"a head longer than the first read",
       {test::handshake_request(port, target, "X-Padding: " + std::string(10'000, 'x') + "\r\n") +
        frame(typed("echo LO''NG-$((6*7))\r"))},
       "LONG-42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    for (const auto& packet : c.packets) {
      ASSERT_TRUE(client.send(packet));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(client.head().starts_with("HTTP/1.1 101 "));
    std::string out;
    EXPECT_TRUE(read_until(watch, [&](const Json&) { return out.find(c.shown) != std::string::npos; }, &out)) << out;
  }
}

// A viewer held back by a program that reads nothing is let go as soon as its client goes, with
// its socket and the text it holds: when the client closes after frames that wait unread, and
// when it resets the connection.
TEST(TerminalSocket, AHeldViewerIsLetGoWhenItsClientGoes) {
  Sockets p;
  const auto port = p.server->port();
  const std::string large = test::client_frame(server::compact(typed(std::string(120'000, 'a'))));
  // A refused resize, longer than what the server's WebSocket reads ahead of a frame's end: while
  // the viewer is held, some of it stays on the socket unread.
  const std::string refused =
      test::client_frame(server::compact(Json{{"t", "r"}, {"cols", 0}, {"rows", 24}, {"pad", std::string(4000, 'p')}}));
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
    {
      auto ws = p.open(id);
      ASSERT_TRUE(ws.send(server::compact(typed("stty raw -echo; echo GO''NOW; exec sleep 600\r"))));
      std::string out;
      ASSERT_TRUE(read_until(ws, [&](const Json&) { return out.find("GONOW") != std::string::npos; }, &out));
    }
    ASSERT_TRUE(until([&] { return viewers_of(p, id) == 0; }));
    RawClient client(port);
    ASSERT_TRUE(client.send(test::handshake_request(port, "/panes/" + id + "/terminal")));
    ASSERT_TRUE(client.head().starts_with("HTTP/1.1 101 "));
    ASSERT_EQ(viewers_of(p, id), 1u);
    // Typed text until the queue is full: the refused frame after the text that found it full
    // stays unread.
    bool held = false;
    for (int i = 0; i < 64 && !held; ++i) {
      ASSERT_TRUE(client.send(large + refused));
      ASSERT_TRUE(until([&] { return client.unacknowledged() == 0; })) << "the server took nothing more";
      held = !until([&] { return test::peer_read_all(client.fd); }, 1s);
    }
    ASSERT_TRUE(held);
    client.drain();
    client.close(reset);
    EXPECT_TRUE(until([&] { return viewers_of(p, id) == 0; })) << "the held viewer is still connected";
  }
}

// A viewer that acknowledges the output frames it parsed is paced: past the high watermark nothing
// more comes until it acknowledges them, and then the output goes on. An acknowledgement is
// answered with nothing. The printing program is stopped once the viewer is past the watermark:
// however long the pause lasts, no flood overruns the output broadcast meanwhile, so the viewer
// never falls behind and what follows the acknowledgement is output.
TEST(TerminalSocket, AnAcknowledgingViewerGetsLittleMoreThanItAcknowledged) {
  Sockets p;
  const auto port = p.server->port();
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto frame = [](const Json& value) { return test::client_frame(server::compact(value)); };
  RawClient client(port);
  ASSERT_TRUE(client.send(test::handshake_request(port, "/panes/" + id + "/terminal") + frame({{"t", "a"}, {"n", 0}}) +
                          frame(typed("echo rea''dy\r"))));
  ASSERT_TRUE(client.head().starts_with("HTTP/1.1 101 "));
  std::uint64_t frames = 0;
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    auto m = client.message(10s);
    ASSERT_TRUE(m) << seen;
    ++frames;
    seen += Json::parse(*m)["d"].get<std::string>();
  }
  ASSERT_TRUE(client.send(frame({{"t", "a"}, {"n", frames}}) + frame(typed("yes | head -c 50000000\r"))));
  // The output fills the window, and then, until nothing more comes for a moment, is never more
  // than the high watermark beyond what was acknowledged and one output frame of the terminal's
  // (a read of at most 64 KiB, escaped).
  std::size_t unacknowledged = 0;
  frames = 0;
  auto take = [&](const std::string& m) {
    EXPECT_EQ(Json::parse(m)["t"], "o") << m.substr(0, 200);
    ++frames;
    unacknowledged += m.size();
  };
  while (unacknowledged < server::terminals::kPaceHigh) {
    auto m = client.message(30s);
    ASSERT_TRUE(m) << unacknowledged << " bytes unacknowledged";
    take(*m);
  }
  std::optional<pid_t> flood;
  {
    auto inner = p.state.lock();
    flood = inner->terminals.at(id)->master->foreground();
  }
  ASSERT_TRUE(flood && *flood > 0);
  ASSERT_EQ(::kill(-*flood, SIGSTOP), 0);
  while (auto m = client.message(1s)) {
    take(*m);
    ASSERT_LE(unacknowledged, server::terminals::kPaceHigh + 256 * 1024) << "after " << frames << " frames";
  }
  // Acknowledged, the output goes on with what the program printed before it stopped.
  ASSERT_TRUE(client.send(frame({{"t", "a"}, {"n", frames}})));
  auto next = client.message(30s);
  ::kill(-*flood, SIGCONT);
  ASSERT_TRUE(next) << "the output stayed paused";
  EXPECT_EQ(Json::parse(*next)["t"], "o") << next->substr(0, 200);
}

// A viewer that acknowledges each output frame as it parses it, more slowly than the process
// prints, gets every byte of a flood and no notice: what it acknowledges keeps the output going,
// and the process waits for it.
TEST(TerminalSocket, AViewerThatAcknowledgesAsItParsesGetsEveryByteOfAFlood) {
  Sockets p;
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  auto ws = p.open(id);
  ASSERT_TRUE(ws.send(R"({"n":0,"t":"a"})"));
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 40000000; echo END$((40+2))\r"})"));
  std::size_t received = 0;
  std::string tail;
  std::optional<Json> error;
  while (auto frame = ws.next(30s)) {
    Json f = Json::parse(*frame);
    if (f["t"] == "e") {
      error = f;
      break;
    }
    ASSERT_EQ(f["t"], "o");
    const std::string& d = f["d"].get_ref<const std::string&>();
    received += d.size();
    tail = (tail + d).substr(std::max<std::size_t>(tail.size() + d.size(), 64) - 64);
    if (tail.find("END42") != std::string::npos) break;
    // 6 MB/s: far slower than a shell pane prints.
    std::this_thread::sleep_for(std::chrono::microseconds(d.size() / 6));
    ASSERT_TRUE(ws.send(R"({"t":"a","n":1})"));
  }
  EXPECT_FALSE(error) << error->dump();
  EXPECT_NE(tail.find("END42"), std::string::npos);
  EXPECT_GE(received, 40000000u + 40000000u / 37);
}
