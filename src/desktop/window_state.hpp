// The window-state facility: the size, position and states of each window, kept in
// ".window-state.json" in the configuration folder, read at start and written at exit.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace window_state {

inline constexpr const char* kFileName = ".window-state.json";

struct State {
  std::uint32_t width = 0;   // inner size
  std::uint32_t height = 0;
  std::int32_t x = 0;        // outer position
  std::int32_t y = 0;
  std::int32_t prev_x = 0;   // the last position while not maximized
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const State&) const = default;
};

// Window label to state.
using States = std::map<std::string, State, std::less<>>;

// The states of a file's text: a JSON object of labels, each an object with every member of
// State of its type and range. An entry that is not wholly valid is left out; text that is not
// such an object gives no states.
States parse(std::string_view text);
// The file's text: members in State's order, two-space indentation, ending in a line feed.
std::string serialize(const States& states);

// The states read from `folder`/.window-state.json; none when it is missing or unreadable.
States load(const std::filesystem::path& folder);
// Writes `states` to `folder`/.window-state.json (the folder created when missing) through a
// temporary file renamed into place. Returns the error's text on failure.
std::expected<void, std::string> save(const std::filesystem::path& folder, const States& states);

// The facility of the running program: the states read at start, updated from the windows it
// tracks on every configure and state change.
class Tracker {
 public:
  explicit Tracker(States states) : states_(std::move(states)) {}
  // The state read or recorded for `label`, if any.
  const State* saved(std::string_view label) const;
  // Records the state of `window` under `label` after each of its configure and state events
  // (coalesced, once the window manager's changes have settled) until it is destroyed. The
  // tracker must outlive the window.
  void track(GtkWindow* window, std::string label);
  // Records every tracked window that is still open.
  void record_all();
  const States& states() const { return states_; }

 private:
  void record(GtkWindow* window, const std::string& label);
  States states_;
  std::map<GtkWindow*, std::string> windows_;
};

}  // namespace window_state
