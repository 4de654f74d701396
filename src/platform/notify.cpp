/*
 * Talks to the desktop over the session bus through GDBus and keeps no state of its own between
 * calls. Each function that needs the bus takes its own reference to the connection and releases
 * it before returning. Sending a notification first runs blocking queries: whether the server's
 * name is owned or can be activated, then whether the server reads markup, which decides if the
 * body is escaped. The notification and the launcher signal wait for no answer, so success does
 * not prove that anything was shown.
 */
#include "platform/notify.hpp"

#include <gio/gio.h>

namespace platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr int kTimeoutMs = 3000;

GDBusConnection* session() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;  // a new reference, or null without a session bus
}

// The answer of a bus call without arguments on `name`, or null.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* type) {
  // Blocks for up to 3000 ms. Failure, timeout and a reply of another type than `type` all come
  // back as null, and the caller must unref a reply.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(type),
                                     G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
}

bool contains(GVariant* strings, std::string_view wanted) {
  GVariantIter iter;
  const char* item = nullptr;
  g_variant_iter_init(&iter, strings);
  // "&s" lends a pointer into `strings` instead of a copy, so nothing is freed here and `item` is
  // good only while `strings` lives.
  while (g_variant_iter_next(&iter, "&s", &item))
    if (wanted == item) return true;
  return false;
}

bool reads_markup(GDBusConnection* bus) {
  GVariant* caps = call(bus, kName, kPath, kName, "GetCapabilities", nullptr, "(as)");
  if (!caps) return false;
  GVariant* list = g_variant_get_child_value(caps, 0);
  bool markup = contains(list, "body-markup");
  g_variant_unref(list);
  g_variant_unref(caps);
  return markup;
}

}  // namespace

bool notifications_available() {
  GDBusConnection* bus = session();
  if (!bus) return false;
  bool present = false;
  if (GVariant* owned = call(bus, kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner", g_variant_new("(s)", kName),
                             "(b)")) {
    // "b" writes a gboolean, which is an int and wider than a bool.
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    present = has;
    g_variant_unref(owned);
  }
  // A server that is not running still counts if the bus can start it on demand.
  if (!present) {
    if (GVariant* names = call(bus, kBus, "/org/freedesktop/DBus", kBus, "ListActivatableNames", nullptr, "(as)")) {
      GVariant* list = g_variant_get_child_value(names, 0);
      present = contains(list, kName);
      g_variant_unref(list);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return present;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input byte is looked at once, so an added entity is not escaped again: "a<b" becomes
    // "a&lt;b".
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::expected<void, std::string> notify(std::string_view app, std::string_view desktop_entry,
                                        std::string_view title, std::string_view body) {
  GDBusConnection* bus = session();
  if (!bus) return std::unexpected("no session bus");
  if (!notifications_available()) {
    g_object_unref(bus);
    return std::unexpected("no notification server");
  }
  std::string text = reads_markup(bus) ? escape_markup(body) : std::string(body);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(desktop_entry).c_str()));
  // Id 0 asks for a new notification, the null builder gives an empty action list and -1 leaves
  // the expiry to the server. The strings are copied, so the temporaries need only last for this
  // statement.
  GVariant* args = g_variant_new("(susssasa{sv}i)", std::string(app).c_str(), 0u, "", std::string(title).c_str(),
                                 text.c_str(), nullptr, &hints, -1);
  g_dbus_connection_call(bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kTimeoutMs, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return {};
}

std::expected<void, std::string> launcher_count(std::string_view app_uri, long long count) {
  GDBusConnection* bus = session();
  if (!bus) return std::unexpected("no session bus");
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // A count of -3 is sent as 0 with "count-visible" false, a count of 5 as 5 with true.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  GError* error = nullptr;
  // The null destination broadcasts the signal, so having no listener is not an error.
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/vantrel",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", std::string(app_uri).c_str(), &props), &error);
  g_object_unref(bus);
  if (!error) return {};
  std::string message = error->message;
  g_error_free(error);
  return std::unexpected(message);
}

}  // namespace platform
