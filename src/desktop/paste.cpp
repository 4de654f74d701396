#include "desktop/paste.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace paste {

namespace {

constexpr std::string_view kInvalid = "Invalid paste";

// A selection's text on its way to the page.
struct Reading {
  server::Json id;
  bridge::Reply reply;
  std::string text;
  std::size_t at = 0;
};

// Sends the next piece of `r`, or answers once all went; frees `r` with the answer.
void send(Reading* r) {
  if (r->at >= r->text.size()) {
    r->reply(server::Json(nullptr));
    delete r;
    return;
  }
  std::size_t n = piece(std::string_view(r->text).substr(r->at), kPiece);
  server::Json payload = {{"id", r->id}, {"text", r->text.substr(r->at, n)}};
  r->at += n;
  bridge::deliver("paste-text", server::compact(payload), [r](bool taken) {
    if (!taken) r->at = r->text.size();
    send(r);
  });
}

// The view and the editing command of a context menu's Paste.
struct Item {
  WebKitWebView* view;
  const char* command;
};

}  // namespace

std::size_t piece(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  std::size_t end = most;
  // A continuation byte (10xxxxxx) at the cut belongs to the sequence before it.
  while (end > most - 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? most : end;
}

void paste(WebKitWebView* view, const char* command) {
  bridge::deliver("paste", "null", [view, command](bool taken) {
    if (!taken) webkit_web_view_execute_editing_command(view, command);
  });
}

void install(WebKitWebView* view) {
  GSimpleAction* action = g_simple_action_new("paste", nullptr);
  g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                          auto* item = static_cast<Item*>(data);
                          paste(item->view, item->command);
                        }),
                        new Item{view, WEBKIT_EDITING_COMMAND_PASTE},
                        +[](gpointer data, GClosure*) { delete static_cast<Item*>(data); }, G_CONNECT_DEFAULT);
  // The action lives as long as the view's handler.
  g_signal_connect_data(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer action) {
        for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i) {
          WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
          if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_PASTE) continue;
          webkit_context_menu_remove(menu, item);
          webkit_context_menu_insert(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Paste", nullptr),
                                     static_cast<gint>(i));
          break;
        }
        return FALSE;
      }),
      action, +[](gpointer action, GClosure*) { g_object_unref(action); }, G_CONNECT_DEFAULT);
}

void read_text(const server::Json& args, bridge::Reply reply) {
  if (!args.is_object() || !args.contains("id")) return reply(std::unexpected(std::string(kInvalid)));
  std::string_view selection = server::string(args, "selection");
  GdkAtom atom = selection == "clipboard" ? GDK_SELECTION_CLIPBOARD
                 : selection == "primary" ? GDK_SELECTION_PRIMARY
                                          : GDK_NONE;
  if (atom == GDK_NONE) return reply(std::unexpected(std::string(kInvalid)));
  gtk_clipboard_request_text(
      gtk_clipboard_get_for_display(gdk_display_get_default(), atom),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        auto* r = static_cast<Reading*>(data);
        if (text) r->text = text;
        send(r);
      },
      new Reading{args["id"], std::move(reply), {}, 0});
}

}  // namespace paste
