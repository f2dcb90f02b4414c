// What the page-driven benchmarks share: running script in a page of the
// real application, and the plain-copy baseline they are measured against.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "framework/window.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t file_size = 1ull << 30;
constexpr std::size_t chunk = 4 * 1024 * 1024;

inline void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

inline std::optional<nlohmann::json> eval(framework::Window& window, const std::string& script) {
  std::optional<base::Result<std::string>> result;
  window.evaluate_script(script, [&](base::Result<std::string> r) { result = std::move(r); });
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  pump_until([&] { return result.has_value(); });
  g_source_remove(tick);
  if (!*result) return std::nullopt;
  return nlohmann::json::parse(**result, nullptr, false);
}

inline nlohmann::json run_in_page(framework::Window& window, const std::string& body) {
  eval(window, "window.__done = undefined; (async () => {" + body +
                   "})().then(v => { window.__done = {ok: v}; }, e => { window.__done = {err: String(e)}; }); 0");
  nlohmann::json answer;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  pump_until([&] {
    auto value = eval(window, "window.__done === undefined ? null : window.__done");
    if (!value || value->is_null()) return false;
    answer = *value;
    return true;
  });
  g_source_remove(tick);
  return answer;
}

// The bridge's own ipc:// road, as it runs without the extension.
inline const std::string ipc_invoke = R"js(async (command, args, options) => {
    const headers = new Headers((options && options.headers) || {});
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    headers.set('Content-Type', raw ? 'application/octet-stream' : 'application/json');
    const r = await fetch('ipc://localhost/' + encodeURIComponent(command),
                          { method: 'POST', headers, body: raw ? args : JSON.stringify(args) });
    const type = (r.headers.get('Content-Type') || '').split(';')[0].trim();
    if (r.status !== 200) throw await r.text();
    return type === 'application/octet-stream' ? r.arrayBuffer() : JSON.parse(await r.text());
  })js";

// A plain copy: read and write 4 MiB at a time, then flush, like the case
// store's own file work.
inline double plain_copy_mb_s(const std::filesystem::path& folder) {
  auto source = folder / "source.bin", target = folder / "copy.bin";
  {
    auto fd = base::UniqueFd::open(source, O_WRONLY | O_CREAT | O_TRUNC);
    std::string block(chunk, 'x');
    for (std::uint64_t written = 0; written < file_size; written += chunk) (void)base::write_all(fd->get(), block.data(), chunk);
    ::fsync(fd->get());
  }
  auto start = Clock::now();
  auto in = base::UniqueFd::open(source, O_RDONLY);
  auto out = base::UniqueFd::open(target, O_WRONLY | O_CREAT | O_TRUNC);
  std::string buffer(chunk, '\0');
  for (;;) {
    ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    (void)base::write_all(out->get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::fsync(out->get());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove(source);
  std::filesystem::remove(target);
  return file_size / 1e6 / seconds;
}

// Guest memory touched for the first time is several times slower to fill
// on a virtual machine (the hypervisor backs pages lazily), and a file write
// lands on whatever pages are free. A discarded copy first, then the
// measured runs taking turns, keeps both sides of a ratio on warm pages.
inline void warm_up(const std::filesystem::path& folder) { (void)plain_copy_mb_s(folder); }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int rounds = 3;

}  // namespace bench
