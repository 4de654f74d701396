// The window "main": a GTK application window holding the one web view of the page.
#pragma once
#include "desktop/config.hpp"
#include "desktop/window_state.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace window {

// Creates, restores from `tracker` and shows the window of `context` on `app`, its view on the
// start page, with the bridge installed. The window refuses top-level navigation off the page's
// origin, second views, permission requests, downloads and script dialogs. Main thread, once.
GtkWindow* open(GtkApplication* app, const config::Context& context, window_state::Tracker& tracker);

// Maximizes `window`, or restores it when it is maximized.
void toggle_maximize(GtkWindow* window);

// Whether the point lies on the work area of one of the display's monitors.
bool on_work_area(int x, int y);

}  // namespace window
