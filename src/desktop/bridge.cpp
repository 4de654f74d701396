/*
 * Carries calls from the page's script to the shell and events from the shell to the page. A call
 * enters at on_message, is checked and routed in answer, and leaves through a reply that may be
 * used long after the handler returned. Events start in emit, which moves them to the main thread,
 * and reach the page through deliver. Both directions rest on the single `shell` that install
 * creates, and both require the view to be on the page's own origin.
 */
#include "desktop/bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/window.hpp"
#include "server/core/log.hpp"

namespace bridge {

namespace {

// The same name is the detail of the signal connected in install; the two must change together.
constexpr const char* kHandler = "vantrel";
constexpr std::string_view kOrigin = "vantrel://localhost";
constexpr std::string_view kPlaceholder = "__VANTREL_TOKEN__";

// The view's last primary-button press, for a window drag that the page asks for afterwards.
struct Press {
  guint button = 0;
  int x_root = 0;
  int y_root = 0;
  guint32 time = 0;
  // Cleared by the release, so that a drag request arriving late can be told from one made with
  // the button down.
  bool held = false;
};

// The one bridged view. Written once on the main thread before the first message; read there.
struct Shell {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  const config::Context* context = nullptr;
  // Written into the page script at install; calls must send it back, and deliver passes it along
  // with each event.
  std::string token;
  Press press;
};
// Null until install. The message and button handlers use it unchecked, which holds because
// install sets it before connecting them.
Shell* shell = nullptr;

std::string view_uri() {
  const char* uri = shell && shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  // The view has no address before its first load; the empty text then fails the origin check.
  return uri ? uri : "";
}

// Reached only after route has admitted the command, so `shell` is set and the permission set has
// been consulted.
Answer facility(std::string_view command) {
  if (command == "app_version") return server::Json(std::string(shell->context->identity.version));
  if (command == "start_dragging") {
    const Press& p = shell->press;
    // A drag that begins after the button went up would hold the window to the pointer.
    if (p.held) gtk_window_begin_move_drag(shell->window, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
    // The page gets the same null whether the drag began or the button was already up.
    return server::Json(nullptr);
  }
  if (command == "toggle_maximize") {
    window::toggle_maximize(shell->window);
    return server::Json(nullptr);
  }
  return std::unexpected(std::string(kNotFound));
}

void answer(const server::Json& message, const Reply& reply) {
  // A message that is not an object yields an empty token, which route refuses.
  std::string_view sent = message.is_object() ? server::string(message, "token") : std::string_view();
  std::string_view command = message.is_object() ? server::string(message, "command") : std::string_view();
  server::Json args = message.is_object() && message.contains("args") ? message["args"] : server::Json(nullptr);
  // The own commands are looked up only for a call that passed the first check.
  Route r = route(shell->token, sent, view_uri(), shell->context->window.label, command, false,
                  shell->context->permissions);
  if (r == Route::NotAllowed) return reply(std::unexpected(std::string(kNotAllowed)));
  // Tried for Facility and NotFound alike: `own` was passed as false, so route says NotFound for
  // an own command that the permission set does not list.
  if (dispatch_command(command, args, reply)) return;
  if (r == Route::Facility && facility_command(command, args, reply)) return;
  if (r == Route::Facility) return reply(facility(command));
  reply(std::unexpected(std::string(kNotFound)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  server::Json message;
  if (char* json = jsc_value_to_json(value, 0)) {
    // Parsing does not throw. Malformed text gives a discarded value, which is no object and so
    // ends as "Command not allowed".
    message = server::Json::parse(json, nullptr, false);
    g_free(json);
  }
  // The reply and the script context are kept until the command answers, which may be later.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  // Shared because a std::function must be copyable: the copies of the reply hold one Pending, and
  // the last to go drops both references. The context is borrowed from the value, so it needs a
  // reference of its own.
  std::shared_ptr<Pending> pending(new Pending{webkit_script_message_reply_ref(reply),
                                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  answer(message, [pending](Answer result) {
    // An error message rejects the promise the page is waiting on; a value resolves it.
    if (!result) return webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
    std::string json = server::compact(*result);
    JSCValue* reply_value = jsc_value_new_from_json(pending->context, json.c_str());
    webkit_script_message_reply_return_value(pending->reply, reply_value);
    g_object_unref(reply_value);
  });
  // TRUE tells WebKit that the reply is taken care of, even if it has not been sent yet.
  return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  Press& p = shell->press;
  // A double click arrives here as a press type of its own, so everything but a release counts as
  // held.
  p.held = event->type != GDK_BUTTON_RELEASE;
  p.button = event->button;
  p.x_root = static_cast<int>(event->x_root);
  p.y_root = static_cast<int>(event->y_root);
  p.time = event->time;
  // FALSE lets the event travel on, so the page still sees the click.
  return FALSE;
}

}  // namespace

bool local_page(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

Route route(std::string_view token, std::string_view sent_token, std::string_view view_uri,
            std::string_view window, std::string_view command, bool own,
            std::span<const config::Permission> set) {
  // Without the test for an empty token, a call that sends none would match a token that was never
  // set.
  if (token.empty() || sent_token != token || !local_page(view_uri)) return Route::NotAllowed;
  if (own) return Route::Own;
  if (config::allowed(set, true, window, command)) return Route::Facility;
  return Route::NotFound;
}

void install(WebKitUserContentManager* manager, GtkWindow* window, WebKitWebView* view,
             const config::Context& context) {
  shell = new Shell{window, view, &context, server::uid(), {}};
  std::string source(context.bridge_script);
  std::size_t at = source.find(kPlaceholder);
  if (at != std::string::npos) source.replace(at, kPlaceholder.size(), shell->token);
  // The script carries the token, so it is limited to the shell's own pages, and to the top frame,
  // which keeps it out of embedded frames.
  const char* const allow[] = {"vantrel://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(manager, "script-message-with-reply-received::vantrel", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
}

GtkWindow* bridged_window() { return shell ? shell->window : nullptr; }

WebKitWebView* bridged_view() { return shell ? shell->view : nullptr; }

void deliver(std::string_view event, std::string_view payload, Taken taken) {
  // The origin is checked again for each event, since the view may have moved elsewhere since
  // install, and the token must not reach a foreign page.
  if (!shell || !shell->view || !local_page(view_uri())) {
    if (taken) taken(false);
    return;
  }
  // The dictionary's "s" format needs terminated strings, which a string_view does not promise.
  std::string name(event);
  std::string text(payload);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "token", "s", shell->token.c_str());
  g_variant_dict_insert(&args, "event", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", text.c_str());
  // Token, event and payload arrive as named arguments, so their text never becomes script source.
  // A payload that is not JSON makes the call fail, which ends as `taken(false)`.
  static constexpr std::string_view body =
      "const deliver = window.__VANTREL_DELIVER__;"
      "return typeof deliver === 'function' ? deliver(token, event, JSON.parse(payload)) : false;";
  webkit_web_view_call_async_javascript_function(
      shell->view, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Taken> taken(static_cast<Taken*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // A failed call gives a null value, and a result that is not a boolean is not converted:
        // just a real true counts as taken.
        bool yes = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (*taken) (*taken)(yes);
      },
      new Taken(std::move(taken)));
}

void emit(std::string event, std::string payload) {
  struct Event {
    std::string name;
    std::string payload;
  };
  auto* e = new Event{std::move(event), std::move(payload)};
  // The null context is the main one. On the thread that runs it, the event is delivered before
  // emit returns; from another thread it is queued. The last argument frees the event once the
  // callback is done with it.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* e = static_cast<Event*>(data);
        deliver(e->name, e->payload, nullptr);
        return G_SOURCE_REMOVE;
      },
      e, +[](gpointer data) { delete static_cast<Event*>(data); });
}

}  // namespace bridge
