// Desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications), called directly: no registered application is needed.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Whether a notification server is present: its bus name has an owner or can be activated.
// Blocks on the session bus for at most a few seconds; false without a session bus.
bool notifications_available();

// `text` with "&", "<" and ">" written as entities, so that a server reading markup shows it as
// written.
std::string escape_markup(std::string_view text);

// Shows one notification of the application `app` (its desktop entry `desktop_entry`): `title`
// as its summary, `body` as its body, escaped when the server reads the body as markup. The call
// is sent without waiting for its answer. Fails, sending nothing, without a session bus or a
// server.
std::expected<void, std::string> notify(std::string_view app, std::string_view desktop_entry,
                                        std::string_view title, std::string_view body);

// Shows `count` on the launcher entry of the desktop file `app_uri`
// ("application://<name>.desktop") through the com.canonical.Unity.LauncherEntry signal
// "Update"; a count of 0 or less hides it. Fails without a session bus.
std::expected<void, std::string> launcher_count(std::string_view app_uri, long long count);

}  // namespace platform
