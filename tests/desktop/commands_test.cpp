/*
 * Exercises command dispatch, the updater's state and listener, and the menu model without opening
 * a window. Commands answer through a callback that the tests record, while work a command posts
 * runs only when the GLib main context is turned. The command and menu tests read the process-wide
 * updater state and expect it untouched; the publish test therefore works on a state of its own.
 * The listener slot belongs to the whole process as well.
 */
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "desktop/bridge.hpp"
#include "desktop/config.hpp"
#include "desktop/menu.hpp"
#include "updater/updater.hpp"

const assets::Table& vantrel_fixture_assets();

namespace {

// Calls the dispatcher; the answers it gave, in order.
struct Call {
  bool handled = false;
  std::vector<bridge::Answer> answers;
};
// Records each answer, so that a test can tell none, one and several apart. The callback refers to
// the local `call`, so it may run only before dispatch_command returns; the tests of handled
// commands check that their one answer is already there.
Call dispatch(std::string_view command, const server::Json& args = nullptr) {
  Call call;
  call.handled = bridge::dispatch_command(command, args, [&](bridge::Answer a) { call.answers.push_back(a); });
  return call;
}

// Runs what is pending on the default main context and stops as soon as nothing is ready; FALSE
// keeps it from waiting for new events.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Commands, UpdateStatusAnswersTheSameTextTwice) {
  // The second round shows that asking for the status does not change it.
  for (int i = 0; i < 2; ++i) {
    Call call = dispatch("update_status");
    ASSERT_TRUE(call.handled);
    ASSERT_EQ(call.answers.size(), 1u);
    ASSERT_TRUE(call.answers[0].has_value());
    EXPECT_EQ(server::compact(*call.answers[0]), R"({"running":false,"version":null})");
  }
}

TEST(Commands, CheckForUpdatesAnswersNullAndChangesNothing) {
  Call call = dispatch("check_for_updates", server::Json::object());
  ASSERT_TRUE(call.handled);
  ASSERT_EQ(call.answers.size(), 1u);
  ASSERT_TRUE(call.answers[0].has_value());
  // The null is there before the posted check has run, so it says nothing about what the check
  // finds.
  EXPECT_TRUE(call.answers[0]->is_null());
  drain();  // the posted check runs: no updater, so no finding and no change
  EXPECT_EQ(server::compact(updater::status(updater::updates())), R"({"running":false,"version":null})");
}

TEST(Commands, OtherNamesAreNotHandledAndNotAnswered) {
  // Near misses in case, length and a trailing blank: names are matched exactly.
  for (const char* name : {"update", "Update_status", "app_version", "", "check_for_updates "}) {
    Call call = dispatch(name);
    EXPECT_FALSE(call.handled) << name;
    EXPECT_TRUE(call.answers.empty()) << name;
  }
}

TEST(Updater, PublishReplacesTheVersionAndEmitsOnceEach) {
  updater::Updates state;
  std::vector<std::pair<std::string, std::string>> events;
  auto emit = [&](std::string event, std::string payload) {
    // The version lock is free while emitting.
    EXPECT_TRUE(state.mutex.try_lock());
    // try_lock took the mutex when it succeeded, and publish and status need it again afterwards.
    state.mutex.unlock();
    events.emplace_back(std::move(event), std::move(payload));
  };
  updater::publish(state, std::string("2.0"), emit);
  EXPECT_EQ(server::compact(updater::status(state)), R"({"running":false,"version":"2.0"})");
  updater::publish(state, std::nullopt, emit);
  EXPECT_EQ(server::compact(updater::status(state)), R"({"running":false,"version":null})");
  // Payloads are JSON texts: a version arrives with its quotes, a missing one as the bare word
  // null.
  const std::vector<std::pair<std::string, std::string>> expected = {{"update-changed", "\"2.0\""},
                                                                     {"update-changed", "null"}};
  EXPECT_EQ(events, expected);

  // A failing emitter leaves the version replaced and escapes nobody.
  updater::publish(state, std::string("3.1"), [](std::string, std::string) { throw std::runtime_error("gone"); });
  // The new version is readable although its emitter threw.
  EXPECT_EQ(server::compact(updater::status(state)), R"({"running":false,"version":"3.1"})");
}

// There is no way back to an empty slot here, so this test counts on being the first in the
// process to install a listener. The early notification is not replayed: `first` ends with two
// entries, not three.
TEST(Updater, OnlyTheFirstListenerIsKept) {
  std::vector<std::string> first;
  updater::notify(std::string("early"));  // before any listener: nobody is called
  ASSERT_TRUE(updater::install_listener([&](std::optional<std::string> v) { first.push_back(v.value_or("none")); }));
  EXPECT_FALSE(updater::install_listener([](std::optional<std::string>) { FAIL() << "second listener called"; }));
  updater::on_change(nullptr);  // the program's own listener comes too late here as well
  updater::notify(std::string("2.0"));
  updater::notify(std::nullopt);
  EXPECT_EQ(first, (std::vector<std::string>{"2.0", "none"}));
  EXPECT_FALSE(updater::available());
  EXPECT_FALSE(updater::framework_path());
}

// The application submenu's labels, "-" for each separator between two runs of items.
std::vector<std::string> flatten(GMenuModel* model) {
  std::vector<std::string> out;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    // The link comes with a reference of its own, which is released once the section's labels are
    // copied.
    if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
      std::vector<std::string> inner = flatten(section);
      g_object_unref(section);
      // An empty section adds no separator, so leaving out its items cannot put two in a row.
      // Sections {About}, {} and {Quit} give About, "-", Quit.
      if (inner.empty()) continue;
      if (!out.empty()) out.push_back("-");
      out.insert(out.end(), inner.begin(), inner.end());
      continue;
    }
    // Stays null for an item without a label, which a std::string must not be built from.
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    out.push_back(label ? label : "");
    g_free(label);
  }
  return out;
}

TEST(Menu, FourSubmenusWithoutAnUpdateItemOrDoubleSeparators) {
  auto context = run::inner(vantrel_fixture_assets());
  ASSERT_TRUE(context.has_value());
  // Non-unique, so the application does not look for another running instance under this id.
  GtkApplication* app = gtk_application_new("com.dravelin.vantrel.menutest", G_APPLICATION_NON_UNIQUE);
  auto bar = menu::build_menu(app, *context);
  ASSERT_TRUE(bar.has_value()) << bar.error();
  GMenuModel* model = G_MENU_MODEL(*bar);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Vantrel", {"About", "-", "Quit"}},
      {"Edit", {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}},
      {"View", {"Toggle Full Screen"}},
      {"Window", {"Minimize", "Zoom"}},
  };
  // Must stop the test on a mismatch, since the loop uses the same index for `expected`.
  ASSERT_EQ(g_menu_model_get_n_items(model), static_cast<int>(expected.size()));
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* title = nullptr;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &title);
    GMenuModel* sub = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(std::string(title ? title : ""), expected[i].first);
    std::vector<std::string> labels = flatten(sub);
    EXPECT_EQ(labels, expected[i].second) << expected[i].first;
    for (std::size_t k = 1; k < labels.size(); ++k) EXPECT_FALSE(labels[k] == "-" && labels[k - 1] == "-");
    g_free(title);
    g_object_unref(sub);
  }
  EXPECT_TRUE(g_action_map_lookup_action(G_ACTION_MAP(app), "about"));
  EXPECT_TRUE(g_action_map_lookup_action(G_ACTION_MAP(app), "quit"));
  EXPECT_FALSE(g_action_map_lookup_action(G_ACTION_MAP(app), "check-for-updates"));
  // Every key of the menu, and no Edit item but Copy and Paste with one.
  const std::pair<const char*, const char*> keys[] = {
      {"app.quit", "<Shift><Control>q"},  {"win.copy", "<Shift><Control>c"},     {"win.paste", "<Shift><Control>v"},
      {"win.toggle-fullscreen", "F11"},   {"win.minimize", "<Shift><Control>m"}, {"win.cut", nullptr},
      {"win.undo", nullptr},              {"win.select-all", nullptr},           {"win.zoom", nullptr},
  };
  for (const auto& [action, key] : keys) {
    // An action without keys gives an array holding just the terminating null, not a null pointer.
    gchar** accels = gtk_application_get_accels_for_action(app, action);
    ASSERT_NE(accels, nullptr) << action;
    if (key) {
      EXPECT_STREQ(accels[0], key) << action;
      // With no key at all the array ends at index 0, and reading index 1 would run past it.
      if (accels[0]) EXPECT_EQ(accels[1], nullptr) << action;
    } else {
      EXPECT_EQ(accels[0], nullptr) << action;
    }
    g_strfreev(accels);
  }

  // The ready event's start leaves the updater off; a menu event of another id does nothing.
  updater::start(app);
  menu::on_menu_event(app, "something-else");
  EXPECT_FALSE(updater::updates().running.load());
  g_object_unref(*bar);
  g_object_unref(app);
}

}  // namespace
