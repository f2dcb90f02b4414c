/*
 * Assembles the fixed application context. The page policy string, the one window description and
 * the updater settings each come from their own function. build_context then combines them with
 * identity, build and bundle settings, package information, the command authority and the asset
 * bundle. Each call builds a fresh context and shares nothing with earlier ones.
 */
#include "app/context/configuration.hpp"

#include <array>
#include <utility>

namespace app_context {
namespace {

// Local connection service (loopback only) for HTTP and WebSocket.
constexpr std::string_view connection_service_sources =
    "'self' http://127.0.0.1:17423 ws://127.0.0.1:17423 blob: ipc:";

}  // namespace

std::string content_security_policy() {
  // connect-src admits the loopback service sources, then the product's web origin and the account
  // service origin, joined by single spaces.
  const std::string connect_sources = std::string(connection_service_sources) + " " +
                                      std::string(product_web_origin) + " " +
                                      std::string(account_service_origin);
  // The array size must equal the number of entries. More entries do not compile. With fewer, the
  // leftover default pairs would be joined in as empty directives.
  const std::array<std::pair<std::string_view, std::string_view>, 11> directives{{
      {"default-src", "'self'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: asset:"},
      {"media-src", "'self' blob: asset:"},
      {"connect-src", connect_sources},
      {"worker-src", "'self' blob:"},
      {"font-src", "'self' data:"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"frame-src", "'self' blob:"},
  }};
  std::string policy;
  // Directives are joined in array order: the first gets no separator and each later one is
  // preceded by "; ", giving "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; …".
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy.append(name).append(" ").append(sources);
  }
  return policy;
}

WindowDescription main_window() {
  WindowDescription window;
  window.label = std::string(main_window_label);
  window.page = "index.html";
  window.title = std::string(product_name) + " \u2014 " + std::string(product_version);
  window.inner_size = {1280, 800};
  // Apart from label, page, title, size and file drop, every member keeps the WindowDescription
  // default, so the window opens full-screen without title bar or frame.
  window.fullscreen = true;
  window.decorations = false;
  window.native_file_drop = false;  // the page gets the browser's own drop events
  return window;
}

nlohmann::json updater_settings() {
  return nlohmann::json{{std::string(updater_public_key_key), ""},
                        {std::string(updater_require_signed_key), true}};
}

base::Result<Context> build_context(InterfaceBundle bundle) {
  Configuration configuration;

  configuration.identity = {std::string(product_name), std::string(product_version),
                            std::string(app_identifier), std::nullopt, std::nullopt};

  configuration.windows.push_back(main_window());

  configuration.security.content_security_policy = content_security_policy();

  auto dev_url = base::parse_url(development_url);
  // The development URL is a compile-time constant, so this fails only if that constant is
  // malformed; on failure no context is returned.
  if (!dev_url) return base::fail("invalid development URL \"" + std::string(development_url) + "\"");
  configuration.build = {std::move(*dev_url), std::string(frontend_folder)};

  configuration.bundle.icons = {"icon.png", "icon.icns"};

  configuration.plugins.emplace(std::string(updater_plugin), updater_settings());

  auto version = parse_semantic_version(product_version);
  if (!version) return base::fail(version.error());
  PackageInfo package{std::string(product_name), std::move(*version), "Brevimark",
                      "Brevimark desktop preview", "brevimark_desktop"};

  auto catalogue = build_permission_catalogue();
  // Grants are resolved before the catalogue is moved into the authority. The table holds copied
  // strings rather than references into the catalogue, so the move leaves it valid. This step also
  // fails when a capability names a permission the catalogue lacks.
  auto grants = resolve_command_grants(catalogue);
  if (!grants) return base::fail(grants.error());
  auto authority = std::make_shared<const CommandAuthority>(CommandAuthority{std::move(catalogue), std::move(*grants)});

  auto assets = std::make_shared<const InterfaceBundle>(std::move(bundle));

  return Context{std::move(configuration), std::move(package), std::nullopt, std::nullopt,
                 default_window_icon(), std::move(authority), std::move(assets), std::nullopt};
}

}  // namespace app_context
