/*
 * Tests InterfaceBundle, which stores Brotli-compressed files by key, decompresses them in get(),
 * and hands out SHA-256 script digests for the content security policy. The embedded bundle is
 * compared key by key and byte by byte with the current front-end folder, so it must be rebuilt
 * whenever that folder changes. Bundles built by hand then cover failed decompression, exact key
 * lookup, repeated keys, and how a page's own digests follow the shared script digests.
 */
#include "app/context/interface_bundle.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "app/context/page_scripts.hpp"
#include "base/base64.hpp"
#include "frontend_files.hpp"

namespace {

using app_context::InterfaceBundle;
using test_frontend::frontend_files;

// Works out the expected digest separately with OpenSSL: 32 hash bytes become 44 Base64 characters
// inside 'sha256-…', 53 characters in all, which is the length the digest test checks.
std::string reference_digest(const std::string& bytes) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  return "'sha256-" + base::base64_encode(hash, sizeof hash) + "'";
}

std::string brotli(std::string_view bytes) {
  // The buffer gets Brotli's worst-case bound plus some slack; the encoder writes the real length
  // into size, and resize cuts the rest off.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  // Quality 5 only changes how small the output is; any valid stream decompresses to the same
  // bytes.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::vector<std::string> texts(const std::vector<framework::DigestSource>& digests) {
  std::vector<std::string> out;
  for (const auto& d : digests) out.push_back(d.text);
  return out;
}

TEST(EmbeddedBundle, HoldsEveryFrontEndFileByteForByte) {
  auto files = frontend_files();
  ASSERT_TRUE(files.contains("/index.html"));
  InterfaceBundle bundle = app_context::embedded_interface_bundle();

  std::vector<std::string> keys;
  for (const auto& asset : bundle.assets()) keys.push_back(asset.key);
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) expected.push_back(key);
  // Both lists are in key order, since frontend_files returns a std::map, so adding or removing a
  // front-end file without rebuilding the bundle fails here.
  EXPECT_EQ(keys, expected) << "rebuild after changing frontend/";

  for (const auto& [key, bytes] : files) {
    auto served = bundle.get(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(*served, bytes) << key;
  }
}

TEST(EmbeddedBundle, LooksUpKeysExactly) {
  InterfaceBundle bundle = app_context::embedded_interface_bundle();
  ASSERT_TRUE(bundle.get("/index.html"));
  // Lookup does no case folding, no slash trimming and no index-page mapping, and neither "/" nor
  // "" is a key.
  for (const char* key : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "//index.html",
                          "/index.htm", "/index.html ", "/", ""})
    EXPECT_FALSE(bundle.get(key)) << key;
}

TEST(EmbeddedBundle, DigestsOneSortedSourcePerScriptFile) {
  auto files = frontend_files();
  InterfaceBundle bundle = app_context::embedded_interface_bundle();
  auto digests = texts(bundle.script_digests());

  // Digests must come sorted by text; the multiset comparison then checks their contents whatever
  // the file order, and still counts duplicates from identical scripts.
  EXPECT_TRUE(std::ranges::is_sorted(digests));
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : files)
    if (key.ends_with(".js")) expected.insert(reference_digest(bytes));
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(std::multiset<std::string>(digests.begin(), digests.end()), expected);
  for (const auto& digest : bundle.script_digests()) {
    EXPECT_EQ(digest.kind, framework::DigestSource::Kind::script);
    EXPECT_EQ(digest.text.size(), 53u);
  }
}

TEST(EmbeddedBundle, PagesHaveNoInlineScriptsAndGetTheScriptDigests) {
  auto files = frontend_files();
  InterfaceBundle bundle = app_context::embedded_interface_bundle();

  std::set<std::string> pages;
  for (const auto& [key, bytes] : files)
    if (key.ends_with(".html")) {
      pages.insert(key);
      // An empty result means every script is loaded from a file, and those files are covered by
      // the file digests.
      EXPECT_TRUE(app_context::inline_scripts(bytes).empty()) << key << " has an inline script";
    }
  EXPECT_EQ(pages, (std::set<std::string>{"/command-tablet.html", "/companion.html", "/index.html"}));

  std::set<std::string> listed;
  for (const auto& [key, list] : bundle.page_digests()) {
    listed.insert(key);
    // Every page appears in page_digests, but its own list is empty because no page has an inline
    // script.
    EXPECT_TRUE(list.empty()) << key;
  }
  EXPECT_EQ(listed, pages);

  auto scripts = texts(bundle.script_digests());
  // digests_for returns the shared script digests for any key, including files that are not pages
  // and keys that are not in the bundle.
  for (const auto& key : {"/index.html", "/companion.html", "/robots.txt", "/no-such-file"})
    EXPECT_EQ(texts(bundle.digests_for(key)), scripts) << key;
}

TEST(InterfaceBundle, AnswersNothingForAStreamThatDoesNotDecompress) {
  const std::string page = "<!doctype html><title>t</title>";
  const std::string good = brotli(page);
  // The truncated stream ends early, and the trailing one has an extra byte after a complete
  // stream; both must be refused, as must non-Brotli bytes and an empty stored value.
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "x";
  const std::string garbage = "\xff\xff\xff\xff not brotli";
  const std::string empty_file = brotli("");
  InterfaceBundle bundle(
      {{"/good.html", good}, {"/truncated.html", truncated}, {"/trailing.html", trailing},
       {"/garbage.html", garbage}, {"/nothing.html", ""}, {"/empty.txt", empty_file}},
      {}, {});

  EXPECT_EQ(bundle.get("/good.html"), page);
  // A valid stream of zero bytes differs from a failure: get returns an empty string, not an empty
  // result.
  EXPECT_EQ(bundle.get("/empty.txt"), std::string());
  for (const char* key : {"/truncated.html", "/trailing.html", "/garbage.html", "/nothing.html"})
    EXPECT_FALSE(bundle.get(key)) << key;
}

TEST(InterfaceBundle, AppendsAPagesOwnDigestsAfterTheScriptDigests) {
  const std::string one = brotli("1"), two = brotli("2");
  using framework::DigestSource;
  auto script = [](std::string text) { return DigestSource{DigestSource::Kind::script, std::move(text)}; };
  // The third argument maps page keys to their own digests, and /b.html maps to an empty list.
  InterfaceBundle bundle({{"/b.html", one}, {"/a.html", one}, {"/a.html", two}},
                         {script("'sha256-A'"), script("'sha256-B'")},
                         {{"/a.html", {script("'sha256-inline'")}}, {"/b.html", {}}});

  EXPECT_EQ(texts(bundle.digests_for("/a.html")),
            (std::vector<std::string>{"'sha256-A'", "'sha256-B'", "'sha256-inline'"}));
  EXPECT_EQ(texts(bundle.digests_for("/b.html")), (std::vector<std::string>{"'sha256-A'", "'sha256-B'"}));
  // Digest lookup is case-sensitive, so /A.html has no entry of its own and gets only the shared
  // digests.
  EXPECT_EQ(texts(bundle.digests_for("/A.html")), (std::vector<std::string>{"'sha256-A'", "'sha256-B'"}));
  // Keys come out sorted; of a repeated key the first one given is kept.
  ASSERT_EQ(bundle.assets().size(), 2u);
  EXPECT_EQ(bundle.assets()[0].key, "/a.html");
  EXPECT_EQ(bundle.get("/a.html"), "1");
}

}  // namespace
