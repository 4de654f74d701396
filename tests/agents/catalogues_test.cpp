/*
 * Checks how the model lists for Codex and Claude are built from files that may be missing,
 * broken, cut or oddly typed. The pure functions are fed text or parsed JSON directly, while the
 * tests of the reading functions lay out a temporary home folder and go through the same rules
 * from disk. A result is a list of models with a default, or nothing when neither a list nor, for
 * Codex, a configured model is available. For Claude a catalogue file is first chosen by
 * organization and age, and its models are then ordered and matched with the configured one.
 */
#include "server/agents/catalogues.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using server::agents::Catalogue;
using Json = nlohmann::json;

// The smallest entry, without description, note or "more"; id and name are given the same text
// where the source has no usable display name.
Json model(const std::string& id, const std::string& name) { return Json{{"id", id}, {"name", name}}; }

// Entries are sorted by rising priority, and those without a usable one share the last place in
// file order. A missing priority, 0.5 and 9223372036854775808, one past the signed 64-bit range,
// all rank with the largest value, so none, huge, max and frac keep the order of the cache. Hidden
// entries and those with an empty slug are dropped, an empty display name falls back to the slug,
// and an empty description is left out.
TEST(CodexModels, ListsVisibleEntriesByPriorityWithTheConfiguredModel) {
  const std::string cache = R"({"models":[
    {"slug":"p3","visibility":"list","priority":3,"display_name":"Three","description":"third"},
    {"slug":"hidden","visibility":"hide","priority":0},
    {"slug":"none","visibility":"list","display_name":""},
    {"slug":"p1","visibility":"list","priority":1,"description":""},
    {"slug":"huge","visibility":"list","priority":9223372036854775808},
    {"slug":"max","visibility":"list","priority":9223372036854775807},
    {"slug":"frac","visibility":"list","priority":0.5},
    {"slug":"neg","visibility":"list","priority":-9223372036854775808},
    {"slug":"","visibility":"list","priority":0}]})";
  const Json listed = Json::array({model("neg", "neg"), model("p1", "p1"),
                                   Json{{"id", "p3"}, {"name", "Three"}, {"description", "third"}},
                                   model("none", "none"), model("huge", "huge"), model("max", "max"),
                                   model("frac", "frac")});
  // A configured model that is not listed goes in front with its id as its name; the listed ones
  // keep their order.
  auto with_front = [&](const std::string& id) {
    Json models = listed;
    models.insert(models.begin(), model(id, id));
    return models;
  };
  struct Case {
    const char* what;
    // The cache is raw JSON text and the configured model a plain string; either may be absent
    // independently of the other.
    std::optional<std::string> cache, configured;
    std::optional<Catalogue> expected;
  } cases[] = {
      {"no files", std::nullopt, std::nullopt, std::nullopt},
      {"no cache, a configured model", std::nullopt, "gpt-x", Catalogue{Json::array({model("gpt-x", "gpt-x")}), "gpt-x"}},
      {"an empty configured model counts as none", std::nullopt, "", std::nullopt},
      {"a broken cache", "{\"models\":[", "m", Catalogue{Json::array({model("m", "m")}), "m"}},
      {"models not an array", R"({"models":{}})", std::nullopt, std::nullopt},
      {"the cache alone", cache, std::nullopt, Catalogue{listed, "neg"}},
      {"a configured model already listed", cache, "p3", Catalogue{listed, "p3"}},
      {"a configured model not listed, untrimmed", cache, " p3", Catalogue{with_front(" p3"), " p3"}},
  };
  // Without a configured model the first listed one is the default, here "neg". The id is not
  // trimmed: " p3" does not match "p3" and is added as a model of its own.
  for (const auto& c : cases) EXPECT_EQ(server::agents::codex_models(c.cache, c.configured), c.expected) << c.what;
}

// No cache file is written, so the result comes from the configuration alone. Only a top-level
// string counts. In the row cut by the limit the model stands complete on the first line, but the
// long note loses its closing quote, so the whole file fails to parse and gives no model.
TEST(CodexModels, ReadsTheConfiguredModelFromTomlWithinItsLimit) {
  struct Case {
    const char* what;
    std::optional<std::string> toml;
    std::optional<Catalogue> expected;
  } cases[] = {
      {"a string model", "model = \"gpt-7\"\n[profiles.x]\nmodel = \"other\"\n",
       Catalogue{Json::array({model("gpt-7", "gpt-7")}), "gpt-7"}},
      {"a model in a table only", "[profiles.x]\nmodel = \"other\"\n", std::nullopt},
      {"a model that is not a string", "model = 5\n", std::nullopt},
      {"malformed TOML", "model = \"gpt-7\n", std::nullopt},
      {"cut by the limit", "model = \"gpt-7\"\nnote = \"" + std::string(server::agents::kConfigLimit, 'x') + "\"\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir home("corvelane-catalogues");
    if (c.toml) test::write_file(home / ".codex/config.toml", *c.toml);
    EXPECT_EQ(server::agents::read_codex_models(home.path()), c.expected) << c.what;
  }
}

// The single model id marks the file, so a test can tell from the result which one was chosen.
Json catalog(std::int64_t fetched, const std::string& org, const std::string& first_id) {
  return Json{{"fetchedAt", fetched},
              {"organizationUuid", org},
              {"catalog", {{"config", {{"models", Json::array({Json{{"id", first_id}}})}}}}}};
}

// Files of the organization go before all others, and fetchedAt decides only within the group: for
// org-a the file of 20 beats the one of 10, although org-b has one of 99. For org-z no file
// matches, so 99 wins.
TEST(ClaudeCatalog, ChoosesTheNewestFileOfTheSignedInOrganization) {
  test::TempDir dir("corvelane-catalogues");
  auto file = [&](const std::string& name, const std::string& text) {
    test::write_file(dir / name, text);
    return server::agents::CatalogFile{name, dir / name};
  };
  auto own_old = file("a-cc.json", catalog(10, "org-a", "own-old").dump());
  auto own_new = file("b-cc.json", catalog(20, "org-a", "own-new").dump());
  auto other_newest = file("c-cc.json", catalog(99, "org-b", "other").dump());
  // Its organization field is empty, so only the beginning of the file name can tie it to org-a.
  auto named_own = file("org-a-x-cc.json", catalog(30, "", "named").dump());
  auto fractional = file("d-cc.json", R"({"fetchedAt":1000.5,"organizationUuid":"org-a"})");
  auto missing = file("e-cc.json", R"({"organizationUuid":"org-a"})");
  // One more than the largest signed 64-bit number; the file is skipped, not clamped to that
  // maximum.
  auto too_big = file("f-cc.json", R"({"fetchedAt":9223372036854775808,"organizationUuid":"org-a"})");
  // Organization and age would both make this one win, so only its name can rule it out.
  auto wrong_name = file("g.json", catalog(1000, "org-a", "wrong").dump());
  auto top = file("h-cc.json", catalog(INT64_MAX, "org-c", "top").dump());
  // Gives "none" when no file was chosen, so that every row can compare plain strings.
  auto first_id = [](const std::optional<Json>& doc) {
    return doc ? (*doc)["catalog"]["config"]["models"][0]["id"].get<std::string>() : std::string("none");
  };
  using Files = std::vector<server::agents::CatalogFile>;
  struct Case {
    const char* what;
    std::optional<std::string> org;
    Files files;
    std::string expected;
  } cases[] = {
      {"the organization's newest wins over a newer foreign file", "org-a", {own_old, other_newest, own_new}, "own-new"},
      {"a file name beginning with the organization matches", "org-a", {own_new, named_own}, "named"},
      {"without an own file the newest of any", "org-z", {own_old, other_newest}, "other"},
      {"no organization: the newest of any", std::nullopt, {own_new, other_newest, own_old}, "other"},
      {"the largest signed fetchedAt", std::nullopt, {other_newest, top}, "top"},
      {"fractional, missing and too large fetchedAt are skipped", "org-a", {fractional, missing, too_big}, "none"},
      {"names not ending in -cc.json are skipped", "org-a", {wrong_name}, "none"},
      {"an empty organization matches every file; the later one wins a tie", "", {own_new, own_new}, "own-new"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_id(server::agents::newest_claude_catalog(c.org, c.files)), c.expected) << c.what;
}

// X comes first in the document but last in the result, because its section is "more"; a null
// section does not move Sonnet there. Sonnet has only a short name, which is not used for display,
// so its id serves as the name. A badge message becomes the note, and an empty one is dropped.
TEST(ClaudeModels, PutsTheMainSectionFirstAndChoosesTheConfiguredModel) {
  const Json doc = Json::parse(R"({"catalog":{"config":{"models":[
    {"id":"claude-x-9","name":"X","section":"more","badge":{"message":"Legacy"}},
    {"id":"claude-opus-9","name":"Opus 9","short_name":"Opus","description":"Deep","section":"main"},
    {"name":"no id"},
    {"id":"claude-sonnet-9","short_name":"Sonnet","section":null,"badge":{"message":""}}]}}})");
  const Json opus{{"id", "claude-opus-9"}, {"name", "Opus 9"}, {"description", "Deep"}};
  const Json sonnet = model("claude-sonnet-9", "claude-sonnet-9");
  const Json x{{"id", "claude-x-9"}, {"name", "X"}, {"note", "Legacy"}, {"more", true}};
  const Json ordered = Json::array({opus, sonnet, x});
  struct Case {
    const char* what;
    std::optional<Json> doc;
    std::optional<std::string> configured;
    std::optional<Catalogue> expected;
  } cases[] = {
      {"no document", std::nullopt, "opus", std::nullopt},
      {"no entry with an id", Json::parse(R"({"catalog":{"config":{"models":[{"name":"a"}]}}})"), "opus",
       std::nullopt},
      {"models not an array", Json::parse(R"({"catalog":{"config":{"models":"x"}}})"), std::nullopt, std::nullopt},
      {"no configured model", doc, std::nullopt, Catalogue{ordered, "claude-opus-9"}},
      {"only blanks count as none", doc, "   ", Catalogue{ordered, "claude-opus-9"}},
      {"an exact id, trimmed", doc, " claude-x-9 ", Catalogue{ordered, "claude-x-9"}},
      {"a short name selects the full id", doc, "opus", Catalogue{ordered, "claude-opus-9"}},
      {"an unknown model goes in front", doc, " mine ",
       Catalogue{Json::array({model("mine", "mine"), opus, sonnet, x}), "mine"}},
  };
  // Here the configured model is trimmed, unlike Codex's: " claude-x-9 " finds its entry and
  // blanks alone count as none. With no usable entry the result is nothing, even though "opus" is
  // configured.
  for (const auto& c : cases) EXPECT_EQ(server::agents::claude_models(c.doc, c.configured), c.expected) << c.what;
}

TEST(ClaudeModels, ReadsTheHomeFolderAndCutsAnOversizedStateFile) {
  test::TempDir home("corvelane-catalogues");
  test::write_file(home / ".claude/settings.json", R"({"model":"opus"})");
  auto dir = home / ".claude/cache/model-catalog";
  // The organization's own file is the older one, 10 against 20, so choosing it proves that the
  // organization was read from the state file.
  test::write_file(dir / "org-a-cc.json", catalog(10, "org-a", "own").dump());
  test::write_file(dir / "org-b-cc.json", catalog(20, "org-b", "other").dump());
  // The organization's file wins while .claude.json is whole.
  std::string state = R"({"oauthAccount":{"organizationUuid":"org-a"}})";
  test::write_file(home / ".claude.json", state);
  auto read = server::agents::read_claude_models(home.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->default_model, "opus");
  // Neither catalogue holds a match for "opus", so it is put in front and the second entry shows
  // which file was used.
  EXPECT_EQ(read->models, Json::array({model("opus", "opus"), model("own", "own")}));
  // Past 16 MiB the file is cut, no longer parses, and no organization is known.
  state.insert(state.size() - 1, ",\"pad\":\"" + std::string(server::agents::kClaudeStateLimit, 'x') + "\"");
  // The padding alone is as long as the limit and sits inside the closing brace: the full text is
  // still valid JSON, and only the cut makes it unreadable.
  test::write_file(home / ".claude.json", state);
  read = server::agents::read_claude_models(home.path());
  ASSERT_TRUE(read);
  // With no organization known, the newest file of any wins, so "other" replaces "own"; the
  // configured model comes from the settings file and is unaffected.
  EXPECT_EQ(read->models, Json::array({model("opus", "opus"), model("other", "other")}));
}

}  // namespace
