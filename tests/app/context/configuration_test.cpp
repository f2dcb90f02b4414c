/*
 * Checks the fixed application settings against literal values: the content security policy
 * string, the two outside origins, the main window, semantic version parsing, and the whole
 * Context that build_context assembles from the embedded interface bundle. The Context test links
 * these together, since its window title and policy must equal what main_window() and
 * content_security_policy() return, so any changed setting must be changed here too.
 */
#include "app/context/configuration.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_context;

TEST(Configuration, PolicyIsTheElevenDirectivesInOrder) {
  // The policy is compared as one string, so directive order, spacing and separators all count,
  // and the last directive has no trailing semicolon.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: asset:; "
            "media-src 'self' blob: asset:; "
            "connect-src 'self' http://127.0.0.1:17423 ws://127.0.0.1:17423 blob: ipc: "
            "https://brevimark.com https://accounts.brevimark.com; "
            "worker-src 'self' blob:; "
            "font-src 'self' data:; "
            "object-src 'none'; "
            "base-uri 'none'; "
            "frame-src 'self' blob:");
}

TEST(Configuration, OutsideOriginsAreBareHttpsOrigins) {
  // Each origin is parsed and then rebuilt from its scheme and host, so a trailing slash, a port
  // or a path makes the rebuilt text differ from the original.
  for (auto origin : {product_web_origin, account_service_origin}) {
    auto url = base::parse_url(origin);
    ASSERT_TRUE(url) << origin;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_FALSE(url->host.empty());
    EXPECT_EQ(origin, url->scheme + "://" + url->host);  // scheme and host only: no port, path or user
  }
}

TEST(Configuration, MainWindowOpensFullScreenWithoutFrame) {
  WindowDescription window = main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Brevimark \xE2\x80\x94 0.6.103");  // U+2014 in UTF-8
  EXPECT_EQ(window.inner_size, (LogicalSize{1280, 800}));
  EXPECT_TRUE(window.fullscreen);
  EXPECT_FALSE(window.decorations);
  EXPECT_FALSE(window.native_file_drop);

  // The defaults the program relies on.
  EXPECT_TRUE(window.create_at_start && window.resizable && window.maximizable && window.minimizable &&
              window.closable && window.focused && window.visible);
  // The flags are joined with ||, so any one stray true fails this expectation without saying
  // which flag it was.
  EXPECT_FALSE(window.devtools || window.centered || window.maximized || window.always_on_top ||
               window.private_browsing || window.scripts_disabled);
  EXPECT_FALSE(window.position || window.min_inner_size || window.max_inner_size || window.parent ||
               window.user_agent || window.data_directory);
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  auto version = parse_semantic_version("0.6.103");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, (SemanticVersion{0, 6, 103, "", ""}));

  auto full = parse_semantic_version("1.0.0-alpha.1+build.05");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SemanticVersion{1, 0, 0, "alpha.1", "build.05"}));
  // 18446744073709551615 is 2^64 − 1, the largest 64-bit unsigned value, and the refused list
  // below holds that number plus one.
  auto largest = parse_semantic_version("18446744073709551615.0.0");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->major, 18446744073709551615u);

  // Build metadata may have a leading zero ("build.05" is accepted above) but a numeric
  // pre-release identifier may not ("1.2.3-01"); underscores, empty identifiers, spaces and a sign
  // are refused.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1..3", "a.b.c",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-al_pha", "1.2.3+b_1",
                           " 1.2.3", "1.2.3 ", "-1.2.3", "18446744073709551616.0.0"}) {
    auto refused = parse_semantic_version(text);
    EXPECT_FALSE(refused) << text;
    // The error message must contain the refused text, and error() is read only when the result
    // really failed.
    if (!refused) {
      EXPECT_NE(refused.error().find(text), std::string::npos);
    }
  }
}

TEST(Context, IsAssembledFromTheFixedValues) {
  auto built = build_context(embedded_interface_bundle());
  ASSERT_TRUE(built) << built.error();
  const Context& context = *built;
  const Configuration& config = context.configuration;

  EXPECT_EQ(config.identity.product_name, "Brevimark");
  EXPECT_EQ(config.identity.version, "0.6.103");
  EXPECT_EQ(config.identity.identifier, "com.brevimark.desktop");
  EXPECT_FALSE(config.identity.schema || config.identity.main_executable_name);

  // The single configured window is main_window(), checked by its title.
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.windows[0].title, main_window().title);

  EXPECT_EQ(config.security.content_security_policy, content_security_policy());
  EXPECT_FALSE(config.security.development_content_security_policy);
  EXPECT_FALSE(config.security.policy_locked || config.security.freeze_prototype ||
               config.security.isolation_layer || config.security.asset_protocol.enabled);
  EXPECT_TRUE(config.security.asset_protocol.scope.empty());
  EXPECT_TRUE(config.security.capabilities.empty());
  EXPECT_FALSE(config.security.extra_headers);

  EXPECT_EQ(config.build.development_url.scheme, "http");
  EXPECT_EQ(config.build.development_url.host, "127.0.0.1");
  EXPECT_EQ(config.build.development_url.port, 1420);
  EXPECT_EQ(config.build.development_url.path, "/");
  EXPECT_EQ(config.build.frontend_folder, "../dist-desktop");
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icon.png", "icon.icns"}));

  ASSERT_EQ(config.plugins.size(), 1u);
  // The plugin entry is compared as parsed JSON, so key order and whitespace in the literal do not
  // matter.
  EXPECT_EQ(config.plugins.at("updater"), nlohmann::json::parse(R"({"pubkey": "", "requireSignedVersions": true})"));

  EXPECT_EQ(context.package.name, "Brevimark");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 6, 103, "", ""}));
  EXPECT_EQ(context.package.authors, "Brevimark");
  EXPECT_EQ(context.package.description, "Brevimark desktop preview");
  EXPECT_EQ(context.package.package_name, "brevimark_desktop");

  EXPECT_FALSE(context.app_icon || context.tray_icon || context.global_plugin_scripts);
  EXPECT_EQ(context.default_window_icon.width, 256u);
  EXPECT_EQ(context.default_window_icon.height, 256u);
  // 262144 is 256 × 256 × 4, so four bytes per pixel of the 256 by 256 icon.
  EXPECT_EQ(context.default_window_icon.pixels.size(), 262144u);
  ASSERT_NE(context.command_authority, nullptr);
  EXPECT_TRUE(context.command_authority->grants.allowed.contains("case_open"));
  // "__app-acl__" is the first key because '_' sorts before every lowercase letter.
  EXPECT_EQ(context.command_authority->catalogue.begin()->first, "__app-acl__");

  ASSERT_NE(context.assets, nullptr);
  auto index = context.assets->get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Brevimark Desktop</title>"), std::string::npos);
}

}  // namespace
