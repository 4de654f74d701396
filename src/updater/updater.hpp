// The update bridge: the managed update state that the shell commands read, the listener that
// turns an updater's findings into the page event "update-changed", and the check that the menu
// and the page ask for. No update framework exists on this platform: `available` is false, so the
// updater never starts, `running` stays false and no line is logged.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "server/core/record.hpp"

typedef struct _GtkApplication GtkApplication;

namespace updater {

// The managed update state: the version on offer (guarded by `mutex`, held only to copy or
// replace it, never while emitting) and whether the updater started (written once, at the ready
// event, on the main thread).
struct Updates {
  std::mutex mutex;
  std::optional<std::string> version;
  std::atomic<bool> running{false};
};

// The process's one managed value.
Updates& updates();

// The answer of `update_status` for `state`: {"running":…,"version":… or null}, in that order.
server::Json status(Updates& state);

// The update framework's bundle folder: none on this platform.
std::optional<std::filesystem::path> framework_path();

// Whether the updater can be used: a framework and a feed address. Never on this platform.
bool available();

// The listener of the updater's findings: the version on offer, or none.
using Listener = std::function<void(std::optional<std::string>)>;

// Stores `listener` in the process-wide slot when it is still empty; answers whether it did. A
// listener offered after the first is discarded.
bool install_listener(Listener listener);

// Passes a finding to the installed listener; nothing before one is installed. Any thread.
void notify(std::optional<std::string> version);

// Installs `publish_update` as the listener (the first call only). Main thread.
void on_change(GtkApplication* app);

// The ready event's start: records whether the updater started (never here) and disables the
// application's "check-for-updates" action when it exists and the updater did not start. Main
// thread; logs nothing when no framework is present.
void start(GtkApplication* app);

// The user-initiated check: nothing without a started updater. Main thread only.
void check_for_updates();

// Replaces the version on offer of `state` under its lock, then, unlocked, sends
// "update-changed" with the version or null through `emit`. A failed emit is ignored.
using Emit = std::function<void(std::string event, std::string payload)>;
void publish(Updates& state, const std::optional<std::string>& version, const Emit& emit);

// `publish` on the managed value, to the window's page.
void publish_update(std::optional<std::string> version);

}  // namespace updater
