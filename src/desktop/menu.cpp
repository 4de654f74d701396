/*
 * Builds the menu bar and the actions behind its items. The two are tied together by name only:
 * `build_menu` adds the "app." actions to the application, `add_window_actions` adds the "win."
 * ones to a window, and an item works once an action of its name exists. Handlers are lambdas
 * without captures and get what they need through the data pointer, which the signal does not own,
 * so whatever it points to must outlive the action.
 */
#include "desktop/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/app.hpp"
#include "desktop/paste.hpp"
#include "desktop/window.hpp"
#include "updater/updater.hpp"

namespace menu {

namespace {

// Both the action's name and the id that `on_menu_event` compares; the menu item spells it again
// after "app.", so the two must change together.
constexpr const char* kCheckForUpdates = "check-for-updates";

void append(GMenu* section, const char* label, const char* action) { g_menu_append(section, label, action); }

// A submenu of `sections`, each a run of items; a section boundary is drawn as one separator.
void submenu(GMenu* bar, const char* title, std::initializer_list<GMenu*> sections) {
  GMenu* sub = g_menu_new();
  for (GMenu* section : sections) {
    g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
    // The section is now held by `sub`. The caller's reference is dropped here, so callers hand
    // their sections over and must not use them afterwards.
    g_object_unref(section);
  }
  g_menu_append_submenu(bar, title, G_MENU_MODEL(sub));
  g_object_unref(sub);
}

// Borrows the context, which must live as long as the "about" action can be activated.
struct About {
  const config::Context* context;
};

void show_about(GSimpleAction*, GVariant*, gpointer data) {
  const config::Context& context = *static_cast<About*>(data)->context;
  GtkApplication* app = GTK_APPLICATION(g_application_get_default());
  // Without an active window the dialog is shown on its own, neither transient nor modal.
  GtkWindow* parent = app ? gtk_application_get_active_window(app) : nullptr;
  // The pixbuf uses the context's bytes in place, without a copy or a free function, so they must
  // stay valid while the dialog shows the logo. A row is 32 * 4 = 128 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
                                             config::kIconSize, config::kIconSize * 4, nullptr, nullptr);
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  // A string_view need not end in a null byte, so a std::string is made for GTK, which keeps its
  // own copy.
  gtk_about_dialog_set_program_name(about, std::string(context.identity.product).c_str());
  gtk_about_dialog_set_version(about, std::string(context.identity.version).c_str());
  gtk_about_dialog_set_logo(about, icon);
  // The dialog holds its own reference to the logo.
  g_object_unref(icon);
  if (parent) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Any response, closing the dialog included, destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// The null type means that the action takes no parameter. The map keeps its own reference, so the
// one from creation is dropped at the end.
void add_action(GActionMap* map, const char* name, GCallback activate, gpointer data) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", activate, data);
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

// What one Edit action needs, since its handler has a single data pointer.
struct Editing {
  WebKitWebView* view;
  const char* command;
};

// Asks GDK for the present state, so a change made by the window manager counts too. A window that
// is not realized has no GdkWindow and counts as not full screen.
bool fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

}  // namespace

// Fails only without an application. The "win." items may be named here before any window exists,
// because GTK looks their actions up by name later.
std::expected<GMenu*, std::string> build_menu(GtkApplication* app, const config::Context& context) {
  if (!app) return std::unexpected("no application");
  GActionMap* map = G_ACTION_MAP(app);
  add_action(map, "about", G_CALLBACK(show_about), new About{&context});
  add_action(map, "quit", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
               desktop::quit(static_cast<GtkApplication*>(data));
             }),
             app);

  std::string product(context.identity.product.empty() ? "Vantrel" : context.identity.product);
  GMenu* bar = g_menu_new();
  GMenu* head = g_menu_new();
  append(head, "About", "app.about");
  // Without an updater both the action and its item are left out, so no dead entry shows.
  if (updater::available()) {
    add_action(map, kCheckForUpdates, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                 on_menu_event(static_cast<GtkApplication*>(data), kCheckForUpdates);
               }),
               app);
    append(head, "Check for Updates\u2026", "app.check-for-updates");
  }
  GMenu* tail = g_menu_new();
  append(tail, "Quit", "app.quit");
  // Two sections, so a separator stands between the items above and Quit.
  submenu(bar, product.c_str(), {head, tail});

  GMenu* history = g_menu_new();
  append(history, "Undo", "win.undo");
  append(history, "Redo", "win.redo");
  GMenu* clipboard = g_menu_new();
  append(clipboard, "Cut", "win.cut");
  append(clipboard, "Copy", "win.copy");
  append(clipboard, "Paste", "win.paste");
  append(clipboard, "Select All", "win.select-all");
  submenu(bar, "Edit", {history, clipboard});

  GMenu* view = g_menu_new();
  append(view, "Toggle Full Screen", "win.toggle-fullscreen");
  submenu(bar, "View", {view});

  GMenu* window = g_menu_new();
  append(window, "Minimize", "win.minimize");
  append(window, "Zoom", "win.zoom");
  submenu(bar, "Window", {window});

  // Ctrl+Shift stands for the command key: plain Ctrl combinations stay the terminal's.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"app.quit", "<Control><Shift>q"},   {"win.copy", "<Control><Shift>c"},
      {"win.paste", "<Control><Shift>v"},  {"win.toggle-fullscreen", "F11"},
      {"win.minimize", "<Control><Shift>m"},
  };
  for (const auto& [action, key] : kKeys) {
    // GTK expects a list that ends with null; it replaces whatever accelerators the action had.
    const char* keys[] = {key, nullptr};
    gtk_application_set_accels_for_action(app, action, keys);
  }
  // F10 would open the menu bar instead of reaching a terminal of the page.
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_set(settings, "gtk-menu-bar-accel", "", nullptr);
  return bar;
}

void on_menu_event(GtkApplication*, std::string_view id) {
  if (id == kCheckForUpdates) updater::check_for_updates();
}

// GTK exposes the actions of a GtkApplicationWindow under the prefix "win.", so the name "undo"
// here answers the item "win.undo". Names are given without the prefix, and a changed one must be
// changed in `build_menu` too.
void add_window_actions(GtkApplicationWindow* window, WebKitWebView* view) {
  GActionMap* map = G_ACTION_MAP(window);
  static constexpr std::pair<const char*, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  // One handler serves all five commands; a separate `Editing` for each tells it which to run. The
  // command strings are literals, so keeping only the pointer is enough.
  for (const auto& [name, command] : kEditing)
    add_action(map, name, G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                 auto* editing = static_cast<Editing*>(data);
                 webkit_web_view_execute_editing_command(editing->view, editing->command);
               }),
               new Editing{view, command});
  // A terminal of the page that has the focus takes the paste from the shell.
  add_action(map, "paste", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
               paste::paste(WEBKIT_WEB_VIEW(data), WEBKIT_EDITING_COMMAND_PASTE);
             }),
             view);
  add_action(map, "toggle-fullscreen", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
               auto* w = GTK_WINDOW(data);
               // Decided from the window's state at activation rather than from a remembered flag,
               // which could fall out of step.
               if (fullscreen(w)) gtk_window_unfullscreen(w);
               else gtk_window_fullscreen(w);
             }),
             window);
  add_action(map, "minimize", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
               gtk_window_iconify(GTK_WINDOW(data));
             }),
             window);
  add_action(map, "zoom", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
               window::toggle_maximize(GTK_WINDOW(data));
             }),
             window);
}

}  // namespace menu
