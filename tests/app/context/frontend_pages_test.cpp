/*
 * Reads the front-end folder of the source tree and checks each page's title and its meta
 * Content-Security-Policy, and that a built index script names the configured product version.
 * Pages are searched as plain text with between(), not parsed as HTML.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "app/context/configuration.hpp"
#include "frontend_files.hpp"

namespace {

using test_frontend::frontend_files;

// The text between `before` and the next `after`, or "" when absent.
std::string between(const std::string& text, std::string_view before, std::string_view after) {
  // A missing `before` and a missing `after` both give "", so an absent tag looks like an empty
  // one; between("<title>x</title>", "<title>", "</title>") gives "x".
  auto start = text.find(before);
  if (start == std::string::npos) return "";
  start += before.size();
  auto end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

TEST(FrontEndPages, CarryTheirTitlesAndPolicies) {
  auto files = frontend_files();
  auto title = [&](const std::string& key) { return between(files[key], "<title>", "</title>"); };
  auto meta_policy = [&](const std::string& key) {
    return between(files[key], "http-equiv=\"Content-Security-Policy\" content=\"", "\"");
  };
  EXPECT_EQ(title("/index.html"), "Brevimark Desktop");
  EXPECT_EQ(title("/companion.html"), "Brevimark Link");
  EXPECT_EQ(title("/command-tablet.html"), "Brevimark Command \u00b7 Attorney");

  EXPECT_EQ(meta_policy("/index.html"), "");  // the served policy alone
  std::string companion = meta_policy("/companion.html");
  for (const char* directive : {"default-src 'none'", "connect-src 'self' blob:;", "frame-src 'none'",
                                "form-action 'none'"})
    EXPECT_NE(companion.find(directive), std::string::npos) << directive;
  // This policy is built from the two origin constants, so changing either constant means changing
  // this page too.
  EXPECT_EQ(meta_policy("/command-tablet.html"),
            "default-src 'self'; connect-src 'self' blob: " + std::string(app_context::product_web_origin) +
                " " + std::string(app_context::account_service_origin));

  // The index page names the product and the configured version.
  bool names_version = false;
  // Each matching script overwrites names_version, so with several index-*.js files only the last
  // one in key order decides.
  for (const auto& [key, bytes] : files)
    if (key.starts_with("/assets/index-") && key.ends_with(".js"))
      names_version = bytes.find("Brevimark " + std::string(app_context::product_version)) != std::string::npos;
  EXPECT_TRUE(names_version);
}

}  // namespace
