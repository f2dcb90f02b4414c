/*
 * Checks how serve_page maps a request path to a key in an asset table, how it reports each miss,
 * which replies carry a content policy, and how policy_with_digests, policy_with_sources and
 * mime_type_for shape what is sent. Each test builds its own MemoryAssets, so no state crosses
 * tests. The candidate order the tests fix is: the decoded path, then that path plus ".html", then
 * that path plus "/index.html", and last "/index.html".
 */
#include <gtest/gtest.h>

#include "framework/content_policy.hpp"
#include "framework/mime.hpp"
#include "framework/page_server.hpp"
#include "support/memory_assets.hpp"

namespace {

using framework::DigestSource;

// Holds one file for each lookup route: a root index, a page found only once ".html" is added, a
// folder index, a script, a name with a space, a plain text file, and "/secret", which the
// traversal cases below must not reach. The two script digests are the ones the policy test
// expects appended to script-src, in this order.
test_support::MemoryAssets bundle() {
  test_support::MemoryAssets assets;
  assets.files = {{"/index.html", "INDEX"},       {"/companion.html", "COMPANION"}, {"/docs/index.html", "DOCS"},
                  {"/assets/app.js", "APP"},      {"/assets/a b.css", "SPACED"},   {"/robots.txt", "ROBOTS"},
                  {"/secret", "NOT A PAGE KEY"}};
  assets.script_digests = {{DigestSource::Kind::script, "'sha256-AAA='"}, {DigestSource::Kind::script, "'sha256-BBB='"}};
  return assets;
}

// Every row expects a page because "/index.html" is always the last candidate, so the rows differ
// only in which key wins. Query and fragment are cut, one trailing "/" is dropped and escapes are
// decoded before matching, so "/%2e%2e/secret" becomes "/../secret", which is not a key and falls
// through to the index.
TEST(PageServer, RequestPathsFindTheirFileByTheCandidateOrder) {
  auto assets = bundle();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html?output=1", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/companion", "/companion.html"},           // second candidate
      {"/companion/", "/companion.html"},          // one trailing "/" dropped
      {"/docs", "/docs/index.html"},               // third candidate
      {"/assets/a%20b.css", "/assets/a b.css"},    // escapes decoded first
      {"/nothing/here", "/index.html"},            // three misses
      {"/INDEX.HTML", "/index.html"},              // letter case matters: falls through
      {"/assets/../secret", "/index.html"},        // keys are exact: no path walking
      {"/%2e%2e/secret", "/index.html"},
      {"/secret%00.html", "/index.html"},
  };
  for (const auto& c : cases) {
    // std::nullopt configures no policy, so only the chosen key is checked here.
    auto page = framework::serve_page(assets, c.path, std::nullopt);
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->key, c.key) << c.path;
  }
}

// The callback receives each missed key together with the candidate tried next, so "/nope" gives
// three pairs and the last one names the index, which then hits.
TEST(PageServer, MissesAreReportedWithTheNextCandidate) {
  auto assets = bundle();
  std::vector<std::pair<std::string, std::string>> misses;
  framework::serve_page(assets, "/nope", std::nullopt, [&](std::string_view missed, std::string_view next) {
    misses.emplace_back(missed, next);
  });
  std::vector<std::pair<std::string, std::string>> expected{
      {"/nope", "/nope.html"}, {"/nope.html", "/nope/index.html"}, {"/nope/index.html", "/index.html"}};
  EXPECT_EQ(misses, expected);
}

// %FF can never start a UTF-8 sequence and a trailing %C3 lacks its continuation byte, so each
// becomes U+FFFD while "a" survives; "%C3%A9" is a complete sequence and passes through as its two
// bytes.
TEST(PageServer, CandidatesDecodeInvalidUtf8ToTheReplacementCharacter) {
  auto candidates = framework::page_candidates("/%FFa%C3");
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], "/\xEF\xBF\xBD" "a\xEF\xBF\xBD");
  EXPECT_EQ(candidates[3], "/index.html");
  EXPECT_EQ(framework::page_candidates("/caf%C3%A9")[0], "/caf\xC3\xA9");
  EXPECT_EQ(framework::page_candidates("/100%")[0], "/100%");  // a lone "%" stays
}

// Only the HTML reply gets a policy: the configured text with the digests added at the end of
// script-src, every other directive and their order left as they were. Script, text and CSS
// replies carry no policy even when one is configured.
TEST(PageServer, OnlyPagesCarryThePolicyWithTheDigestsAppendedToScriptSrc) {
  auto assets = bundle();
  std::string policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'";
  auto page = framework::serve_page(assets, "/", policy);
  ASSERT_TRUE(page && page->policy);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(*page->policy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'");

  for (const char* path : {"/assets/app.js", "/robots.txt", "/assets/a%20b.css"}) {
    auto file = framework::serve_page(assets, path, policy);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->policy) << path;
  }
  EXPECT_EQ(framework::serve_page(assets, "/assets/app.js", policy)->content_type, "text/javascript");
  EXPECT_FALSE(framework::serve_page(assets, "/", std::nullopt)->policy);  // none configured
}

// With no files even the final "/index.html" candidate misses, so serve_page returns an empty
// result instead of a page.
TEST(PageServer, NothingWhenTheTableHasNoIndex) {
  test_support::MemoryAssets empty;
  EXPECT_FALSE(framework::serve_page(empty, "/", std::nullopt));
}

// A directive that is absent is appended after the existing ones, seeded with default-src's
// sources when that exists: "default-src 'self' data:" yields "script-src 'self' data:
// 'sha256-S='". With no default-src the new directive holds only the digest. policy_with_sources
// follows the same rule for any named directive, so even 'none' is copied in before the added
// origin.
TEST(ContentPolicy, DigestsGoToTheirDirectiveAndAMissingOneKeepsTheDefaultSources) {
  std::vector<DigestSource> digests{{DigestSource::Kind::script, "'sha256-S='"}, {DigestSource::Kind::style, "'sha256-T='"}};
  EXPECT_EQ(framework::policy_with_digests("default-src 'self' data:", digests),
            "default-src 'self' data:; script-src 'self' data: 'sha256-S='; style-src 'self' data: 'sha256-T='");
  EXPECT_EQ(framework::policy_with_digests("object-src 'none'", {digests[0]}),
            "object-src 'none'; script-src 'sha256-S='");
  EXPECT_EQ(framework::policy_with_sources("default-src 'self'; media-src 'self' asset:", "media-src",
                                          {"http://127.0.0.1:4000"}),
            "default-src 'self'; media-src 'self' asset: http://127.0.0.1:4000");
  EXPECT_EQ(framework::policy_with_sources("default-src 'none'", "media-src", {"http://127.0.0.1:4000"}),
            "default-src 'none'; media-src 'none' http://127.0.0.1:4000");
  // Names are case-insensitive; a repeated directive keeps its first form;
  // extra separators and spaces vanish.
  EXPECT_EQ(framework::policy_with_digests(" SCRIPT-SRC  'self' ;; script-src *;", {digests[0]}),
            "script-src 'self' 'sha256-S='");
}

// The type comes from the text after the last "." of the last segment, compared without letter
// case, so "/a/b.JS" is JavaScript; a dot only in a folder name, a trailing dot or no dot at all
// gives application/octet-stream, and "eng.traineddata.gz" is judged by "gz" alone.
TEST(Mime, TypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},         {"/a/b.JS", "text/javascript"},   {"/x.css", "text/css"},
      {"/ocr/core.wasm", "application/wasm"}, {"/logo.png", "image/png"},      {"/robots.txt", "text/plain"},
      {"/clip.webm", "video/webm"},          {"/clip.mp4", "video/mp4"},       {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"}, {"/trailing.", "application/octet-stream"},
      {"/eng.traineddata.gz", "application/gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
