// The shell facilities of the desktop integration: desktop notifications, the launcher badge,
// the attention request and the folder dialog. Reached only through the permission set.
#include <gtk/gtk.h>

#include <memory>

#include "desktop/bridge.hpp"
#include "platform/notify.hpp"

namespace bridge {

namespace {

constexpr config::Identity kIdentity;
// The title without a count; `set_badge` builds from it each time, so counts don't pile up.
constexpr std::string_view kTitle = config::Window{}.title;

// The launcher's name of the program's desktop file.
std::string launcher_uri() { return "application://" + std::string(kIdentity.identifier) + ".desktop"; }

// A missing argument or one of another type reads as an empty string. `contains` is asked first
// because a const Json object must not be indexed by a key it lacks.
std::string text_arg(const server::Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return {};
  return args[name].get<std::string>();
}

// A missing or null count means 0 and clears the badge. A count of 3 gives "Vantrel (3)", 0 or
// less the plain title; a value that is no integer is refused before the title changes.
Answer set_badge(const server::Json& args) {
  long long count = 0;
  if (args.is_object() && args.contains("count") && !args["count"].is_null()) {
    if (!args["count"].is_number_integer()) return std::unexpected(std::string("Invalid badge count"));
    count = args["count"].get<long long>();
  }
  if (GtkWindow* window = bridged_window()) {
    std::string title = count > 0 ? std::string(kTitle) + " (" + std::to_string(count) + ")" : std::string(kTitle);
    gtk_window_set_title(window, title.c_str());
  }
  (void)platform::launcher_count(launcher_uri(), count);  // no session bus: the title alone shows it
  return server::Json(nullptr);
}

// The folder dialog, answered when the user chooses or cancels; the main loop never nests.
void pick_folder(const server::Json& args, Reply reply) {
  std::string title = text_arg(args, "title");
  // An empty title is passed as null, which leaves the choice of title to GTK.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              bridged_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                              nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  // The answer is a path, so only folders that have one in the file system may be chosen.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // The reply outlives this function, so it moves to the heap and belongs to the signal's closure.
  // The closure's destroy function deletes it when the dialog goes, whether or not a response
  // came.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* pending = static_cast<Reply*>(data);
        // Stays null when the user cancels or the choice has no path, so the page can tell both
        // from a folder.
        server::Json answer(nullptr);
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = std::string(path);
            g_free(path);
          }
        }
        (*pending)(answer);
        // Drops the reference from creation, which nothing else here releases; it comes last
        // because the dialog is still read above.
        g_object_unref(dialog);
      }),
      new Reply(std::move(reply)), +[](gpointer data, GClosure*) { delete static_cast<Reply*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// False means that the command is not one of these and that `reply` was not called. After true the
// answer has been given, or for "pick_folder" comes later from the dialog.
bool facility_command(std::string_view command, const server::Json& args, Reply reply) {
  if (command == "notification_permitted") {
    reply(server::Json(platform::notifications_available()));
  } else if (command == "notification_request") {
    // No question is put to the user: the answer restates whether notifications are available, as
    // a word.
    reply(server::Json(platform::notifications_available() ? "granted" : "denied"));
  } else if (command == "notification_send") {
    auto sent = platform::notify(kIdentity.product, kIdentity.identifier, text_arg(args, "title"), text_arg(args, "body"));
    reply(sent ? Answer(server::Json(nullptr)) : Answer(std::unexpected(sent.error())));
  } else if (command == "set_badge") {
    reply(set_badge(args));
  } else if (command == "request_attention") {
    // Without a window the hint is skipped and the page still gets its null answer.
    if (GtkWindow* window = bridged_window()) gtk_window_set_urgency_hint(window, TRUE);
    reply(server::Json(nullptr));
  } else if (command == "pick_folder") {
    pick_folder(args, std::move(reply));
  } else {
    return false;
  }
  return true;
}

}  // namespace bridge
