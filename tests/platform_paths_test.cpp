#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support.hpp"

// The user folders of both programs: XDG variables when absolute, else the standard places
// under HOME; the data folder and the webview folder share one data home.
TEST(PlatformPaths, FollowTheXdgRules) {
  struct Case {
    std::optional<std::string> home, data, config, state;
    std::string data_home, config_dir, log_dir;
  } cases[] = {
      {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.config/com.dravelin.vantrel",
       "/h/.local/state/com.dravelin.vantrel"},
      {"/h/", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share", "/h/.config/com.dravelin.vantrel",
       "/h/.local/state/com.dravelin.vantrel"},
      {"/h", "/d", "/c", "/s", "/d", "/c/com.dravelin.vantrel", "/s/com.dravelin.vantrel"},
      {"/h", "rel", "", "rel", "/h/.local/share", "/h/.config/com.dravelin.vantrel",
       "/h/.local/state/com.dravelin.vantrel"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".local/share", ".config/com.dravelin.vantrel",
       ".local/state/com.dravelin.vantrel"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config),
        state("XDG_STATE_HOME", c.state);
    std::filesystem::path data_home = c.data_home;
    EXPECT_EQ(platform::data_home(), data_home);
    EXPECT_EQ(platform::data_dir(), data_home / "com.dravelin.vantrel");
    EXPECT_EQ(platform::webview_home(), data_home / "WebKit");
    EXPECT_EQ(platform::webview_dir(), data_home / "WebKit/com.dravelin.vantrel");
    EXPECT_EQ(platform::config_dir(), c.config_dir);
    EXPECT_EQ(platform::log_dir(), c.log_dir);
  }
}

// The home folder: HOME when set and not empty; an unset and an empty HOME both give none.
TEST(PlatformPaths, HomeIsHomeWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> home;
  } cases[] = {{"/h", "/h"}, {"/h/", "/h/"}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.value);
    EXPECT_EQ(platform::home(), c.home) << c.value.value_or("(unset)");
  }
}
