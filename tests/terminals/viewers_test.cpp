// Several viewers on one terminal, through the running server with real WebSocket clients and
// real pseudo-terminals: the program sees one terminal. Each query gets one answer, from one
// viewer; a viewer whose paste stalls holds the others for a moment only; a viewer whose text
// waits its turn is still read; the server's own input waits for a paste as a viewer's does; and
// what a viewer typed before it went still comes, before what it types on its next connection.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/terminals/terminal.hpp"
#include "typing.hpp"

namespace {

using namespace typing_test;

std::string typed(const std::string& text, bool more = false) {
  Json frame{{"t", "i"}, {"d", text}};
  if (more) frame["more"] = true;
  return server::compact(frame);
}

// What a viewer's widget answers, by itself, to a query in the output.
std::string answer(const std::string& text) { return server::compact(Json{{"answer", true}, {"d", text}, {"t", "i"}}); }

const std::string kResize = R"({"t":"r","cols":91,"rows":31})";

// A viewer as a page is one: it reads the output and sends frames.
struct Viewer {
  test::WebSocket ws;
  std::string seen;  // the output so far, the replay first

  Viewer(unsigned short port, const std::string& path) : ws(port, path) {}

  // The next frame; the "d" of an output frame joins `seen`.
  std::optional<Json> next(std::chrono::milliseconds wait = test::kHang) {
    auto text = ws.next(wait);
    if (!text) return std::nullopt;
    Json frame = Json::parse(*text);
    if (frame["t"] == "o") seen += frame["d"].get<std::string>();
    return frame;
  }

  // Reads until the output holds `text` at or after `from`; where it stands there.
  std::optional<std::size_t> wait_for(const std::string& text, std::size_t from = 0) {
    for (;;) {
      if (auto at = seen.find(text, from); at != std::string::npos) return at;
      if (!next()) return std::nullopt;
    }
  }

  // Sends `frames` and then a marker, and reads until the marker is answered: every frame was
  // applied by then.
  bool applied(const std::vector<std::string>& frames) {
    for (const auto& frame : frames)
      if (!ws.send(frame)) return false;
    if (!ws.send(kMarker)) return false;
    while (auto frame = next())
      if ((*frame)["t"] == "e") return *frame == error_frame("Invalid cols");
    return false;
  }
};

// The pane id in a terminal path "/panes/<id>/terminal".
std::string pane_of(const std::string& path) { return path.substr(7, path.size() - 7 - 9); }

// ---- One answer to each query ----

// The answers of one viewer's widget.
struct Widget {
  std::string cursor, attributes;
};
const Widget kWidgets[] = {{"\x1b[11;1R", "\x1b[?1;21c"}, {"\x1b[12;1R", "\x1b[?1;22c"}};

// Two viewers on one shell pane, both answering every query their widget sees. The program asks
// for the cursor position once one file exists, for the device attributes once another does, and
// then records what it is typed: the answers of exactly one viewer, once each. It answers who
// typed or gave a size last; before any did, who attached first, and after that one went, the
// next; and when the one that answers changes while a query is on its way, the query is answered
// by one of them, once.
TEST(OneAnswer, ReachesTheProgramFromOneViewer) {
  test::TempDir files("corvelane-answers");
  Panes p;
  enum Starter { kViewerA, kServer };
  enum Step { kNothing, kBResizes, kALeaves, kBTakesOverMidQuery };
  struct Case {
    std::string name;
    Starter starter;  // who types the program's command
    Step step;
    std::string want;  // the answers the program gets
  } cases[] = {
      {"the viewer that typed answers", kViewerA, kNothing, kWidgets[0].cursor + kWidgets[0].attributes},
      {"the viewer that gave a size last answers", kViewerA, kBResizes, kWidgets[1].cursor + kWidgets[1].attributes},
      {"before any viewer typed, the first to attach answers", kServer, kNothing,
       kWidgets[0].cursor + kWidgets[0].attributes},
      {"once it went, the next one answers", kServer, kALeaves, kWidgets[1].cursor + kWidgets[1].attributes},
      {"a change of the answering viewer while a query is on its way", kViewerA, kBTakesOverMidQuery,
       kWidgets[0].cursor + kWidgets[1].attributes},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = files / std::to_string(index++);
    fs::create_directories(dir);
    const std::string want = c.want + "END";
    const std::string command = "stty raw -echo; echo GO''NOW; until [ -e '" + (dir / "q1").string() +
                                "' ]; do sleep 0.02; done; printf '\\033[6n'; until [ -e '" + (dir / "q2").string() +
                                "' ]; do sleep 0.02; done; printf '\\033[c'; head -c " + std::to_string(want.size()) +
                                " > '" + (dir / "got").string() + "'";
    Json made = c.starter == kServer ? p.make({{"kind", "shell"}, {"prompt", command}}) : p.make({{"kind", "shell"}});
    const std::string path = "/panes/" + made["pane"]["id"].get<std::string>() + "/terminal";
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int v = 0; v < 2; ++v) viewers.push_back(std::make_unique<Viewer>(p.server->port(), path));
    Viewer& a = *viewers[0];
    Viewer& b = *viewers[1];
    if (c.starter == kViewerA) {
      ASSERT_TRUE(a.ws.send(typed(command + "\r")));
    }
    std::vector<std::size_t> from(2);
    for (int v = 0; v < 2; ++v) {
      auto at = viewers[v]->wait_for("GONOW");
      ASSERT_TRUE(at) << "viewer " << v;
      from[v] = *at;
    }
    if (c.step == kBResizes) {
      ASSERT_TRUE(b.applied({kResize}));
    }
    std::vector<int> answering = {0, 1};
    if (c.step == kALeaves) {
      a.ws.close();
      answering = {1};
    }
    // Each query reaches every viewer, which answers it; the widgets' answers differ.
    auto ask = [&](const char* file, const std::string& query, std::string Widget::* reply, bool b_late) {
      test::write_file(dir / file, "");
      for (int v : answering) {
        auto at = viewers[v]->wait_for(query, from[v]);
        ASSERT_TRUE(at) << query << " at viewer " << v;
        from[v] = *at + query.size();
        if (b_late && v == 1) continue;
        ASSERT_TRUE(viewers[v]->applied({answer(kWidgets[v].*reply)})) << "viewer " << v;
      }
      // B answers only once it gave a size, which makes it the viewer that answers.
      if (b_late) {
        ASSERT_TRUE(b.applied({kResize, answer(kWidgets[1].*reply)}));
      }
    };
    ask("q1", "\x1b[6n", &Widget::cursor, c.step == kBTakesOverMidQuery);
    ask("q2", "\x1b[c", &Widget::attributes, false);
    ASSERT_TRUE(viewers[answering.back()]->applied({typed("END")}));
    EXPECT_EQ(difference(recorded(dir / "got", want), want), "");
  }
}

// ---- No viewer holds the others ----

// Viewer A starts a bracketed paste and sends nothing more, while it stays connected and reads
// its output; viewer B interrupts the shell and runs a command: it runs.
TEST(NoViewerHoldsTheOthers, AStalledPasteLetsAnotherViewersInterruptAndCommandThrough) {
  test::TempDir files("corvelane-stall");
  Panes p;
  const std::string path = shell_terminal(p);
  Viewer a(p.server->port(), path), b(p.server->port(), path);
  const std::string prompt = "READY> ";
  ASSERT_TRUE(a.ws.send(typed("PS1='RE''ADY> '\r")));
  ASSERT_TRUE(a.wait_for(prompt));
  ASSERT_TRUE(b.wait_for(prompt));
  ASSERT_TRUE(a.ws.send(R"({"t":"i","d":"\u001b[200~echo half a paste","more":true})"));
  // A reads on until the shell says it is done.
  std::thread reader([&] { a.wait_for("DONE"); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{reader};
  ASSERT_TRUE(b.ws.send(typed("\x03")));
  const fs::path ran = files / "ran";
  ASSERT_TRUE(b.ws.send(typed("touch '" + ran.string() + "'\r")));
  EXPECT_TRUE(until([&] { return fs::exists(ran); })) << Json(b.seen).dump();
  EXPECT_TRUE(b.applied({typed("echo DO''NE\r")}));
}

// Two viewers of one shell pane whose shell records what it reads into `file` once
// `start_recorder` ran.
struct TwoViewers {
  test::TempDir files{"corvelane-stall"};
  Panes p;
  fs::path file = files / "typed";
  std::string path = shell_terminal(p);
  Viewer a{p.server->port(), path}, b{p.server->port(), path};
};

// The order the program gets: a paste that stalls while another viewer's keys wait is ended with
// its end marker, the keys follow, and the rest of the paste comes as a paste of its own.
TEST(NoViewerHoldsTheOthers, TheRestOfAStalledPasteIsAPasteOfItsOwn) {
  TwoViewers two;
  auto& [files, p, file, path, a, b] = two;
  ASSERT_TRUE(start_recorder(file, {&a.ws, &b.ws}));
  ASSERT_TRUE(a.applied({typed(kStart + "half", true)}));
  std::string want = kStart + "half";
  EXPECT_EQ(difference(recorded(file, want), want), "");
  ASSERT_TRUE(b.applied({typed("\x03typed\r")}));
  want += kEnd + "\x03typed\r";
  EXPECT_EQ(difference(recorded(file, want), want), "");
  ASSERT_TRUE(a.applied({typed("-rest" + kEnd)}));
  want += kStart + "-rest" + kEnd;
  EXPECT_EQ(difference(recorded(file, want), want), "");
}

// While its typed text waits for another viewer's paste, a viewer is read on: its new size and
// the answer to its refused frame come before its text is written, which follows the paste.
TEST(NoViewerHoldsTheOthers, AViewerWhoseTextWaitsIsReadOn) {
  PasteStall patient(std::chrono::hours(1));
  TwoViewers two;
  auto& [files, p, file, path, a, b] = two;
  ASSERT_TRUE(start_recorder(file, {&a.ws, &b.ws}));
  ASSERT_TRUE(a.applied({typed(kStart + "half", true)}));
  ASSERT_EQ(recorded(file, kStart + "half"), kStart + "half");
  ASSERT_TRUE(b.ws.send(typed("typed")));
  ASSERT_TRUE(b.applied({kResize})) << "the viewer's socket was not read";
  winsize size{};
  {
    auto inner = p.state.lock();
    ASSERT_EQ(::ioctl(inner->terminals.at(pane_of(path))->master->fd(), TIOCGWINSZ, &size), 0);
  }
  EXPECT_EQ(size.ws_col, 91);
  EXPECT_EQ(size.ws_row, 31);
  EXPECT_EQ(test::read_file(file), kStart + "half");
  ASSERT_TRUE(a.applied({typed("-rest" + kEnd)}));
  const std::string want = kStart + "half-rest" + kEnd + "typed";
  EXPECT_EQ(difference(recorded(file, want), want), "");
}

// ---- The server's own input ----

// A shell pane's start line, typed once the output went quiet, waits for a viewer's paste as
// another viewer's text does, and cuts a paste that stalled.
TEST(ServerInput, TheStartLineWaitsForAPasteAndCutsAStalledOne) {
  test::TempDir files("corvelane-start-line");
  struct Case {
    std::string name;
    std::chrono::milliseconds stall;
    std::string before, after;  // what the program has before the rest of the paste comes, and after
  } cases[] = {
      {"a paste under way", std::chrono::hours(1), kStart + "part1", kStart + "part1part2" + kEnd + "START-LINE\r"},
      {"a stalled paste", 100ms, kStart + "part1" + kEnd + "START-LINE\r",
       kStart + "part1" + kEnd + "START-LINE\r" + kStart + "part2" + kEnd},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = files / ("record-" + std::to_string(index));
    const fs::path quiet = files / ("quiet-" + std::to_string(index));
    // A login shell that records what it is typed and prints dots until `quiet` exists.
    const fs::path shell = files / ("shell-" + std::to_string(index++));
    test::write_file(shell, "#!/bin/sh\nstty raw -echo\nexec 3<&0\ncat <&3 > '" + record.string() +
                                "' &\nwhile [ ! -e '" + quiet.string() + "' ]; do printf .; sleep 0.05; done\nwait\n");
    ::chmod(shell.c_str(), 0755);
    PasteStall stall(c.stall);
    Panes p(Panes::Options{.env = {{"SHELL", shell.string()}}});
    std::string id = p.make({{"kind", "shell"}, {"prompt", "START-LINE"}})["pane"]["id"];
    Viewer a(p.server->port(), "/panes/" + id + "/terminal");
    ASSERT_TRUE(a.wait_for("."));
    ASSERT_TRUE(a.applied({typed(kStart + "part1", true)}));
    ASSERT_EQ(recorded(record, kStart + "part1"), kStart + "part1");
    test::write_file(quiet, "");
    // The pass offers the start line once the dots stopped.
    ASSERT_TRUE(until([&] {
      auto inner = p.state.lock();
      return !inner->terminals.at(id)->startup;
    }));
    if (c.before != kStart + "part1") {
      EXPECT_EQ(difference(recorded(record, c.before), c.before), "");
    }
    ASSERT_TRUE(a.applied({typed("part2" + kEnd)}));
    EXPECT_EQ(difference(recorded(record, c.after), c.after), "");
  }
}

// ---- A viewer that goes and attaches again ----

// A viewer whose keys wait for another viewer's paste goes (it closes its connection, or the
// connection is lost) and attaches again, and types more: its earlier keys come, before the new
// connection's.
TEST(ReturningViewer, ItsEarlierKeysComeBeforeItsNewConnections) {
  test::TempDir files("corvelane-return");
  PasteStall patient(std::chrono::hours(1));
  Panes p;
  int index = 0;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "lost" : "closed");
    const fs::path file = files / ("typed-" + std::to_string(index++));
    const std::string path = shell_terminal(p);
    Viewer a(p.server->port(), path);
    auto b = std::make_unique<Viewer>(p.server->port(), path);
    ASSERT_TRUE(start_recorder(file, {&a.ws, &b->ws}));
    ASSERT_TRUE(a.applied({typed(kStart + "pasted", true)}));
    ASSERT_TRUE(b->applied({typed("k1")}));
    if (reset) b->ws.reset();
    else b->ws.close();
    b = std::make_unique<Viewer>(p.server->port(), path);
    ASSERT_TRUE(b->applied({typed("k2")}));
    ASSERT_TRUE(a.applied({typed("-end" + kEnd)}));
    const std::string want = kStart + "pasted-end" + kEnd + "k1k2";
    EXPECT_EQ(difference(recorded(file, want), want), "");
  }
}

// ---- At random ----

// What a connection sent: its tokens "<letter><4 digits>", numbered in the order sent, each
// either typed (its key letter) or pasted (its paste letter).
struct Sent {
  char key = 0, paste = 0;
  int viewer = 0;
  int tokens = 0;
  bool lost = false;  // reset: what the server had not read of it is gone
};

// What is wrong with `text` as what the connections sent: every token of a connection once, in
// the order sent (of a lost one, the first ones); a typed token outside every paste; every paste
// opened and ended in turn, holding the pasted tokens of one connection alone; and the
// connections of one viewer in the order they were made (but for the end of a lost one). Empty
// when nothing is.
std::string misfit(const std::string& text, const std::vector<Sent>& sent) {
  std::map<char, int> owner;  // letter -> connection
  for (int c = 0; c < static_cast<int>(sent.size()); ++c) owner[sent[c].key] = owner[sent[c].paste] = c;
  std::vector<int> next(sent.size(), 0);
  std::map<int, int> latest;  // viewer -> the latest of its connections seen
  std::optional<int> in_paste;  // inside a paste: of which connection, -1 before its first token
  for (std::size_t at = 0; at < text.size();) {
    auto where = " at byte " + std::to_string(at) + ": " + Json(text.substr(at, 20)).dump();
    if (text.compare(at, kStart.size(), kStart) == 0) {
      if (in_paste) return "a paste inside a paste" + where;
      in_paste = -1;
      at += kStart.size();
      continue;
    }
    if (text.compare(at, kEnd.size(), kEnd) == 0) {
      if (!in_paste) return "an end outside a paste" + where;
      in_paste.reset();
      at += kEnd.size();
      continue;
    }
    auto found = owner.find(text[at]);
    if (found == owner.end() || at + 5 > text.size() ||
        !std::all_of(text.begin() + at + 1, text.begin() + at + 5, [](char d) { return d >= '0' && d <= '9'; }))
      return "a stray byte" + where;
    int c = found->second;
    int number = std::stoi(text.substr(at + 1, 4));
    bool pasted = text[at] == sent[c].paste;
    if (number != next[c]) return "token " + std::to_string(number) + " where " + std::to_string(next[c]) + " was due" + where;
    ++next[c];
    if (pasted && !in_paste) return "a pasted token outside a paste" + where;
    if (!pasted && in_paste) return "a typed token inside a paste" + where;
    if (pasted && *in_paste >= 0 && *in_paste != c) return "another connection's token inside a paste" + where;
    if (pasted) in_paste = c;
    // A lost connection's last frames may still be read after its viewer attached again.
    int v = sent[c].viewer;
    if (latest.count(v) && latest[v] > c && !sent[c].lost)
      return "a viewer's earlier connection after its later one" + where;
    latest[v] = std::max(latest.count(v) ? latest[v] : c, c);
    at += 5;
  }
  if (in_paste) return "a paste left open";
  for (std::size_t c = 0; c < sent.size(); ++c)
    if (!sent[c].lost && next[c] != sent[c].tokens)
      return std::to_string(next[c]) + " of the " + std::to_string(sent[c].tokens) + " tokens of connection " +
             std::to_string(c);
  return {};
}

// Rounds of several viewers on one pane typing keys, pasting in several frames, stalling
// mid-paste for a moment or for longer than a paste may stall, going mid-paste (closing the
// connection or losing it) and attaching again. Whatever the timing, each connection's text
// arrives whole (a lost one's up to where it was cut), in its order, never inside another's
// paste, and nothing is left waiting.
TEST(SeveralViewers, AtRandomEachTextArrivesWholeInOrderAndNeverInsideAnothersPaste) {
  test::TempDir files("corvelane-viewers");
  constexpr auto kStall = 150ms;
  PasteStall short_stall(kStall);
  Panes p;
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("CORVELANE_TEST_SEED")) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::cout << "SeveralViewers seed " << seed << " (CORVELANE_TEST_SEED repeats it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path file = files / ("typed-" + std::to_string(round));
    const std::string path = shell_terminal(p);
    const std::string id = pane_of(path);
    {
      Viewer starter(p.server->port(), path);
      ASSERT_TRUE(start_recorder(file, {&starter.ws}));
      starter.ws.close();
    }
    ASSERT_TRUE(until([&] { return p.state.lock()->terminals.at(id)->output.receiver_count() == 0; }));

    // Each viewer's script, drawn up front: its connections (a viewer goes mid-paste and maybe
    // attaches again), and on each the frames with the pause before each. One viewer freezes in
    // its first paste until every other viewer is done, as a frozen page does: the others must
    // get through meanwhile.
    struct Frame {
      std::string text;
      std::chrono::milliseconds pause;
      bool frozen = false;  // sent only once the other viewers are done
    };
    struct Connection {
      std::vector<Frame> frames;
      enum { stays, closes, lost } end = stays;
    };
    std::vector<Sent> sent;
    std::vector<std::vector<Connection>> scripts(pick(2, 4));
    const int frozen = pick(0, static_cast<int>(scripts.size()) - 1);
    char letter = 0;
    for (int v = 0; v < static_cast<int>(scripts.size()); ++v) {
      bool again = true;
      while (again) {
        Connection conn;
        Sent s{static_cast<char>('a' + letter), static_cast<char>('A' + letter), v};
        ++letter;
        auto token = [&](char l) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "%c%04d", l, s.tokens++);
          return std::string(buffer);
        };
        auto pause = [&] {
          switch (pick(0, 3)) {
            case 0: return std::chrono::milliseconds(0);
            case 1: return std::chrono::milliseconds(pick(1, 20));
            case 2: return std::chrono::milliseconds(pick(1, kStall.count() / 3));
            default: return std::chrono::milliseconds(pick(2 * kStall.count(), 3 * kStall.count()));
          }
        };
        again = false;
        bool left = false;
        const bool freezes = v == frozen && scripts[v].empty();
        for (int action = pick(1, 5); action > 0 && !left; --action) {
          const bool freezing = freezes && conn.frames.empty();
          if (!freezing && pick(0, 1) == 0) {
            for (int k = pick(1, 3); k > 0; --k) {
              std::string keys;
              for (int n = pick(1, 3); n > 0; --n) keys += token(s.key);
              conn.frames.push_back({typed(keys), std::chrono::milliseconds(pick(0, 30))});
            }
            continue;
          }
          int frames = pick(freezing ? 2 : 1, 5);
          for (int f = 0; f < frames; ++f) {
            std::string text = f == 0 ? kStart : "";
            for (int n = pick(1, 20); n > 0; --n) text += token(s.paste);
            bool last = f == frames - 1;
            if (last) text += kEnd;
            conn.frames.push_back(
                {typed(text, !last), f == 0 ? std::chrono::milliseconds(pick(0, 30)) : pause(), freezing && f == 1});
            // Going mid-paste, now and then; the viewer may attach again.
            if (!last && !freezing && pick(0, 9) == 0) {
              conn.end = pick(0, 1) == 0 ? Connection::closes : Connection::lost;
              left = true;
              again = pick(0, 1) == 0 && scripts[v].size() < 2;
              break;
            }
          }
        }
        s.lost = conn.end == Connection::lost;
        sent.push_back(s);
        scripts[v].push_back(std::move(conn));
      }
    }

    std::vector<std::thread> threads;
    std::atomic<int> failures{0}, done{0};
    const int others = static_cast<int>(scripts.size()) - 1;
    for (const auto& script : scripts)
      threads.emplace_back([&, script] {
        for (const auto& conn : script) {
          test::WebSocket ws(p.server->port(), path);
          if (ws.status() != 101) {
            ++failures;
            break;
          }
          for (const auto& frame : conn.frames) {
            std::this_thread::sleep_for(frame.pause);
            if (frame.frozen && !until([&] { return done == others; })) ++failures;
            if (!ws.send(frame.text)) ++failures;
          }
          if (conn.end == Connection::lost) ws.reset();
          else ws.close(10s);
        }
        ++done;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, 0);
    // Once every connection went, a last one's text comes after all of theirs.
    ASSERT_TRUE(until([&] { return p.state.lock()->terminals.at(id)->output.receiver_count() == 0; }));
    Viewer last(p.server->port(), path);
    ASSERT_TRUE(last.applied({typed("LAST")}));
    ASSERT_TRUE(until([&] {
      auto text = test::read_file(file);
      return text.size() >= 4 && text.compare(text.size() - 4, 4, "LAST") == 0;
    })) << "something was left waiting: " << Json(test::read_file(file)).dump();
    std::string text = test::read_file(file);
    text.resize(text.size() - 4);
    EXPECT_EQ(misfit(text, sent), "") << Json(text).dump();
  }
}

}  // namespace
