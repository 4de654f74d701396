/*
 * Turns GTK's drag signals on the view into "file-drop" events for the page. The handlers share
 * one `drag` record: the first motion asks for the URI list, its arrival sends "enter", later
 * motions send "over", and a drop or a real leave sends the last event and resets the record. GTK
 * delivers the list asynchronously, so a drop can come before the paths; it is then completed when
 * they arrive. The record has no lock and relies on all handlers running on the main thread.
 */
#include "desktop/drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/bridge.hpp"
#include "server/core/record.hpp"

namespace drop {

namespace {

// The one outside drag over the view, from its first motion to its leave or drop.
struct Drag {
  GdkDragContext* context = nullptr;  // not owned; compared only
  bool asked = false;                 // the URI list was requested
  bool known = false;                 // the paths arrived and "enter" was sent
  bool dropped = false;               // a drop came: the paths are sent with "drop"
  bool leaving = false;               // a leave waits for the next idle: a drop may follow
  guint32 time = 0;
  std::vector<std::string> paths;
  double x = 0;
  double y = 0;
};
// A default record, with a null context, means that no drag is being followed.
Drag drag;

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// GTK knows a source widget only for drags that began in this program, so those are left to the
// webview. An outside drag counts as soon as one of its targets is the URI list.
bool outside_files(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;  // a drag inside the page
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// The null test matters: after a reset `drag.context` is null too, and a null context would
// otherwise match it.
bool ours(GdkDragContext* context) { return drag.context == context && context; }

// Signal coordinates are in widget pixels and the page counts in zoomed CSS pixels: x = 300 at
// zoom 1.5 is sent as 200.
void send(WebKitWebView* view, const char* type) {
  double zoom = webkit_web_view_get_zoom_level(view);
  if (zoom <= 0) zoom = 1;
  server::Json payload = {{"type", type}, {"paths", drag.paths}, {"x", drag.x / zoom}, {"y", drag.y / zoom}};
  bridge::emit("file-drop", server::compact(payload));
}

// The event is sent before the reset because `send` reads the paths and position from `drag`. The
// FALSE tells the source not to delete its files, as the drop is a copy.
void finish_drop(GtkWidget* view) {
  send(WEBKIT_WEB_VIEW(view), "drop");
  gtk_drag_finish(drag.context, TRUE, FALSE, drag.time);
  drag = Drag{};
}

// TRUE claims the drag and ends the emission before the webview's own handler. Motions that come
// between the request and the paths send nothing but still move x and y, so "enter" carries the
// latest position.
gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!ours(context)) {
    if (!outside_files(context)) return FALSE;
    // Another context means a new drag; flags and paths of the last one must not leak into it.
    drag = Drag{};
    drag.context = context;
  }
  drag.leaving = false;
  drag.x = x;
  drag.y = y;
  drag.time = time;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!drag.asked) {
    drag.asked = true;
    gtk_drag_get_data(view, context, uri_list(), time);  // "enter" follows with the paths
  } else if (drag.known) {
    send(WEBKIT_WEB_VIEW(view), "over");
  }
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  if (!ours(context)) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  // GTK leaves right before a drop as well: only a leave that no drop follows is one.
  drag.leaving = true;
  // When the idle runs, a drop or a new motion has already cleared `leaving`, and nothing happens.
  // A page that never got "enter" gets no "leave" either.
  g_idle_add(+[](gpointer data) -> gboolean {
    if (drag.leaving && drag.context) {
      if (drag.known) send(WEBKIT_WEB_VIEW(data), "leave");
      drag = Drag{};
    }
    return G_SOURCE_REMOVE;
  }, view);
}

// Three cases: with the paths known the drop finishes here; with the request still open `on_data`
// finishes it; with no request made yet, one is made now.
gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!ours(context)) {
    if (!outside_files(context)) return FALSE;
    drag = Drag{};
    drag.context = context;
  }
  drag.leaving = false;
  drag.dropped = true;
  drag.x = x;
  drag.y = y;
  drag.time = time;
  if (drag.known) finish_drop(view);
  else if (!drag.asked) {
    drag.asked = true;
    gtk_drag_get_data(view, context, uri_list(), time);
  }
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
             gpointer) {
  if (!ours(context)) return;
  // The webview's own handler would run after this one and take the data as well.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  std::string_view text = bytes && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length)
                                              : std::string_view();
  drag.paths = paths_of(text);
  if (!drag.known) {
    drag.known = true;
    send(WEBKIT_WEB_VIEW(view), "enter");
  }
  // For a drop that overtook its data the page still sees "enter" first and then "drop", both with
  // the same paths.
  if (drag.dropped) finish_drop(view);
}

bool local_host(const char* host) {
  if (!host || !*host) return true;
  std::string_view h(host);
  return h == "localhost" || h == g_get_host_name();
}

}  // namespace

std::vector<std::string> paths_of(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    std::size_t end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    // A last line without a line feed takes the whole rest, which ends the loop.
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '\0') continue;
    std::string uri(line);
    gchar* host = nullptr;
    // Null for anything but a valid file URI; `host` stays null when the URI names none, and
    // g_free accepts null.
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    if (path && local_host(host)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

void install(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), nullptr);
}

}  // namespace drop
