/*
 * Checks the asset lookup and content-type mapping. FindAsset must match a request path only when
 * it is exactly "/" followed by a listed file name, with "/" alone serving index.html.
 * ContentTypeFor must choose a type from the extension of the last path segment only.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell {
namespace {

TEST(Assets, ServedByExactPathOnly) {
  const Asset files[] = {{"index.html", "<html>"}, {"assets/app-1.js", "js"}};
  struct Case {
    std::string path;
    const char* want;  // nullptr: not served
  };
  // Each rejected path differs from a listed name only by a trailing slash, a dot segment, letter
  // case, a doubled or missing leading slash, or by being a bare folder or empty, so none may be
  // normalised into a hit.
  for (const auto& c : std::vector<Case>{
           {"/", "<html>"},
           {"/index.html", "<html>"},
           {"/assets/app-1.js", "js"},
           {"/assets/app-1.js/", nullptr},
           {"/assets/../index.html", nullptr},
           {"/ASSETS/app-1.js", nullptr},
           {"//assets/app-1.js", nullptr},
           {"assets/app-1.js", nullptr},
           {"/assets/", nullptr},
           {"", nullptr},
       }) {
    const Asset* a = FindAsset(files, c.path);
    if (!c.want) {
      EXPECT_EQ(a, nullptr) << c.path;
    } else {
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->data, c.want) << c.path;
    }
  }
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("assets/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("a.js/README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace shell
