// What the tests of typing into terminals share: the frames of a paste as the page sends them, a
// program that records every byte typed into it, and the reading of what it recorded.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../code/panes_fixture.hpp"
#include "server/terminals/input.hpp"
#include "websocket.hpp"

namespace typing_test {

using namespace panes_test;

inline std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

inline Json error_frame(const std::string& message, int status = 400) {
  return Json{{"message", message}, {"status", status}, {"t", "e"}};
}

// A refused frame: its answer comes once every message sent before it was read, and every
// typed text in them was written or waits its turn.
inline const std::string kMarker = R"({"t":"r","cols":0,"rows":24})";

// The command that makes the terminal raw and silent, says so with "GONOW" and runs `reader` with
// its output into `file`.
inline std::string raw_command(const std::string& reader, const fs::path& file) {
  return "stty raw -echo; echo GO''NOW; " + reader + " > '" + file.string() + "'";
}

// Reads until the program said "GONOW".
inline bool until_raw(test::WebSocket& ws) {
  std::string out;
  return test::read_until(ws, [&](const Json&) { return out.find("GONOW") != std::string::npos; }, &out);
}

// The first error frame, read for up to `wait` per frame.
inline std::optional<Json> first_error(test::WebSocket& ws, std::chrono::milliseconds wait) {
  while (auto text = ws.next(wait)) {
    Json frame = Json::parse(*text);
    if (frame["t"] == "e") return frame;
  }
  return std::nullopt;
}

// The most characters of text one input frame of the page carries.
inline constexpr std::size_t kPagePiece = 43'680;
inline const std::string kStart = "\x1b[200~", kEnd = "\x1b[201~";

// A text as the page sends it: frames of at most `kPagePiece` characters, each but the last
// saying that more follows.
inline std::vector<std::string> page_frames(const std::string& text, std::size_t piece = kPagePiece) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    bool more = at + piece < text.size();
    Json frame{{"t", "i"}, {"d", text.substr(at, piece)}};
    if (more) frame["more"] = true;
    frames.push_back(server::compact(frame));
  }
  return frames;
}

// A bracketed paste of about `bytes` of lines "line-<tag>-<7 digits>", each ended by a CR, as the
// program is given it.
inline std::string paste_text(char tag, std::size_t bytes) {
  std::string text = kStart;
  char line[32];
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "line-%c-%07zu\r", tag, n);
    text += line;
  }
  return text + kEnd;
}

// The terminal path of a fresh shell pane of `p`.
inline std::string shell_terminal(Panes& p) {
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  return "/panes/" + id + "/terminal";
}

// Turns bracketed paste on and starts a program that records every byte typed into `file`, as
// typed by the first of `viewers`; true once each of them saw it start.
inline bool start_recorder(const fs::path& file, const std::vector<test::WebSocket*>& viewers) {
  std::string command = "printf '\\033[?2004h'; " + raw_command("cat", file) + "\r";
  if (!viewers.front()->send(server::compact(Json{{"t", "i"}, {"d", command}}))) return false;
  for (auto* ws : viewers)
    if (!until_raw(*ws)) return false;
  return true;
}

// Sends `frames` on `ws`; false when one could not be sent.
inline bool send_all(test::WebSocket& ws, const std::vector<std::string>& frames, std::size_t from = 0,
                     std::size_t to = std::string::npos) {
  for (std::size_t i = from; i < std::min(to, frames.size()); ++i)
    if (!ws.send(frames[i])) return false;
  return true;
}

// The joined texts of `frames`.
inline std::string text_of(const std::vector<std::string>& frames, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string text;
  for (std::size_t i = from; i < std::min(to, frames.size()); ++i) text += Json::parse(frames[i])["d"].get<std::string>();
  return text;
}

// The last `count` bytes of `file` (all of it when shorter).
inline std::string tail_of(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  auto size = static_cast<std::size_t>(size_of(file));
  in.seekg(static_cast<std::streamoff>(size - std::min(size, count)));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `file` holds `expected.size()` bytes, or ends as `expected` ends (when `order_known`:
// a file that ends so before it is whole lost bytes), then answers what it holds. Where the order
// of the inputs is not known, the end of one of them may stand last for a while, so only the size
// tells that everything came.
inline std::string recorded(const fs::path& file, const std::string& expected, bool order_known = true) {
  const std::string tail = expected.substr(expected.size() - std::min<std::size_t>(expected.size(), 12));
  EXPECT_TRUE(until(
      [&] { return size_of(file) >= expected.size() || (order_known && tail_of(file, tail.size()) == tail); }, 120s))
      << size_of(file) << " of " << expected.size() << " bytes";
  return test::read_file(file);
}

// Where `got` differs from `want`, with a little of each around it; empty when they are equal.
inline std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  auto around = [&](const std::string& text) {
    return Json(text.substr(at < 40 ? 0 : at - 40, 100)).dump();
  };
  return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (" + std::to_string(want.size()) +
         " due): got " + around(got) + ", due " + around(want);
}

// Replaces how long a paste may stall while another text waits for it, for the terminals
// started while it lives.
struct PasteStall {
  explicit PasteStall(std::chrono::milliseconds stall) { server::terminals::testing::set_paste_stall(stall); }
  ~PasteStall() { server::terminals::testing::set_paste_stall(std::chrono::milliseconds(0)); }
  PasteStall(const PasteStall&) = delete;
  PasteStall& operator=(const PasteStall&) = delete;
};

}  // namespace typing_test
