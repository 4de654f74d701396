#include "desktop/paste.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "server/core/text.hpp"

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

// Whether `event` presses a key of the window's Paste action.
bool paste_key(GtkWindow* window, const GdkEventKey* event) {
  GtkApplication* app = gtk_window_get_application(window);
  if (!app) return false;
  gchar** accels = gtk_application_get_accels_for_action(app, "win.paste");
  const guint state = event->state & gtk_accelerator_get_default_mod_mask();
  bool found = false;
  for (gchar** a = accels; a && *a && !found; ++a) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(*a, &key, &mods);
    found = key != 0 && gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(key) && state == mods;
  }
  g_strfreev(accels);
  return found;
}

// Takes the text of a selection whole, NUL bytes included, as UTF-8 (invalid sequences replaced by
// U+FFFD, as the page's own clipboard read decodes them), and sends it.
void take(Reading* r, std::string_view bytes) {
  r->text = text::lossy_utf8(bytes);
  send(r);
}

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

void install(GtkWindow* window, WebKitWebView* view) {
  // The paste key goes to the view that has the focus before the window's shortcuts, as every key
  // does, in order with the keys before and after it: the page pastes it into the terminal that has
  // the focus, the webview's own editing into a text field. The window's Paste action runs for it
  // only when the view does not take it.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* event, gpointer) -> gboolean {
                     return paste_key(GTK_WINDOW(w), event) && gtk_window_propagate_key_event(GTK_WINDOW(w), event);
                   }),
                   nullptr);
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
  // The text as the selection's owner gives it, with its length: a NUL in it ends nothing. An owner
  // that offers no UTF-8 text gives whatever text GTK converts its selection to.
  gtk_clipboard_request_contents(
      gtk_clipboard_get_for_display(gdk_display_get_default(), atom), gdk_atom_intern_static_string("UTF8_STRING"),
      +[](GtkClipboard* clipboard, GtkSelectionData* data, gpointer reading) {
        auto* r = static_cast<Reading*>(reading);
        const gint length = gtk_selection_data_get_length(data);
        if (length >= 0)
          return take(r, {reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), static_cast<std::size_t>(length)});
        gtk_clipboard_request_text(
            clipboard,
            +[](GtkClipboard*, const gchar* text, gpointer reading) {
              take(static_cast<Reading*>(reading), text ? std::string_view(text) : std::string_view());
            },
            r);
      },
      new Reading{args["id"], std::move(reply), {}, 0});
}

}  // namespace paste
