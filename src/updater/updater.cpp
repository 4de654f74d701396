#include "updater/updater.hpp"

#include <gtk/gtk.h>

#include "desktop/bridge.hpp"

namespace updater {

namespace {

struct Slot {
  std::once_flag once;
  Listener listener;
};
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Updates& updates() {
  static Updates state;
  return state;
}

server::Json status(Updates& state) {
  server::Json answer = server::Json::object();
  answer["running"] = state.running.load();
  std::optional<std::string> version;
  {
    std::lock_guard lock(state.mutex);
    version = state.version;
  }
  answer["version"] = version ? server::Json(*version) : server::Json(nullptr);
  return answer;
}

std::optional<std::filesystem::path> framework_path() { return std::nullopt; }

// The feed address needs a framework first: without one there is nothing to configure.
bool available() { return framework_path().has_value(); }

bool install_listener(Listener listener) {
  bool installed = false;
  std::call_once(slot().once, [&] {
    slot().listener = std::move(listener);
    installed = true;
  });
  return installed;
}

void notify(std::optional<std::string> version) {
  Slot& s = slot();
  // Written once under call_once; a reader that sees no listener yet calls nothing.
  if (s.listener) s.listener(std::move(version));
}

void on_change(GtkApplication*) { install_listener(publish_update); }

void start(GtkApplication* app) {
  // No framework loads on this platform (`available` is false): the updater does not start.
  bool started = false;
  updates().running.store(started);
  if (!started && app) {
    GAction* item = g_action_map_lookup_action(G_ACTION_MAP(app), "check-for-updates");
    if (item && G_IS_SIMPLE_ACTION(item)) g_simple_action_set_enabled(G_SIMPLE_ACTION(item), FALSE);
  }
}

void check_for_updates() {
  // The controller slot stays empty: no updater is ever started here.
}

void publish(Updates& state, const std::optional<std::string>& version, const Emit& emit) {
  {
    std::lock_guard lock(state.mutex);
    state.version = version;
  }
  server::Json payload = version ? server::Json(*version) : server::Json(nullptr);
  try {
    emit("update-changed", server::compact(payload));
  } catch (...) {
  }
}

void publish_update(std::optional<std::string> version) { publish(updates(), version, bridge::emit); }

}  // namespace updater
