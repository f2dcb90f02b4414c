// Writing a 1 GiB release copy through the real command channel in 4 MiB
// chunks (the page's own road: workspace_write_begin, workspace_write_chunk,
// workspace_write_finish with its flush, publish and read-back), beside a
// plain copy of a file of the same size on the same disk, measured in the
// same run.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "base/unique_fd.hpp"
#include "workspace/locations.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t file_size = 1ull << 30;
constexpr std::size_t chunk = 4 * 1024 * 1024;

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::optional<nlohmann::json> eval(framework::Window& window, const std::string& script) {
  std::optional<base::Result<std::string>> result;
  window.evaluate_script(script, [&](base::Result<std::string> r) { result = std::move(r); });
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  pump_until([&] { return result.has_value(); });
  g_source_remove(tick);
  if (!*result) return std::nullopt;
  return nlohmann::json::parse(**result, nullptr, false);
}

nlohmann::json run_in_page(framework::Window& window, const std::string& body) {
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

// A plain copy: read and write 4 MiB at a time, then flush.
double plain_copy_mb_s(const std::filesystem::path& folder) {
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

}  // namespace

int main() {
  char pattern[] = "/tmp/brevimark-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  double baseline = plain_copy_mb_s(folder);

  auto context = app_context::build_context(app_context::embedded_interface_bundle());
  auto services = app::make_services();
  auto router = std::make_shared<app::Router>();
  auto built = app::configure(*context, services, router).build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto& application = **built;
  app::register_commands(*router, application, services);
  application.start([](framework::Application&, framework::RunEvent&) {});
  pump_until([&] { return application.window("main") != nullptr; });
  auto& main = *application.window("main");
  pump_until([&] {
    auto ready = eval(main, "document.readyState === 'complete' && !!window.__BREVIMARK__");
    return ready && *ready == true;
  });
  std::filesystem::create_directory(folder / "releases");
  workspace_files::Locations locations;
  locations.release["workspace"] = std::filesystem::canonical(folder / "releases");
  if (auto saved = workspace_files::save_config(*services.workspace, locations); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }

  auto result = run_in_page(main, R"js(
    const invoke = window.__BREVIMARK__.invoke;
    const size = )js" + std::to_string(file_size) + R"js(, chunk = )js" + std::to_string(chunk) + R"js(;
    const data = new Uint8Array(chunk);
    for (let i = 0; i < chunk; i++) data[i] = (i * 31 + 7) & 255;
    const start = performance.now();
    const begun = await invoke('workspace_write_begin', {kind: 'release', caseId: 'workspace', filename: 'bench.pdf'});
    for (let offset = 0; offset < size; offset += chunk)
      await invoke('workspace_write_chunk', data, {headers: {'x-write-id': begun.id, 'x-offset': String(offset)}});
    const done = await invoke('workspace_write_finish', {id: begun.id, size});
    return {write_ms: performance.now() - start, size: done.size};
  )js");
  std::filesystem::remove_all(folder);
  if (!result.contains("ok") || result["ok"]["size"] != file_size) {
    std::fprintf(stderr, "the page's transfer failed: %s\n", result.dump().c_str());
    return 1;
  }
  double write_mb_s = file_size / 1e6 / (result["ok"]["write_ms"].get<double>() / 1000);
  std::printf("release copy, 1 GiB in 4 MiB chunks through the channel (with read-back), beside a plain copy\n");
  std::printf("  %-34s %9.1f MB/s\n", "plain copy (baseline)", baseline);
  std::printf("  %-34s %9.1f MB/s   ratio %.2f\n", "page writes a release copy", write_mb_s, write_mb_s / baseline);
  std::fflush(stdout);
  std::_Exit(0);
}
