// The embedded page: what the web view may be served and where it may go.
#include <gtest/gtest.h>

#include <string>

#include "page_asset.hpp"
#include "tolvane_testing/support.hpp"

namespace {

using namespace tolvane::plotwick;

// Both lookups, by path and by URI, must give the source file's exact bytes, so any change made to
// the page while embedding it fails here.
TEST(PageAsset, TheEmbeddedPageIsTheSourcePageByteForByte) {
  auto page = page_asset("/index.html");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(*page, tolvane::test::read_text(PLOTWICK_PAGE_SOURCE));
  auto again = page_asset_for_uri(kPageUri);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *page);
  // The bridge script has its own accessor and is compared directly, because the next test expects
  // "/bridge.js" to be refused as an asset.
  EXPECT_EQ(std::string(bridge_script()), tolvane::test::read_text(PLOTWICK_BRIDGE_SOURCE));
}

// Lookup is an exact match: case, a missing or doubled slash, a trailing slash and ".." are not
// normalised, and "/" does not fall back to the page.
TEST(PageAsset, EveryOtherAssetIsNotFound) {
  for (const char* path : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/../index.html", "/index.html/",
                           "/bridge.js", "//index.html"}) {
    auto asset = page_asset(path);
    ASSERT_FALSE(asset.has_value()) << path;
    EXPECT_EQ(asset.error().message(), "not found") << path;
  }
  // A query or a fragment also makes the lookup fail, so "#top" is refused here although
  // navigation accepts "#x".
  for (const char* uri : {"plotwick://app/", "plotwick://app/index.html?x=1", "plotwick://app/index.html#top",
                          "plotwick://other/index.html", "plotwick://app.evil/index.html", "plotwick://app",
                          "plotwick://app/sub/index.html", "file:///index.html", "https://app/index.html"}) {
    auto asset = page_asset_for_uri(uri);
    ASSERT_FALSE(asset.has_value()) << uri;
    EXPECT_EQ(asset.error().message(), "not found") << uri;
  }
}

TEST(PageAsset, OnlyThePageItselfCanBeNavigatedTo) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (const Case& c : {Case{"plotwick://app/index.html", true}, Case{"plotwick://app/index.html#x", true},
                        Case{"plotwick://app/", false}, Case{"plotwick://app", false},
                        Case{"plotwick://app/elsewhere", false}, Case{"plotwick://app/index.html?x", false},
                        Case{"plotwick://app/index.html/x", false},
                        Case{"plotwick://app.example/index.html", false}, Case{"plotwick://app@host/", false},
                        Case{"file:///home/u/top.kicad_sch", false}, Case{"https://example.com/", false},
                        Case{"about:blank", false}, Case{"data:text/html,hi", false}, Case{"", false},
                        Case{"PLOTWICK://app/index.html", false}})
    EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
}

}  // namespace
