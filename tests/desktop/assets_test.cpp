/*
 * Compares the tables of embedded web files with the folders they were made from, and checks how
 * request addresses become answers. The table and policy tests walk two sources and read the
 * folders again at run time, so a folder changed after its table was built makes them fail. An
 * address goes through resolve to an asset, and serve adds the decompressed body, the content type
 * and, for HTML, the policy. The generator tests start the embedding program as a separate process
 * that writes into temporary folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "desktop/assets.hpp"
#include "support.hpp"

const assets::Table& vantrel_ui_assets();
const assets::Table& vantrel_fixture_assets();

namespace {

namespace fs = std::filesystem;

struct Source {
  const char* name;
  // Held as a function rather than a reference, so that no table is touched while static objects
  // are still being initialized.
  const assets::Table& (*table)();
  fs::path folder;
};

const Source kSources[] = {
    {"vantrel_ui_assets", vantrel_ui_assets, UI_ASSETS_DIR},
    {"vantrel_fixture_assets", vantrel_fixture_assets, FIXTURE_WEB_DIST},
};

// Turns a failure into text, so that a comparison with a file's bytes shows the cause. The missing
// key is part of that text: two different missing keys do not compare equal.
std::string served(const assets::Table& table, std::string_view key) {
  const assets::Asset* asset = assets::find(table, key);
  if (!asset) return "(no key " + std::string(key) + ")";
  auto bytes = assets::decompress(*asset);
  return bytes ? *bytes : "(error " + bytes.error() + ")";
}

// Every file of the folder is a key, decompressing to the file's bytes; nothing else is a key.
TEST(AssetTable, HoldsEveryFileOfItsFolderByteForByte) {
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    const auto& table = source.table();
    std::set<std::string> files;
    // Folders have no key of their own. A file sub/x.js in the folder becomes "/sub/x.js", with
    // forward slashes on every platform.
    for (const auto& entry : fs::recursive_directory_iterator(source.folder))
      if (entry.is_regular_file()) files.insert("/" + entry.path().lexically_relative(source.folder).generic_string());
    std::set<std::string> keys;
    for (const auto& asset : table.assets) {
      keys.insert(std::string(asset.key));
      EXPECT_TRUE(asset.key.starts_with("/")) << asset.key;
      auto bytes = assets::decompress(asset);
      ASSERT_TRUE(bytes) << bytes.error();
      // The leading slash must go before joining: a path joined with an absolute one drops its
      // left side, and the read would start at the root of the file system.
      EXPECT_EQ(*bytes, test::read_file(source.folder / std::string(asset.key.substr(1)))) << asset.key;
    }
    EXPECT_EQ(keys, files);
    EXPECT_NE(assets::find(table, "/index.html"), nullptr);
    // This order check lets equal neighbours pass, and the set has already merged duplicates, so
    // uniqueness needs the count comparison below.
    EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
    EXPECT_EQ(keys.size(), table.assets.size()) << "keys are unique";
  }
}

// Keys of identical contents share one stored blob; different contents never do.
TEST(AssetTable, StoresIdenticalContentsOnce) {
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    std::map<std::string, const unsigned char*> blob_of;
    for (const auto& asset : source.table().assets) {
      // The first asset with some contents fixes the expected pointer. A later asset with the same
      // bytes leaves the entry alone and must point to the same blob.
      auto [it, fresh] = blob_of.try_emplace(*assets::decompress(asset), asset.data);
      EXPECT_EQ(it->second, asset.data) << asset.key;
    }
    std::set<const unsigned char*> blobs;
    // The other direction: if two different contents shared a pointer, the second insert would
    // fail.
    for (auto& [bytes, data] : blob_of) EXPECT_TRUE(blobs.insert(data).second);
  }
  const auto& fixture = vantrel_fixture_assets();
  // Two pairs known to be identical, without which the loop above could pass on a table that has
  // no duplicates.
  EXPECT_EQ(assets::find(fixture, "/404.html")->data, assets::find(fixture, "/_not-found.html")->data);
  EXPECT_EQ(assets::find(fixture, "/favicon.ico")->data, assets::find(fixture, "/media/favicon.5d41402a.ico")->data);
}

// A damaged blob or a wrong stored size gives an error, never truncated or padded bytes.
TEST(AssetTable, DamagedBlobIsAnError) {
  const assets::Asset& good = *assets::find(vantrel_fixture_assets(), "/main.js");
  std::string blob(reinterpret_cast<const char*>(good.data), good.compressed_size);
  // Brotli carries no checksum: damage is found where it breaks the stream or its length.
  std::string header = blob;
  header[0] = static_cast<char>(0xff);
  struct Case {
    const char* what;
    std::string bytes;
    // The decompressed length the asset claims. "plain text" claims its own 10 bytes, so handing
    // back the raw input would count as success and fail the test.
    std::size_t size;
  } cases[] = {
      {"intact", blob, good.size},
      {"stream header damaged", header, good.size},
      {"cut short", blob.substr(0, blob.size() / 2), good.size},
      {"stored size one more", blob, good.size + 1},
      {"stored size one less", blob, good.size - 1},
      {"not Brotli", "plain text", 10},
  };
  for (const auto& c : cases) {
    // The asset points into the case's own string, which must outlive the decompress call.
    assets::Asset asset{"/main.js", reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.size, {}};
    auto bytes = assets::decompress(asset);
    if (std::string_view(c.what) == "intact") {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(bytes->size(), good.size);
    } else {
      EXPECT_FALSE(bytes) << c.what;
    }
  }
}

// The cases fix the order of lookup: query and fragment are cut off, percent escapes decoded, then
// the key is tried as it stands, then with ".html" added, and what is still unknown gets the start
// page. So "/404" finds "/404.html", while "/INDEX.HTML" and "//main.js" match no key and fall
// back to "/index.html".
TEST(AssetResolve, MapsRequestAddressesToKeys) {
  const auto& table = vantrel_fixture_assets();
  struct Case {
    const char* uri;
    const char* key;
  } cases[] = {
      {"vantrel://localhost", "/index.html"},
      {"vantrel://localhost/", "/index.html"},
      {"vantrel://localhost/index.html", "/index.html"},
      {"vantrel://localhost/no/such/page?x=1#y", "/index.html"},
      {"vantrel://localhost/%69ndex.html", "/index.html"},
      {"vantrel://localhost/INDEX.HTML", "/index.html"},
      {"vantrel://localhost/%C3", "/index.html"},
      {"vantrel://localhost/_not-found", "/_not-found.html"},
      {"vantrel://localhost/404.html", "/404.html"},
      {"vantrel://localhost/404", "/404.html"},
      {"vantrel://localhost/main.js?v=1#x", "/main.js"},
      {"vantrel://localhost/assets/a%20b%20%C3%A9.txt", "/assets/a b \xC3\xA9.txt"},
      {"vantrel://localhost/assets/a b \xC3\xA9.txt", "/assets/a b \xC3\xA9.txt"},
      {"vantrel://localhost/assets/", "/index.html"},
      {"vantrel://localhost//main.js", "/index.html"},
      {"vantrel://localhost/?port=1", "/index.html"},
      {"vantrel://localhost#port=1", "/index.html"},
      {"vantrel://localhost/media/favicon.5d41402a.ico", "/media/favicon.5d41402a.ico"},
  };
  for (const auto& c : cases) {
    const assets::Asset* asset = assets::resolve(table, c.uri);
    ASSERT_NE(asset, nullptr) << c.uri;
    EXPECT_EQ(asset->key, c.key) << c.uri;
  }
  EXPECT_EQ(served(table, "/_not-found.html"), test::read_file(fs::path(FIXTURE_WEB_DIST) / "404.html"));
  EXPECT_EQ(served(table, "/favicon.ico"), served(table, "/media/favicon.5d41402a.ico"));

  // Without a start page an unknown path is an error.
  static constexpr unsigned char kEmptyStream[] = {0x06};
  // One compressed byte with a stored size of 0: serving it must give an empty body, which is a
  // success and not an error.
  const assets::Asset only[] = {{"/a.txt", kEmptyStream, 1, 0, {}}};
  assets::Table bare{only, {}};
  EXPECT_EQ(assets::resolve(bare, "vantrel://localhost/"), nullptr);
  EXPECT_FALSE(assets::serve(bare, "vantrel://localhost/b", policy::kProduction));
  auto empty = assets::serve(bare, "vantrel://localhost/a.txt", policy::kProduction);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->body, "");
}

// The extension of the last path part decides, whatever its case. Without a known one the bytes
// decide: valid UTF-8, empty included, is plain text and the rest is binary. Hence "/dir.js/file"
// with the byte 0x80 is not a script.
TEST(AssetContentType, ByNameThenByContents) {
  struct Case {
    const char* key;
    // A string made from a bare literal ends at its first zero byte. "/data.bin" therefore passes
    // its length of 3; otherwise it would be empty and count as text.
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/index.html", "<p>", "text/html; charset=utf-8"},
      {"/a/B.HTML", "<p>", "text/html; charset=utf-8"},
      {"/x.js", "1", "text/javascript"},
      {"/x.mjs", "1", "text/javascript"},
      {"/s.css", "b{}", "text/css"},
      {"/f.woff2", "\xff\x00", "font/woff2"},
      {"/i.svg", "<svg/>", "image/svg+xml"},
      {"/favicon.ico", "\x00\x00\x01", "image/x-icon"},
      {"/p.png", "\x89PNG", "image/png"},
      {"/m.json", "{}", "application/json"},
      {"/index.txt", "payload \xC3\xA9", "text/plain; charset=utf-8"},
      {"/empty", "", "text/plain; charset=utf-8"},
      {"/data.bin", std::string("\x00\x01\xfe", 3), "application/octet-stream"},
      {"/js", "1", "text/plain; charset=utf-8"},
      {"/dir.js/file", "\x80", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::content_type(c.key, c.bytes), c.type) << c.key;

  const auto& table = vantrel_fixture_assets();
  struct Served {
    const char* uri;
    const char* type;
  } fixture[] = {
      {"vantrel://localhost/", "text/html; charset=utf-8"},
      {"vantrel://localhost/main.js", "text/javascript"},
      {"vantrel://localhost/style.css", "text/css"},
      {"vantrel://localhost/fonts/probe.woff2", "font/woff2"},
      {"vantrel://localhost/icon.svg", "image/svg+xml"},
      {"vantrel://localhost/favicon.ico", "image/x-icon"},
      {"vantrel://localhost/assets/a%20b%20%C3%A9.txt", "text/plain; charset=utf-8"},
      {"vantrel://localhost/empty", "text/plain; charset=utf-8"},
      {"vantrel://localhost/data.bin", "application/octet-stream"},
  };
  for (const auto& c : fixture) {
    auto answer = assets::serve(table, c.uri, policy::kProduction);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->content_type, c.type) << c.uri;
  }
}

// The policy of every HTML page: the production directives as configured, script-src extended by
// the hashes of every script file and then of the page's inline scripts, computed here apart from
// the generator; no policy on other answers.
TEST(AssetPolicy, HtmlPagesCarryTheProductionPolicyWithTheirHashes) {
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    auto expected = test::Json::parse(
        test::sh("python3 '" DESKTOP_TEST_DIR "/csp_hashes.py' '" + source.folder.string() + "'"));
    const auto& table = source.table();
    for (const auto& asset : table.assets) {
      // The key is used unescaped as the address. The check of the answer's key below keeps a
      // silent fallback to the start page from being tested in its place.
      auto answer = assets::serve(table, "vantrel://localhost" + std::string(asset.key), policy::kProduction);
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_EQ(answer->key, asset.key);
      if (!asset.key.ends_with(".html")) {
        EXPECT_FALSE(answer->policy) << asset.key;
        continue;
      }
      ASSERT_TRUE(answer->policy) << asset.key;
      std::map<std::string, std::string> directives;
      std::vector<std::string> order;
      std::string_view rest = *answer->policy;
      // Cuts one directive off the front in each round. The last has no "; " after it, so `end` is
      // npos, the item takes the whole rest and the loop ends.
      while (!rest.empty()) {
        auto end = rest.find("; ");
        auto item = rest.substr(0, end);
        auto blank = item.find(' ');
        order.emplace_back(item.substr(0, blank));
        directives[order.back()] = std::string(item.substr(blank + 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      }
      // `order` keeps repeated names that the map would merge, so the count catches missing, extra
      // and doubled directives.
      ASSERT_EQ(order.size(), std::size(policy::kProduction));
      for (const auto& d : policy::kProduction) {
        if (d.name == "script-src") continue;
        EXPECT_EQ(directives[std::string(d.name)], d.sources) << d.name;
      }
      // Compared as one string, so the order matters too: 'self', the script files' hashes, then
      // those of this page.
      std::string script_src = "'self'";
      for (const auto& h : expected["scripts"]) script_src += " " + h.get<std::string>();
      for (const auto& h : expected["pages"][std::string(asset.key)]) script_src += " " + h.get<std::string>();
      EXPECT_EQ(directives["script-src"], script_src) << asset.key;
      EXPECT_EQ(directives["style-src"], "'self' 'unsafe-inline'");
      EXPECT_EQ(answer->policy->find("nonce"), std::string::npos);
    }
  }
}

// Relative names mapped to contents, so that one comparison covers both the set of files and their
// bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = test::read_file(entry.path());
  return out;
}

struct Run {
  // The exit status, or -1 if the command did not exit normally.
  int status;
  std::string err;
};

Run generate(const fs::path& input, const fs::path& output) {
  // Lies beside the output folder, not in it, so that tree() does not pick it up.
  fs::path err = output.string() + ".err";
  std::string cmd = std::string("'" EMBED_ASSETS_BIN "' '") + input.string() + "' '" + output.string() +
                    "' table 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, test::read_file(err)};
}

TEST(AssetGenerator, SameInputGivesTheSameOutput) {
  test::TempDir dir;
  ASSERT_EQ(generate(FIXTURE_WEB_DIST, dir / "one").status, 0);
  ASSERT_EQ(generate(FIXTURE_WEB_DIST, dir / "two").status, 0);
  auto one = tree(dir / "one");
  // The stamp is left out of the comparison and may differ between runs.
  one.erase("table.stamp");
  auto two = tree(dir / "two");
  two.erase("table.stamp");
  EXPECT_EQ(one, two);
  // Also rules out that two empty folders were found equal.
  EXPECT_TRUE(one.contains("table.S"));
  // This section tells the linker that the object needs no executable stack; an assembly file
  // without it can make the whole program's stack executable.
  EXPECT_NE(one["table.S"].find(".section .note.GNU-stack"), std::string::npos);
}

TEST(AssetGenerator, RefusesAFolderWithoutStartPageOrWithANameNotUtf8) {
  test::TempDir dir;
  test::write_file(dir / "no-start" / "other.html", "<p>");
  auto run = generate(dir / "no-start", dir / "out1");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("no index.html"), std::string::npos) << run.err;

  test::write_file(dir / "bad-name" / "index.html", "<p>");
  // A lone 0xE9 starts a UTF-8 sequence that the following "." breaks off. The start page is
  // present, so the name is the one reason to refuse.
  test::write_file(dir / "bad-name" / "caf\xE9.txt", "x");
  run = generate(dir / "bad-name", dir / "out2");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("not valid UTF-8"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out2" / "table.cpp"));
}

}  // namespace
