#include "desktop/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "desktop/bridge.hpp"
#include "desktop/drop.hpp"
#include "desktop/menu.hpp"
#include "desktop/paste.hpp"
#include "desktop/scheme.hpp"
#include "platform/notify.hpp"
#include "platform/paths.hpp"
#include "server/core/log.hpp"

namespace window {

namespace {

// The work area of the monitor that shows new windows: the primary one, else the first.
GdkRectangle main_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// `wanted` within the work area, never below the minimum.
int clamp_extent(long long wanted, int area, int minimum) {
  long long v = wanted;
  if (area > 0) v = std::min<long long>(v, area);
  return static_cast<int>(std::max<long long>(v, minimum));
}

// The navigation decision cannot tell the window's own frame from the page's frames (browser
// panes): it refuses only what no frame may load, addresses other than the page's own, http,
// https and about. The top frame's http and https documents are refused before any request by
// the content rule below.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (bridge::local_page(uri) || uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("about:"))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Blocks every http and https document of the top frame; frames inside the page are untouched.
constexpr std::string_view kTopFrameRule = R"([{"trigger": {"url-filter": "^https?:", "resource-type": ["document"],
  "load-context": ["top-frame"]}, "action": {"type": "block"}}])";

struct Pending {
  WebKitWebView* view;
  std::string start;
  std::string identifier;
  WebKitUserContentFilterStore* store;
};

void guarded(Pending* pending, WebKitUserContentFilter* filter, GError* error) {
  if (filter) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(pending->view), filter);
    webkit_user_content_filter_unref(filter);
  } else {
    logging::warn("app_lib", std::string("Top-frame navigation rule not compiled: ") +
                                 (error ? error->message : "unknown error"));
  }
  if (error) g_error_free(error);
  webkit_web_view_load_uri(pending->view, pending->start.c_str());
  g_object_unref(pending->store);
  delete pending;
}

// Adds the rule to the view's content manager and then opens the start page. The compiled rule
// is kept in the webview data folder under a name of its text's digest, so only a first launch
// (or a changed rule) compiles it. A rule that cannot be had is logged; the page opens regardless.
// Without a resolvable data folder the start-up fails before any page could navigate: the page is
// opened at once and nothing is written.
void load_guarded(WebKitWebView* view, std::string start) {
  std::filesystem::path dir = platform::webview_dir();
  if (!dir.is_absolute()) {
    webkit_web_view_load_uri(view, start.c_str());
    return;
  }
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(kTopFrameRule.data()),
                                              kTopFrameRule.size());
  auto* pending = new Pending{view, std::move(start), std::string("top-frame-") + digest,
                              webkit_user_content_filter_store_new((dir / "content-rules").c_str())};
  g_free(digest);
  webkit_user_content_filter_store_load(
      pending->store, pending->identifier.c_str(), nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, nullptr);
        if (filter) return guarded(pending, filter, nullptr);
        GBytes* source = g_bytes_new_static(kTopFrameRule.data(), kTopFrameRule.size());
        webkit_user_content_filter_store_save(
            pending->store, pending->identifier.c_str(), source, nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
              GError* error = nullptr;
              WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                  WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
              guarded(static_cast<Pending*>(data), filter, error);
            },
            pending);
        g_bytes_unref(source);
      },
      pending);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;  // an alert is acknowledged; a prompt answers null
  }
  return TRUE;
}

WebKitWebContext* new_context(const config::Context& context) {
  std::filesystem::path dir = platform::webview_dir();
  // Without a resolvable home the data would land in the working folder: it is kept in memory.
  WebKitWebsiteDataManager* data =
      dir.is_absolute()
          ? webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                            (dir / "cache").c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  // The web process gives memory back once it has grown: above 300 MB (a fresh page takes about
  // 260) it drops its caches and trims its heap, above 450 MB it also collects and drops compiled
  // code; measured every 10 seconds. Without a limit, WebKit sets it from the machine's memory, and
  // the memory of panes opened and closed through a day stays held. It is never killed for size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 600);  // MB
  // Each threshold is checked against the other's value at the time it is set (conservative below
  // strict): the strict one is raised from its default (0.5) before the conservative one takes 0.5.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  desktop::register_scheme(web, *context.assets, context.policy);
  // The page's own Notification API: granted to the page's origin exactly when a notification
  // server is present, refused everywhere else; shown through the same bus call as the command.
  g_signal_connect(web, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* web, gpointer) {
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri("vantrel://localhost");
                     GList* origins = g_list_append(nullptr, origin);
                     if (platform::notifications_available())
                       webkit_web_context_initialize_notification_permissions(web, origins, nullptr);
                     else
                       webkit_web_context_initialize_notification_permissions(web, nullptr, origins);
                     g_list_free(origins);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);
  g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  return web;
}

}  // namespace

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
}

bool on_work_area(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
  }
  return false;
}

namespace {

// The window's frame: title, icon, smallest size, and the background colour of the window and
// of its menu bar.
void dress(GtkWindow* window, const config::Context& context) {
  const config::Window& entry = context.window;
  gtk_window_set_title(window, std::string(entry.title).c_str());
  gtk_window_set_decorated(window, TRUE);

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
                                             config::kIconSize, config::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  GdkGeometry hints{};
  hints.min_width = entry.min_width;
  hints.min_height = entry.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  std::string colour(entry.background);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The menu bar takes the window's colour, so the frame is one colour from the first paint.
  GtkCssProvider* bar = gtk_css_provider_new();
  std::string bar_rule = "menubar { background-color: " + colour + "; border: none; box-shadow: none; }"
                         " menubar > menuitem { color: #d4d4d8; }";
  gtk_css_provider_load_from_data(bar, bar_rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(bar),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(bar);
}

// Size and place: the saved state when there is one, else the configured size, centred.
void place(GtkWindow* window, const config::Window& entry, const window_state::State* saved) {
  GdkRectangle area = main_work_area();
  long long width = saved ? saved->width : entry.width;
  long long height = saved ? saved->height : entry.height;
  gtk_window_set_default_size(window, clamp_extent(width, area.width, entry.min_width),
                              clamp_extent(height, area.height, entry.min_height));
  bool placed = false;
  if (saved && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    int x = saved->maximized ? saved->prev_x : saved->x;
    int y = saved->maximized ? saved->prev_y : saved->y;
    if (on_work_area(x, y)) {
      gtk_window_move(window, x, y);
      placed = true;
    }
  }
  if (!placed) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (saved && saved->maximized) gtk_window_maximize(window);
  if (saved && saved->fullscreen) gtk_window_fullscreen(window);
}

// The web view of the page in its own web context, on the window's background colour, with the
// handlers that keep it to the page: navigation, new windows, permissions, dialogs,
// notifications and failed loads.
WebKitWebView* new_view(const config::Context& context) {
  WebKitWebContext* web = new_context(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  GdkRGBA background;
  gdk_rgba_parse(&background, std::string(context.window.background).c_str());
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "show-notification",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitNotification* note, gpointer) -> gboolean {
                     if (!bridge::local_page(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""))
                       return TRUE;
                     const char* title = webkit_notification_get_title(note);
                     const char* body = webkit_notification_get_body(note);
                     server::Json args = server::Json::object();
                     args["title"] = title ? title : "";
                     args["body"] = body ? body : "";
                     bridge::facility_command("notification_send", args, [](bridge::Answer) {});
                     return TRUE;
                   }),
                   nullptr);
  // A refused navigation fails before it commits: the page stays, without an error page.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer) -> gboolean {
                     return uri && !bridge::local_page(uri);
                   }),
                   nullptr);
  return view;
}

}  // namespace

GtkWindow* open(GtkApplication* app, const config::Context& context, window_state::Tracker& tracker) {
  const config::Window& entry = context.window;
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  dress(window, context);
  place(window, entry, tracker.saved(entry.label));
  WebKitWebView* view = new_view(context);
  bridge::install(webkit_web_view_get_user_content_manager(view), window, view, context);
  menu::add_window_actions(GTK_APPLICATION_WINDOW(window), view);
  paste::install(window, view);
  drop::install(view);
  // An attention request lasts until the window has the focus.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEventFocus*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  tracker.track(window, std::string(entry.label));
  load_guarded(view, std::string(entry.start));
  gtk_widget_show_all(GTK_WIDGET(window));
  return window;
}

}  // namespace window
