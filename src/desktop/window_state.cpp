/*
 * Converts window states to and from JSON text, reads and writes that text in a folder, and keeps
 * the states current while windows are open. load hands the file's text to parse; save hands
 * serialize's text to an atomic file replacement. Tracker updates its states through record,
 * reached from GTK signal handlers, a short timer and record_all. windows_ drops a window when it
 * is destroyed, while states_ keeps the last state under its label. Nothing here locks, so a
 * Tracker belongs to the GTK thread.
 */
#include "desktop/window_state.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "server/core/text.hpp"

namespace window_state {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

// Sets `out` only when the member is there, of the right kind and within T's range. A boolean does
// not pass for a number, nor 800.0 for an integer.
template <class T>
bool read(const Ordered& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
    return true;
  } else {
    if (!it->is_number_integer()) return false;
    // The parser stores non-negative integers as unsigned, so they are compared unsigned: for x,
    // 3000000000 exceeds 2147483647 and is refused. A negative number takes the signed path below,
    // where -1 suits x but is under width's minimum of 0.
    if (it->is_number_unsigned()) {
      auto v = it->template get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    auto v = it->template get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
}

std::optional<State> entry(const Ordered& object) {
  if (!object.is_object()) return std::nullopt;
  State s;
  // The chain stops at the first missing or bad member, which drops the whole entry; unknown
  // members are ignored.
  bool ok = read(object, "width", s.width) && read(object, "height", s.height) && read(object, "x", s.x) &&
            read(object, "y", s.y) && read(object, "prev_x", s.prev_x) && read(object, "prev_y", s.prev_y) &&
            read(object, "maximized", s.maximized) && read(object, "visible", s.visible) &&
            read(object, "decorated", s.decorated) && read(object, "fullscreen", s.fullscreen);
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace

States parse(std::string_view text) {
  States out;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends at the next check.
  Ordered root = Ordered::parse(text, nullptr, false);
  if (!root.is_object()) return out;
  for (auto& [label, value] : root.items()) {
    if (!text::valid_utf8(label)) continue;
    if (auto s = entry(value)) out.emplace(label, *s);
  }
  return out;
}

std::string serialize(const States& states) {
  Ordered root = Ordered::object();
  for (const auto& [label, s] : states) {
    Ordered o = Ordered::object();
    o["width"] = s.width;
    o["height"] = s.height;
    o["x"] = s.x;
    o["y"] = s.y;
    o["prev_x"] = s.prev_x;
    o["prev_y"] = s.prev_y;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorated"] = s.decorated;
    o["fullscreen"] = s.fullscreen;
    root[label] = std::move(o);
  }
  // Invalid UTF-8 in a label becomes U+FFFD here; the default handler would throw instead.
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

States load(const fs::path& folder) {
  std::ifstream in(folder / kFileName, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse(text);
}

std::expected<void, std::string> save(const fs::path& folder, const States& states) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  fs::path target = folder / kFileName;
  if (int err = platform::replace_file(target, serialize(states), 0644, false))
    return std::unexpected("cannot replace " + target.string() + ": " + std::generic_category().message(err));
  return {};
}

// ---- Tracker ----

const State* Tracker::saved(std::string_view label) const {
  // Map nodes do not move, so the returned pointer stays valid while later records change the
  // state behind it.
  auto it = states_.find(label);
  return it == states_.end() ? nullptr : &it->second;
}

// A 1200x800 window at (100, 80) that is then maximized to (0, 0) gets x and y 0, but keeps width
// 1200, height 800, prev_x 100 and prev_y 80.
void Tracker::record(GtkWindow* window, const std::string& label) {
  State& s = states_[label];
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow yet; with no flags it counts as normal.
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  bool maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  bool fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  bool normal = !maximized && !fullscreen && !(flags & GDK_WINDOW_STATE_ICONIFIED);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  s.x = x;
  s.y = y;
  // The size and the former position are those of the window as it is when not maximized, so a
  // restored window leaves the maximized state to them.
  if (normal) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    s.width = static_cast<std::uint32_t>(std::max(width, 0));
    s.height = static_cast<std::uint32_t>(std::max(height, 0));
    s.prev_x = x;
    s.prev_y = y;
  }
  s.maximized = maximized;
  s.fullscreen = fullscreen;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  s.decorated = gtk_window_get_decorated(window);
}

void Tracker::track(GtkWindow* window, std::string label) {
  windows_[window] = std::move(label);
  struct Link {
    Tracker* tracker;
    GtkWindow* window;
    guint pending = 0;
  };
  auto* link = new Link{this, window};
  // Configure and state events of one change arrive in either order; the record waits for both.
  auto schedule = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
    auto* link = static_cast<Link*>(data);
    // The first event of a burst starts the timer and later ones do not extend it: events at 0, 30
    // and 90 ms give one record at 100 ms.
    if (link->pending) return FALSE;
    link->pending = g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* link = static_cast<Link*>(data);
      link->pending = 0;
      auto it = link->tracker->windows_.find(link->window);
      if (it != link->tracker->windows_.end()) link->tracker->record(link->window, it->second);
      return G_SOURCE_REMOVE;
    }, link);
    return FALSE;
  };
  g_signal_connect(window, "configure-event", G_CALLBACK(schedule), link);
  g_signal_connect(window, "window-state-event", G_CALLBACK(schedule), link);
  // A closed window keeps the state last recorded for it: recorded once more before it goes.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
    auto* link = static_cast<Link*>(data);
    auto it = link->tracker->windows_.find(link->window);
    if (it != link->tracker->windows_.end()) link->tracker->record(link->window, it->second);
    return FALSE;
  }), link);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
    auto* link = static_cast<Link*>(data);
    // The timer must go before the link it points to is freed. Erasing the window also keeps
    // record_all from touching a destroyed one.
    if (link->pending) g_source_remove(link->pending);
    link->tracker->windows_.erase(link->window);
    delete link;
  }), link);
}

// Picks up changes whose 100 ms timer has not fired yet, so call it before reading states() for a
// final save.
void Tracker::record_all() {
  for (const auto& [window, label] : windows_) record(window, label);
}

}  // namespace window_state
