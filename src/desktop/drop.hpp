// File drops from other programs onto the window's page: the view takes every drag from outside
// the program that offers "text/uri-list", so the webview never opens a dropped file, and tells the
// page through the event "file-drop" {type: "enter"|"over"|"leave"|"drop", paths, x, y}, x and y in
// CSS pixels of the view.
#pragma once
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace drop {

// The local paths of a text/uri-list: one URI a line (CRLF or LF), comments ("#") and blank lines
// skipped; only file URIs of this host (none, "localhost" or the host name), percent escapes
// decoded. Other URIs are left out.
std::vector<std::string> paths_of(std::string_view uri_list);

// Takes outside file drags on `view`. Main thread, once per view; the view lives to the end.
void install(WebKitWebView* view);

}  // namespace drop
