// Writing a 1 GiB release copy through the real command channel in 4 MiB
// chunks (the page's own road: workspace_write_begin, workspace_write_chunk,
// workspace_write_finish with its flush, publish and read-back), beside a
// plain copy of a file of the same size on the same disk, measured in the
// same run: the two take turns for a few rounds and the medians are compared.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_app.hpp"
#include "workspace/locations.hpp"

using namespace bench;

int main() {
  char pattern[] = "/tmp/brevimark-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::filesystem::path folder(pattern);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  auto running = start_app();
  if (!running) return 1;
  auto& services = running->services;
  auto& main = *running->main;
  std::filesystem::create_directory(folder / "releases");
  workspace_files::Locations locations;
  locations.release["workspace"] = std::filesystem::canonical(folder / "releases");
  if (auto saved = workspace_files::save_config(*services.workspace, locations); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }

  auto release = [&] {
    return run_in_page(main, R"js(
    const invoke = window.__BREVIMARK__.invoke;
    const size = )js" + std::to_string(file_size) + R"js(, chunk = )js" + std::to_string(chunk) + R"js(;
    const data = new Uint8Array(chunk);
    for (let i = 0; i < chunk; i++) data[i] = (i * 31 + 7) & 255;
    const start = performance.now();
    const begun = await invoke('workspace_write_begin', {kind: 'release', caseId: 'workspace', filename: 'bench.pdf'});
    for (let offset = 0; offset < size; offset += chunk)
      await invoke('workspace_write_chunk', data, {headers: {'x-write-id': begun.id, 'x-offset': String(offset)}});
    const done = await invoke('workspace_write_finish', {id: begun.id, size});
    return {write_ms: performance.now() - start, size: done.size, transport: !!window.__BREVIMARK_TRANSPORT__};
  )js");
  };

  warm_up(folder);
  std::vector<double> copies, writes;
  for (int round = 0; round < rounds; ++round) {
    copies.push_back(plain_copy_mb_s(folder));
    auto result = release();
    // The published copy goes, so the next round writes on the same pages.
    for (auto& entry : std::filesystem::directory_iterator(folder / "releases")) std::filesystem::remove(entry.path());
    if (!result.contains("ok") || result["ok"]["size"] != file_size) {
      std::fprintf(stderr, "the page's transfer failed: %s\n", result.dump().c_str());
      return 1;
    }
    if (result["ok"]["transport"] != true) std::printf("warning: the extension was not loaded; the page used ipc://\n");
    writes.push_back(file_size / 1e6 / (result["ok"]["write_ms"].get<double>() / 1000));
  }
  std::filesystem::remove_all(folder);
  double baseline = median(copies), write_mb_s = median(writes);
  std::printf("release copy, 1 GiB in 4 MiB chunks through the channel (with read-back), beside a plain copy\n");
  std::printf("(medians of %d rounds taking turns after a warm-up copy)\n", rounds);
  std::printf("  %-34s %9.1f MB/s\n", "plain copy (baseline)", baseline);
  std::printf("  %-34s %9.1f MB/s   ratio %.2f\n", "page writes a release copy", write_mb_s, write_mb_s / baseline);
  std::printf("  rounds (copy / write MB/s):");
  for (int round = 0; round < rounds; ++round) std::printf("  %.0f / %.0f", copies[round], writes[round]);
  std::printf("\n");
  std::fflush(stdout);
  std::_Exit(0);
}
