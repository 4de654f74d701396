// The script bridge between the window's page and the shell: a message handler with reply that
// answers the page's commands, and events sent from the shell to the page's main frame.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/config.hpp"
#include "server/core/record.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace bridge {

// The answer of a command: its JSON value, or an error text for the page.
using Answer = std::expected<server::Json, std::string>;

inline constexpr std::string_view kNotAllowed = "Command not allowed";
inline constexpr std::string_view kNotFound = "Command not found";

// Where a call goes, in this order: refused when the token differs or the view is not on the
// page's own origin; the program's own commands; the facility commands of the permission set;
// else not found.
enum class Route { NotAllowed, Own, Facility, NotFound };
Route route(std::string_view token, std::string_view sent_token, std::string_view view_uri,
            std::string_view window, std::string_view command, bool own,
            std::span<const config::Permission> set);

// Whether `uri` is a page of the shell's own origin, vantrel://localhost.
bool local_page(std::string_view uri);

// How a command is answered: once, on the main thread, at once or later.
using Reply = std::function<void(Answer)>;

// The program's own commands (commands.cpp): answers `command` through `reply` and returns true,
// or returns false without calling `reply` when it is not one of them. Main thread.
bool dispatch_command(std::string_view command, const server::Json& args, Reply reply);

// The facilities of the desktop integration (facilities.cpp), for calls that the permission set
// admits: "notification_permitted", "notification_request", "notification_send" {title, body},
// "set_badge" {count|null}, "request_attention" and "pick_folder" {title}, answered later with
// the chosen folder's absolute path or null. Returns false for other names. Main thread.
bool facility_command(std::string_view command, const server::Json& args, Reply reply);

// Adds the page script (with a new per-launch token) and the message handler to `manager`, for
// the view `view` of window `window` labelled `label`. Once per process; the window and the view
// must live until the process ends.
void install(WebKitUserContentManager* manager, GtkWindow* window, WebKitWebView* view,
             const config::Context& context);

// The bridged window and its view, null before `install`. Main thread.
GtkWindow* bridged_window();
WebKitWebView* bridged_view();

// Sends `event` with the JSON text `payload` to the listeners of the page's main frame. Any
// thread; delivered on the main thread, dropped when there is no view or it is off the origin.
void emit(std::string event, std::string payload);

// Whether a listener of the page took an event: called once its listeners ran, false when none
// answered true, when the page has no bridge, or when there is no view or it is off the origin.
using Taken = std::function<void(bool)>;

// Sends `event` as `emit` does and then calls `taken`, which is called at once when there is no
// view or it is off the origin. Main thread.
void deliver(std::string_view event, std::string_view payload, Taken taken);

}  // namespace bridge
