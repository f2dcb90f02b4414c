/*
 * Checks the interface-origin test against a table of URLs, then pins down how the URL parser
 * splits and normalises a URL. Only the exact scheme and host, with no port and no user
 * information, count as trusted. The parser lower-cases the scheme and the host of a special
 * scheme, drops a default port, and keeps the case of an opaque host. It refuses ports that are
 * out of range or not numeric. Percent decoding fails on a truncated or non-hex escape.
 */
#include "framework/app_origin.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppOrigin, TrustsOnlyTheExactInterfaceOrigin) {
  struct Case {
    const char* url;
    bool trusted;
  };
  // Each row pairs a URL with the answer app_origin::trusted must give. The host comparison is
  // case-sensitive, so LOCALHOST fails even though an upper-case scheme passes. Any explicit port,
  // even 0, or any user or password part makes a URL untrusted.
  const Case cases[] = {
      {"brevimark://localhost/index.html?output=1#top", true},
      {"brevimark://localhost", true},
      {"brevimark://localhost/", true},
      {"BREVIMARK://localhost/index.html", true},  // the parser lower-cases the scheme
      {"brevimark://localhost:/index.html", true},  // an empty port is no port
      {"brevimark://localhost:8080/index.html", false},
      {"brevimark://localhost:0/", false},
      {"brevimark://user@localhost/", false},
      {"brevimark://:pw@localhost/", false},
      {"brevimark://user:pw@localhost/", false},
      {"brevimark://LOCALHOST/", false},
      {"brevimark://Localhost/", false},
      {"brevimark://localhost.example/", false},
      {"brevimark://evil.example/localhost", false},
      {"brevimark:///index.html", false},
      {"brevimark:index.html", false},
      {"brevimark://", false},
      {"http://localhost:1420/", false},
      {"https://localhost/", false},
      {"ipc://localhost/", false},
      {"asset://localhost/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
      {"not a url at all", false},
      {"brevimark://local host/", false},
  };
  for (const auto& c : cases) {
    // Streaming the URL into the failure message names the row that broke.
    EXPECT_EQ(app_origin::trusted(std::string_view(c.url)), c.trusted) << c.url;
  }
}

TEST(Url, SplitsUserInformationPortAndOpaqueHost) {
  // The host of this non-special scheme keeps its case, unlike the https host below. The percent
  // escape in the path is left encoded.
  auto url = base::parse_url("Brevimark://Us:er@Local.Host:17/a%20b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "brevimark");
  EXPECT_EQ(url->username, "Us");
  EXPECT_EQ(url->password, "er");
  EXPECT_EQ(url->host, "Local.Host");
  EXPECT_EQ(url->port, 17);
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  // For a special scheme the host is lower-cased, an explicit port equal to the scheme default 443
  // is dropped, and an empty path becomes "/".
  auto https = base::parse_url("HTTPS://Example.COM:443");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->host, "example.com");
  EXPECT_FALSE(https->port);  // the default port is no explicit port
  EXPECT_EQ(https->path, "/");

  // 99999 is above the largest port, 65535, and "1x" is not a number, so both URLs fail to parse
  // at all rather than losing the port.
  EXPECT_FALSE(base::parse_url("brevimark://localhost:99999/"));
  EXPECT_FALSE(base::parse_url("brevimark://localhost:1x/"));
  // Decoding %00 yields a real NUL byte, so the expected string is built with an explicit length
  // of 4 rather than from a C string.
  EXPECT_EQ(base::percent_decode("a%2Fb%00").value(), std::string("a/b\0", 4));
  EXPECT_FALSE(base::percent_decode("bad%2"));
  EXPECT_FALSE(base::percent_decode("bad%zz"));
}

}  // namespace
