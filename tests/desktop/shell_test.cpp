/*
 * Checks the rules around the webview: which bridge calls pass, what the application context
 * holds, and how window state is written and read back. The bridge and permission tests share
 * `config::kPermissions`, and the context is built from the fixture asset table. The window state
 * tests start from one exact text, `kMain`, and change single values in it to find the limits of
 * the parser.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/bridge.hpp"
#include "desktop/config.hpp"
#include "desktop/window_state.hpp"
#include "support.hpp"

const assets::Table& vantrel_fixture_assets();

namespace {

namespace fs = std::filesystem;
using bridge::Route;

// The check of every bridge call, in its order: token and origin first, then the own commands,
// then the permission set.
TEST(Bridge, RoutesEachCallByTokenOriginOwnCommandsAndPermissionSet) {
  // `own` says whether the command is one of the program's own. Such a command skips the
  // permission set but not the token and origin checks: `update_status` gives `Own` with the token
  // and `NotAllowed` without it.
  struct Case {
    const char* what;
    std::string_view sent;
    std::string_view uri;
    std::string_view window;
    std::string_view command;
    bool own;
    Route expected;
  };
  const std::string_view token = "t0k3n";
  const Case cases[] = {
      {"granted command", "t0k3n", "vantrel://localhost/index.html", "main", "app_version", false, Route::Facility},
      {"drag", "t0k3n", "vantrel://localhost/", "main", "start_dragging", false, Route::Facility},
      {"maximize toggle", "t0k3n", "vantrel://localhost", "main", "toggle_maximize", false, Route::Facility},
      {"badge", "t0k3n", "vantrel://localhost/", "main", "set_badge", false, Route::Facility},
      {"folder dialog", "t0k3n", "vantrel://localhost/", "main", "pick_folder", false, Route::Facility},
      {"badge without token", "", "vantrel://localhost/", "main", "set_badge", false, Route::NotAllowed},
      {"own command", "t0k3n", "vantrel://localhost/index.html", "main", "update_status", true, Route::Own},
      {"no token", "", "vantrel://localhost/index.html", "main", "app_version", false, Route::NotAllowed},
      {"wrong token", "t0k3", "vantrel://localhost/index.html", "main", "app_version", false, Route::NotAllowed},
      {"own command without token", "", "vantrel://localhost/", "main", "update_status", true, Route::NotAllowed},
      {"view off the origin", "t0k3n", "http://127.0.0.1:8787/", "main", "app_version", false, Route::NotAllowed},
      {"look-alike host", "t0k3n", "vantrel://localhost.evil/x", "main", "app_version", false, Route::NotAllowed},
      {"other scheme", "t0k3n", "vantrelx://localhost/", "main", "app_version", false, Route::NotAllowed},
      {"save dialog", "t0k3n", "vantrel://localhost/", "main", "dialog_save", false, Route::NotFound},
      {"resize", "t0k3n", "vantrel://localhost/", "main", "set_size", false, Route::NotFound},
      {"other window", "t0k3n", "vantrel://localhost/", "second", "app_version", false, Route::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::route(token, c.sent, c.uri, c.window, c.command, c.own, config::kPermissions), c.expected)
        << c.what;
  }
  // A bridge without a token refuses everything, an empty sent token included.
  EXPECT_EQ(bridge::route("", "", "vantrel://localhost/", "main", "app_version", false, config::kPermissions),
            Route::NotAllowed);
}

TEST(Config, PermissionNeedsLocalPageWindowAndCommand) {
  EXPECT_TRUE(config::allowed(config::kPermissions, true, "main", "start_dragging"));
  EXPECT_FALSE(config::allowed(config::kPermissions, false, "main", "start_dragging"));
  EXPECT_FALSE(config::allowed(config::kPermissions, true, "other", "start_dragging"));
  // The page and window are the ones accepted above, so only the command can cause this refusal.
  EXPECT_FALSE(config::allowed(config::kPermissions, true, "main", "close"));
}

TEST(Config, ContextOfTheFixtureTable) {
  auto context = run::inner(vantrel_fixture_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.product, "Vantrel");
  EXPECT_EQ(context->identity.version, "0.1.0");
  EXPECT_EQ(context->identity.identifier, "com.dravelin.vantrel");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.start, "vantrel://localhost/index.html");
  // Compares addresses: the context refers to the table it was given, which must therefore outlive
  // it.
  EXPECT_EQ(context->assets, &vantrel_fixture_assets());
  EXPECT_EQ(context->icon.size(), 4096u);
  // The fixture's icon is opaque somewhere and has more than one colour.
  bool opaque = false, varied = false;
  // Four bytes make a pixel, so 4096 bytes are 1024 pixels; the byte at offset 3 is the opacity,
  // and each pixel is compared with the first one.
  for (std::size_t i = 0; i < context->icon.size(); i += 4) {
    opaque |= context->icon[i + 3] == 255;
    varied |= std::memcmp(&context->icon[i], &context->icon[0], 4) != 0;
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(varied);
  // The context's script still carries the placeholder, not a token.
  EXPECT_NE(context->bridge_script.find("__VANTREL_TOKEN__"), std::string_view::npos);
  EXPECT_NE(context->bridge_script.find("data-drag-region"), std::string_view::npos);
  std::string policy;
  for (const auto& d : context->policy) policy += std::string(d.name) + " " + std::string(d.sources) + ";";
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("localhost:"), std::string::npos);
}

TEST(Config, ContextNeedsTheStartPage) {
  assets::Table empty{};
  auto context = run::inner(empty);
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().find("/index.html"), std::string::npos);
}

// Compared byte for byte with the serializer's output, so the indentation, the order of members
// and the last newline all count.
constexpr std::string_view kMain = R"({
  "main": {
    "width": 1300,
    "height": 800,
    "x": 40,
    "y": -20,
    "prev_x": 40,
    "prev_y": -20,
    "maximized": true,
    "visible": true,
    "decorated": false,
    "fullscreen": false
  }
}
)";

TEST(WindowState, WritesMembersInOrderWithTwoSpaces) {
  window_state::States states;
  // Filled by position, in the order of `kMain`: width, height, x, y, prev_x, prev_y, then the
  // four booleans.
  states["main"] = {1300, 800, 40, -20, 40, -20, true, true, false, false};
  EXPECT_EQ(window_state::serialize(states), kMain);
  EXPECT_EQ(window_state::parse(kMain), states);
}

TEST(WindowState, ContentOutOfRangeOrMistypedGivesNoState) {
  // Replaces one value in `kMain`. The quotes in the key keep "x" from matching inside "prev_x",
  // and the value ends at a comma or, for the last member, at the newline. So `with("width",
  // "-1")` turns `1300` into `-1` and leaves the rest valid.
  auto with = [](std::string_view member, std::string_view value) {
    std::string text(kMain);
    std::string key = "\"" + std::string(member) + "\": ";
    std::size_t at = text.find(key) + key.size();
    std::size_t end = text.find_first_of(",\n", at);
    return text.replace(at, end - at, value);
  };
  // The numbers lie one step past the range: 4294967296 is 2^32 for an unsigned size, 2147483648
  // is 2^31 for a signed position. One bad member discards the whole state, not just that member.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"garbage{", "not JSON"},
      {"[1,2]", "not an object"},
      {R"({"main": 3})", "entry not an object"},
      {with("width", "-1"), "negative width"},
      {with("height", "4294967296"), "height past 32 bits"},
      {with("x", "2147483648"), "x past 32 bits"},
      {with("prev_y", "-2147483649"), "prev_y below 32 bits"},
      {with("width", "1300.5"), "fractional width"},
      {with("maximized", "1"), "number for a boolean"},
      {with("visible", "\"yes\""), "text for a boolean"},
      {R"({"main": {"width": 1300, "height": 800}})", "members missing"},
  };
  for (const auto& [text, what] : cases) EXPECT_TRUE(window_state::parse(text).empty()) << what;
  // The limits themselves are in range.
  auto edge = window_state::parse(with("x", "-2147483648"));
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge.at("main").x, std::numeric_limits<std::int32_t>::min());
}

TEST(WindowState, SavesThroughATemporaryFileAndLoadsBack) {
  test::TempDir dir;
  fs::path folder = dir / "config" / "com.dravelin.vantrel";
  window_state::States states;
  states["main"] = {1600, 1000, 160, 100, 160, 100, false, true, true, false};
  ASSERT_TRUE(window_state::save(folder, states));
  EXPECT_EQ(window_state::load(folder), states);
  // The temporary file must be gone after a successful save.
  EXPECT_FALSE(fs::exists(folder / ".window-state.json.tmp"));
  EXPECT_TRUE(window_state::load(dir / "missing").empty());
  // Text cut off in the middle loads as no state, just like a missing folder.
  test::write_file(folder / ".window-state.json", "{\"main\": ");
  EXPECT_TRUE(window_state::load(folder).empty());
  // A folder that cannot be made is an error, never a partial file.
  test::write_file(dir / "file", "x");
  // The parent is a regular file, so creating the folder fails even for root.
  EXPECT_FALSE(window_state::save(dir / "file" / "sub", states));
}

}  // namespace
