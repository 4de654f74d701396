// The WebSocket of a terminal viewer. Only socket.cpp speaks WebSocket; this header brings no
// Beast.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/http/router.hpp"
#include "server/state/state.hpp"
#include "server/terminals/input.hpp"

namespace server::terminals {

// The most bytes of one incoming WebSocket message; a longer one ends the connection.
inline constexpr std::size_t kMessageLimit = 256 * 1024;
// The longest client message parsed and applied on the terminals' loop; a longer one (a paste)
// is parsed and applied on the blocking pool.
inline constexpr std::size_t kInlineMessage = 4 * 1024;
// A write to a viewer that makes no progress (the client acknowledges nothing of it) for this
// long ends the viewer's connection.
inline constexpr std::chrono::seconds kWriteDeadline{30};
// The most output text one frame to a viewer merges from the frames waiting for it.
inline constexpr std::size_t kMergeBytes = 512 * 1024;
// Output that follows output, with no frame from the viewer between, goes to the viewer at most
// once in this long (unless a merged frame is full): a flood reaches it in a few hundred larger
// frames a second, not in thousands of small ones, each of which a browser pays for whole. The
// first output after a quiet moment, and an echo of what the viewer sent, go at once.
inline constexpr std::chrono::milliseconds kOutputPace{4};
// A viewer whose client acknowledges the output frames it has drawn ({"t":"a","n":count}: `count`
// more output frames parsed, counted from the replay on) is paced from its first acknowledgement:
// while more than `kPaceHigh` bytes of the output messages sent to it are unacknowledged, no more
// output goes to it until that falls to `kPaceLow`. What a paused viewer does not take waits in the
// output broadcast as for any viewer that reads slowly: it slows the process down, or, once the
// viewer read nothing for `kFlowPatience`, lets it fall behind and attach again with the live
// screen. So a page never holds more than about `kPaceHigh` of one terminal's output it has not
// drawn, and a key or an echo never waits behind a flood's backlog. While the server does not read
// the viewer's messages (`kWaitingLimit` of its typed text waits its turn, a paste is applied), it
// cannot see acknowledgements, and the viewer is not paced.
inline constexpr std::size_t kPaceHigh = 512 * 1024;
inline constexpr std::size_t kPaceLow = 128 * 1024;
// The longest client message read as an acknowledgement.
inline constexpr std::size_t kAckMessage = 64;
// While this many bytes of a viewer's typed text wait their turn at the terminal's input (behind
// another viewer's paste, or while the program reads slowly), its next message is not read: TCP
// holds back the rest of a paste. Below it, the viewer's messages are read on, its sizes and
// acknowledgements applied at once and its typed text kept in order.
inline constexpr std::size_t kWaitingLimit = 128 * 1024;

class Replay;

// What a viewer's connection starts from, taken under one hold of the `Inner` lock and the
// terminal's output lock: a fresh subscription to the terminal's output, the replay frame of its
// scrollback (shared with the other viewers of that moment), the exit code sent after the
// replay (none while the process runs), and the terminal's viewers as they answer its program,
// which the viewer joins.
struct View {
  bus::Receiver<Event> output;
  std::shared_ptr<const Replay> replay;
  std::optional<Json> exit;
  std::shared_ptr<Answers> answers;
};

// Finds the terminal a viewer attaches to and takes its `View`, under the `Inner` lock (and the
// terminal's `out`, which it takes itself); a refusal is answered instead of the upgrade.
using Look = std::function<Result<View>(Inner& inner)>;

// The one way a viewer attaches: a request that is not a WebSocket upgrade answers 400; else `look`
// runs under the `Inner` lock, and its view is served on the upgraded socket as the connection of
// terminal `id` (frames the client sent with the handshake are its first): the replay, the exit
// frame when there is one, then live output and the client's frames until shutdown, the end of the
// output, the client going, or a write without progress for `kWriteDeadline`. A viewer that lagged
// is sent the "fell behind" notice and nothing more; its frames are still applied until it closes,
// for at most `kWriteDeadline`. The output frames waiting for a viewer when it can take more, or
// that come within `kOutputPace` of the last output frame, are merged into one {"d","t":"o"} frame
// of at most `kMergeBytes` of text (an exit frame is never merged). A client's acknowledgement
// {"t":"a","n":count} paces the output to it (`kPaceHigh`) and is answered with nothing. A refused
// client frame is answered {"message","status","t":"e"} with the refusal's status. The viewer joins
// the terminal's `Answers` under the same hold of the `Inner` lock as `look` runs, and leaves them
// as its connection ends (or never starts).
http::Response upgrade(const State& state, const std::string& id, http::Request& request, const Look& look);

// GET /panes/{id}/terminal. Under one hold of the `Inner` lock: the pane must exist (404 "Not
// found") and not be a browser pane (400 "Browser panes have no terminal"); a replay-only
// terminal is registered for a pane that has none; the viewer subscribes to its output, copies
// its scrollback and, for a pane that is not alive, takes the stored exit code (null when none).
// Served by `upgrade`.
http::Response attach(const State& state, const std::string& id, http::Request& request);

namespace testing {
// Replaces `kWriteDeadline` for the connections opened afterwards; zero restores it.
void set_write_deadline(std::chrono::milliseconds deadline);
}  // namespace testing

}  // namespace server::terminals
