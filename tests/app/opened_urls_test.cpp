/*
 * Tests the turning of opened URLs into local paths. Only file URLs whose host is empty or
 * localhost, with valid percent escapes and no encoded NUL byte, give a path. Any path written by
 * base::file_url comes back unchanged.
 */
#include "app/opened_urls.hpp"
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OpenedUrls, FileUrlsWithoutHostOrWithLocalhostBecomeLocalPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // A case with no expected path must yield nothing at all. A case with one must yield exactly
  // that decoded string, for example %20 becoming a space.
  const Case cases[] = {
      {"file:///cases/A/Synced%20Videos/x.brevclipwright", "/cases/A/Synced Videos/x.brevclipwright"},
      {"file://localhost/cases/A/Synced%20Videos/x.brevclipwright", "/cases/A/Synced Videos/x.brevclipwright"},
      {"other:///cases/x.brevclipwright", std::nullopt},
      {"FILE:///cases/x.brevclipwright", "/cases/x.brevclipwright"},  // schemes are case-folded by the parser
      {"file://server.example/cases/x.brevclipwright", std::nullopt},
      {"file://127.0.0.1/cases/x.brevclipwright", std::nullopt},
      {"file://LOCALHOST/cases/x", "/cases/x"},  // file hosts are case-folded by the parser
      {"mailto:someone@example.com", std::nullopt},
      {"file:///cases/bad%zz", std::nullopt},
      {"file:///cases/nul%00byte", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = app::local_path_from_url(c.url);
    if (c.path) {
      ASSERT_TRUE(path) << c.url;
      EXPECT_EQ(path->string(), *c.path) << c.url;
    } else {
      EXPECT_FALSE(path) << c.url;
    }
  }
}

}  // namespace

namespace {

TEST(OpenedUrls, FileUrlsRoundTripAnyPath) {
  // The samples hold a space, a literal percent sign, non-ASCII letters, URL delimiters and a
  // backslash. file_url must escape each of them so that the round trip returns the path exactly.
  for (std::string path : {"/plain/path.brevclipwright", "/with space/and%percent", "/ünïcode/#?;x", "/a\\b"}) {
    auto url = base::file_url(path);
    EXPECT_TRUE(url.starts_with("file:///")) << url;
    EXPECT_EQ(app::local_path_from_url(url).value().string(), path) << url;
  }
}

}  // namespace
