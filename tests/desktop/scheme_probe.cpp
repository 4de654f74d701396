// scheme_probe <address> [seconds]: one window whose webview serves the fixture asset table under
// the production policy through the vantrel scheme and opens <address>. It ends when the window
// closes or after [seconds] (default 60). The page's console goes to standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/asset_table.hpp"
#include "desktop/policy.hpp"
#include "desktop/scheme.hpp"

const assets::Table& vantrel_fixture_assets();

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scheme_probe <address> [seconds]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 60;

  WebKitWebContext* context = webkit_web_context_new();
  desktop::register_scheme(context, vantrel_fixture_assets(), policy::kProduction);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "scheme probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("probe: load finished\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  g_timeout_add_seconds(seconds, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
