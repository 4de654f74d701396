// The program's own commands of the script bridge: the update status, the update check and the
// text of a paste into a terminal.
#include <glib.h>

#include "desktop/bridge.hpp"
#include "desktop/paste.hpp"
#include "updater/updater.hpp"

namespace bridge {

bool dispatch_command(std::string_view command, const server::Json& args, Reply reply) {
  if (command == "update_status") {
    reply(updater::status(updater::updates()));
  } else if (command == "check_for_updates") {
    // The check belongs to the main loop; the answer never waits for it.
    g_idle_add(+[](gpointer) -> gboolean {
      updater::check_for_updates();
      return G_SOURCE_REMOVE;
    }, nullptr);
    reply(server::Json(nullptr));
  } else if (command == "paste_text") {
    paste::read_text(args, std::move(reply));
  } else {
    return false;
  }
  return true;
}

}  // namespace bridge
