// The message-text and injected-prompt rules of the earlier-session listing.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "server/agents/conversations.hpp"

namespace {

using Json = nlohmann::json;

TEST(ConversationContent, TextsOfAMessageContent) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {"plain words", "plain words"},
      {"", ""},
      {Json::array(), ""},
      {Json::array({{{"type", "input_text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "a\nb"},
      // Elements of other types, without a text "text", and that are no objects are passed over.
      {Json::array({{{"type", "image"}, {"text", "x"}},
                    {{"type", "text"}, {"text", 5}},
                    "loose",
                    {{"text", "no type"}},
                    {{"type", "text"}, {"text", "kept"}}}),
       "kept"},
      // Empty texts still take their place in the join.
      {Json::array({{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "z"}}}), "\nz"},
      {Json::object({{"type", "text"}, {"text", "an object"}}), ""},
      {42, ""},
      {nullptr, ""},
      {true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::agents::content_text(c.value), c.text) << c.value;
}

TEST(ConversationContent, RealPromptsAndInjectedTexts) {
  struct Case {
    std::string text;
    bool real;
  } cases[] = {
      {"fix the build", true},
      {"  \n fix it", true},
      {"", false},
      {" \t\r\n\u00a0\u3000", false},
      {"<environment_context>cwd</environment_context>", false},
      {"<system-reminder>x", false},
      {"<local-command-caveat>x", false},
      {"<command-name>/clear</command-name>", false},
      {"<local-command-stdout>done", false},
      {"# AGENTS.md instructions for /w", false},
      {"Caveat: the messages below", false},
      {"\n  <command-name>/model", false},
      // Compared case-sensitively and only at the beginning.
      {"caveat: lower case", true},
      {"<Command-Name>x", true},
      {"please read <system-reminder>", true},
      {"# AGENTS.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::agents::real_prompt(c.text), c.real) << c.text;
}

}  // namespace
