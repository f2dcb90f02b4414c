// A real application with a window on an in-memory interface, driven from
// a gui test: script in the page, and a bounded turn of the main loop until
// a condition holds.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/application.hpp"
#include "support/memory_assets.hpp"

namespace test_support {

// Turns the default main loop until `done()` or `limit` has passed;
// evaluates script in a page; runs the body of an async function in the
// page and waits for {"ok": value} or {"err": rejection}.

// Our web process extension as built into the bundle folder.
inline std::string web_extensions_folder() {
  const char* bundle = std::getenv("BREVIMARK_BUNDLE_DIR");
  return bundle ? std::string(bundle) + "/Resources/WebExtensions" : std::string();
}

// The configuration of a test application: one small window `main` on an
// in-memory interface.
inline framework::AppConfig test_config(std::shared_ptr<const framework::AssetSource> assets) {
  framework::AppConfig config;
  config.identifier = "com.brevimark.test";
  config.product_name = "Brevimark";
  config.version = "0.6.103";
  config.assets = std::move(assets);
  config.web_extensions_folder = web_extensions_folder();
  framework::WindowOptions main;
  main.label = "main";
  main.title = "Brevimark test";
  main.width = 640;
  main.height = 480;
  main.file_drop = false;
  config.windows.push_back(main);
  return config;
}

inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source keeps the blocking iteration from waiting longer than
  // one tick when nothing else happens.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline std::optional<nlohmann::json> eval(framework::Window& window, const std::string& script) {
  std::optional<base::Result<std::string>> result;
  window.evaluate_script(script, [&](base::Result<std::string> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); })) return std::nullopt;
  if (!*result) {
    ADD_FAILURE() << "script failed: " << result->error() << "\n" << script;
    return std::nullopt;
  }
  return nlohmann::json::parse(**result, nullptr, false);
}

inline nlohmann::json await_js(framework::Window& window, const std::string& body) {
  static int next = 0;
  std::string id = std::to_string(++next);
  std::string start = "window.__r = window.__r || {};"
                      "(async () => {" + body + "})().then("
                      "v => { window.__r[" + id + "] = {ok: v === undefined ? null : v}; },"
                      "e => { window.__r[" + id + "] = {err: e instanceof Error ? String(e) : e}; }); 0";
  if (!eval(window, start)) return {{"err", "could not start the script"}};
  nlohmann::json answer;
  bool done = pump_until([&] {
    auto value = eval(window, "window.__r && window.__r[" + id + "] !== undefined ? window.__r[" + id + "] : null");
    if (!value || value->is_null()) return false;
    answer = *value;
    return true;
  });
  if (!done) return {{"err", "timed out"}};
  return answer;
}

inline bool wait_loaded(framework::Window& window,
                        const std::string& condition = "document.readyState === 'complete'") {
  return pump_until([&] {
    auto ready = eval(window, "Boolean(" + condition + ")");
    return ready && *ready == true;
  });
}

// The one harness of a test program, made on first use once its `main`
// window shows a loaded page, and kept: its windows outlive the tests.
template <class Harness>
Harness& shared_harness(const std::string& loaded = "document.readyState === 'complete' && window.fileRan") {
  static Harness* harness = [&] {
    auto* made = new Harness;
    EXPECT_TRUE(pump_until([&] { return made->app->window("main") != nullptr; }));
    EXPECT_TRUE(wait_loaded(made->main(), loaded));
    return made;
  }();
  return *harness;
}

}  // namespace test_support
