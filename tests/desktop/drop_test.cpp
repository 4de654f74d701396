/*
 * Checks two text functions by input and result: one turns a dropped URI list into local file
 * paths, the other escapes text for notification markup. Neither needs a window or a notification
 * service.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include "desktop/drop.hpp"
#include "platform/notify.hpp"

namespace {

TEST(Drop, PathsOfUriLists) {
  // A file URI may name the machine it is on, so this case is built from the host name at run
  // time; a foreign host gives no path.
  std::string host = std::string("file://") + g_get_host_name() + "/srv/x";
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only line ends", "\r\n\r\n", {}},
      {"one file", "file:///home/u/a.txt\r\n", {"/home/u/a.txt"}},
      {"without a final line end", "file:///home/u/a.txt", {"/home/u/a.txt"}},
      {"two with CRLF", "file:///a/b\r\nfile:///c/d\r\n", {"/a/b", "/c/d"}},
      {"LF only", "file:///a/b\nfile:///c/d\n", {"/a/b", "/c/d"}},
      {"percent escapes", "file:///tmp/my%20file%C3%A9.txt\r\n", {"/tmp/my file\xC3\xA9.txt"}},
      {"an escaped line end stays in the name", "file:///tmp/a%0Ab\r\n", {"/tmp/a\nb"}},
      {"comments", "# dragged\r\nfile:///x\r\n", {"/x"}},
      {"non-file URIs", "https://example.com/a\r\nfile:///y\r\nsmb://host/share\r\n", {"/y"}},
      {"localhost", "file://localhost/etc/hosts\r\n", {"/etc/hosts"}},
      {"this host", host + "\r\n", {"/srv/x"}},
      {"another host", "file://elsewhere.example/etc/passwd\r\n", {}},
      {"relative or malformed", "file:relative\r\nfile://\r\n/plain/path\r\n", {}},
      {"blanks around", "  file:///z  \r\n", {"/z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(drop::paths_of(c.list), c.paths) << c.what;
}

TEST(Notify, MarkupEscapesOnlyTheThreeSpecials) {
  EXPECT_EQ(platform::escape_markup("<b>Tom & Jerry</b> \"q\" 'a'"),
            "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; \"q\" 'a'");
  EXPECT_EQ(platform::escape_markup(""), "");
  // Text that already looks escaped is escaped again, so the reader sees exactly the characters
  // that were passed in.
  EXPECT_EQ(platform::escape_markup("&amp;"), "&amp;amp;");
}

}  // namespace
