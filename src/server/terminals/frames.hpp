// The frames a terminal viewer sends, applied to the terminal they name.
#pragma once
#include <cstddef>
#include <string>

#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"
#include "server/terminals/input.hpp"

namespace server::terminals {

// The most bytes of one typed text, and of the text held before the first output.
inline constexpr std::size_t kInputLimit = 128 * 1024;
// The largest cell count a size may give in either direction.
inline constexpr std::uint64_t kSizeLimit = 1000;

// Applies one parsed client frame (any JSON value) to the terminal registered under `id`, under
// the `Inner` lock, except the offer of typed text to the input queue, which happens once the
// lock is let go; the pane record is read only when no terminal is registered or a typed line end
// may change the status. {"t":"r","cols","rows"} resizes the pseudo-terminal (and the screen,
// within its own bounds); {"t":"i","d"} types the text as `writer`'s (none: as the server's own),
// or holds it in `pending` before the first output, and a line end in it counts as activity that
// moves the pane to "working". With "more": true, the writer's text goes on in its next typed
// frame, and no other writer's text reaches the terminal until its last (see `InputWriter`). With
// "answer": true the text is the writer's widget's answer to a query in the output: it is typed
// only when the writer answers for the terminal (`Answers`), dropped otherwise, and counts as no
// activity; a resize and any other typed text make the writer the one that answers. Every refusal
// changes nothing: a 400 with the frame's message, or 409 "Pane is not running" for typed text or
// a resize while the terminal has no process; a failed resize is internal.
Status input(const State& state, const std::string& id, const Json& frame, const InputWriter* writer = nullptr);

}  // namespace server::terminals
