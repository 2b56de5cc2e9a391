/*
 * Checks two decisions about addresses: whether a URI names a page inside the UI folder, and
 * whether a link is of a kind that belongs outside the program. The first test builds a real
 * folder tree, because a symbolic link can only be judged against the file system. The second
 * needs nothing but the text of the link.
 */
#include "core/page_policy.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vesk {
namespace {

TEST(PagePolicy, OnlyFilesInsideTheUiFolderAreOwnPages) {
  test::TempDir dir;
  const auto ui = dir / "ui";
  std::filesystem::create_directories(ui / "sub");
  test::write_text(ui / "index.html", "");
  test::write_text(dir / "secret.html", "");
  // This sibling's path begins with the same characters as the UI folder's, so a plain string
  // prefix comparison would accept it.
  std::filesystem::create_directories(dir / "ui-evil");
  // The link's own path lies inside the UI folder and its target outside, so the path has to be
  // resolved before it is compared.
  std::filesystem::create_symlink(dir / "secret.html", ui / "link.html");
  const std::string base = "file://" + ui.string();

  struct Case {
    std::string uri;
    bool allowed;
  };
  // sub/page.html is accepted although the test does not create it: a page's place counts, not its
  // existence. In sub/../../secret.html the first .. undoes sub and the second leaves ui, which
  // ends at the secret file beside it.
  const Case cases[] = {
      {base + "/index.html", true},
      {base + "/index.html?x=1#top", true},
      {base + "/sub/page.html", true},
      {"file://localhost" + ui.string() + "/index.html", true},
      {"FILE://" + ui.string() + "/index.html", true},
      {base + "/%69ndex.html", true},
      {base, false},                                   // the folder itself
      {base + "/../secret.html", false},               // climbs out
      {base + "/%2e%2e/secret.html", false},           // climbs out, encoded
      {base + "/sub/../../secret.html", false},
      {base + "/link.html", false},                    // a link that points outside
      {"file://" + (dir / "ui-evil").string() + "/x.html", false},  // a name prefix only
      {"file://otherhost" + ui.string() + "/index.html", false},
      {base + "/index%00.html", false},
      {base + "/bad%zz.html", false},
      {"https://example.org/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page_uri(c.uri, ui), c.allowed) << c.uri;
}

// The scheme is matched without regard to case, and a scheme outside web and mail is refused, ftp
// included.
TEST(PagePolicy, OutsideLinksAreWebAndMailAddresses) {
  EXPECT_TRUE(is_outside_link("https://example.org/"));
  EXPECT_TRUE(is_outside_link("HTTP://example.org/"));
  EXPECT_TRUE(is_outside_link("mailto:someone@example.org"));
  EXPECT_FALSE(is_outside_link("file:///etc/passwd"));
  EXPECT_FALSE(is_outside_link("javascript:alert(1)"));
  EXPECT_FALSE(is_outside_link("ftp://example.org/"));
}

}  // namespace
}  // namespace vesk
