// The menu bar: the application submenu (About, Quit), Edit, View and Window, built once while
// the application starts, before any window; the window shows it. Only "check-for-updates" is an
// item of the program's own; every other item acts on the window or its page directly.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "desktop/config.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkApplicationWindow GtkApplicationWindow;
typedef struct _GMenu GMenu;
typedef struct _WebKitWebView WebKitWebView;

namespace menu {

// The menu bar model of `app`, with the application's actions ("app.about", "app.quit" and, only
// when an updater is available, "app.check-for-updates") and the accelerators Ctrl+Shift+Q
// (Quit), F11 (Toggle Full Screen) and Ctrl+Shift+M (Minimize). No plain Ctrl key and no F10 is
// taken: they reach the page. The caller owns the model. Main thread, once.
std::expected<GMenu*, std::string> build_menu(GtkApplication* app, const config::Context& context);

// A custom item's activation: "check-for-updates" runs the check; any other id does nothing.
void on_menu_event(GtkApplication* app, std::string_view id);

// The window's actions: the Edit items on `view`'s editing commands (Paste through `paste::paste`),
// Toggle Full Screen, Minimize and Zoom (the maximization toggle).
void add_window_actions(GtkApplicationWindow* window, WebKitWebView* view);

}  // namespace menu
