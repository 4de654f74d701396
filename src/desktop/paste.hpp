// Pastes into the terminals of the window's page. The text of the clipboard or of the primary
// selection is read by the shell, without holding the page, and handed to the page in pieces that
// a terminal's one paste routine takes as they come. Any other element that has the focus keeps
// the webview's own paste.
#pragma once
#include <cstddef>
#include <string_view>

#include "desktop/bridge.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace paste {

// The most bytes of pasted text handed to the page at a time. The page parses such a piece in a few
// milliseconds, and takes the pieces of a paste of many MB one after another between its other
// work: 20 MB come in about a second.
inline constexpr std::size_t kPiece = 512 * 1024;

// The length of the first piece of `text`: all of it when it is at most `most` bytes long, else at
// most `most` bytes, ending before the UTF-8 sequence that the cut would split. `most` > 3.
std::size_t piece(std::string_view text, std::size_t most);

// The Edit menu's Paste (its item and its key) and the context menu's: asks the page first, whose
// terminal that has the focus takes the paste and reads the text through "paste_text"; when none
// takes it, the view runs its editing command `command`. Main thread.
void paste(WebKitWebView* view, const char* command);

// Makes the Paste item of the view's context menus act as `paste`, and gives the paste key to the
// view before `window`'s shortcuts, in order with the keys typed before and after it: the page
// pastes into the terminal that has the focus, the webview into a text field; the window's Paste
// action runs when the view does not take the key. Main thread, once per view.
void install(GtkWindow* window, WebKitWebView* view);

// The command "paste_text" {id, selection: "clipboard" | "primary"}: reads the selection's text whole,
// by its length (a NUL byte ends nothing), as UTF-8 with each invalid sequence replaced by U+FFFD,
// and sends it to the page, in order, as events "paste-text" {id, text} of at most kPiece bytes,
// each once the page has taken the one before; answers null after the last, at once when there is no
// text, and stops early when no listener of the page takes a piece. Main thread.
void read_text(const server::Json& args, bridge::Reply reply);

}  // namespace paste
