// Writing and reading a 1 GiB case file through the real command channel in
// 4 MiB chunks (the page's own road: case_begin_write, case_write_chunk,
// case_finish_write, case_read_chunk), through both transports (our web
// process extension and ipc://), beside a plain copy of a file of the same
// size on the same disk, measured in the same run: the plain copy and the
// extension take turns for a few rounds and the medians are compared.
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

#include "base/unique_fd.hpp"
#include "bench_app.hpp"

using namespace bench;

int main(int argc, char** argv) {
  // `case_io_bench extension` measures the extension alone (for profiling).
  bool extension_only = argc > 1 && std::string(argv[1]) == "extension";
  char pattern[] = "/tmp/brevimark-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  auto running = start_app();
  if (!running) return 1;
  auto& services = running->services;
  auto& main = *running->main;
  std::filesystem::create_directory(folder / "cases");
  (*services.cases->parents.lock())->emplace("parent", folder / "cases");

  auto measure = [&](const std::string& name, const std::string& invoke) {
    return run_in_page(main, "const invoke = " + invoke + ";" + R"js(
    const size = )js" + std::to_string(file_size) + R"js(, chunk = )js" + std::to_string(chunk) + R"js(;
    const info = await invoke('case_create', {parent: 'parent', name: )js" + nlohmann::json(name).dump() + R"js(});
    const data = new Uint8Array(chunk);
    for (let i = 0; i < chunk; i++) data[i] = (i * 31 + 7) & 255;
    let start = performance.now();
    const begun = await invoke('case_begin_write', {token: info.token, path: 'Sessions/bench.bin', unique: false});
    for (let offset = 0; offset < size; offset += chunk)
      await invoke('case_write_chunk', data, {headers: {'x-upload': begun.upload, 'x-offset': String(offset)}});
    const path = await invoke('case_finish_write', {upload: begun.upload, size});
    const write_ms = performance.now() - start;
    start = performance.now();
    let read = 0;
    for (;;) {
      const buffer = await invoke('case_read_chunk', {token: info.token, path, offset: read});
      if (buffer.byteLength === 0) break;
      read += buffer.byteLength;
    }
    const read_ms = performance.now() - start;
    return {write_ms, read_ms, read, transport: !!window.__BREVIMARK_TRANSPORT__};
  )js");
  };
  auto mb_s = [](const nlohmann::json& result, const char* key) {
    return file_size / 1e6 / (result["ok"][key].get<double>() / 1000);
  };
  // One measured transfer; its case is removed after so the next round
  // writes on the same pages again.
  auto run = [&](const std::string& name, const std::string& invoke) -> std::optional<std::pair<double, double>> {
    auto result = measure(name, invoke);
    std::filesystem::remove_all(folder / "cases");
    std::filesystem::create_directory(folder / "cases");
    if (!result.contains("ok") || result["ok"]["read"] != file_size) {
      std::fprintf(stderr, "the page's transfer failed: %s\n", result.dump().c_str());
      return std::nullopt;
    }
    if (result["ok"]["transport"] != true && invoke != ipc_invoke)
      std::printf("warning: the extension was not loaded; its rows are ipc://\n");
    return std::pair{mb_s(result, "write_ms"), mb_s(result, "read_ms")};
  };

  warm_up(folder);
  std::vector<double> copies, writes, reads;
  for (int round = 0; round < rounds; ++round) {
    if (!extension_only) copies.push_back(plain_copy_mb_s(folder));
    auto figures = run("Bench extension " + std::to_string(round), "window.__BREVIMARK__.invoke");
    if (!figures) return 1;
    writes.push_back(figures->first);
    reads.push_back(figures->second);
  }
  std::optional<std::pair<double, double>> ipc;
  if (!extension_only && !(ipc = run("Bench ipc", ipc_invoke))) return 1;
  std::filesystem::remove_all(folder);

  double baseline = extension_only ? 1 : median(copies);
  std::printf("case file, 1 GiB in 4 MiB chunks through the channel, beside a plain copy on the same disk\n");
  std::printf("(medians of %d rounds taking turns after a warm-up copy; ipc:// once)\n", rounds);
  std::printf("  %-40s %9.1f MB/s\n", "plain copy (baseline)", baseline);
  auto row = [&](const char* what, const char* name, double value) {
    std::printf("  page %s the case file (%-10s) %9.1f MB/s   ratio %.2f\n", what, name, value, value / baseline);
  };
  row("writes", "extension", median(writes));
  row("reads ", "extension", median(reads));
  if (ipc) {
    row("writes", "ipc://", ipc->first);
    row("reads ", "ipc://", ipc->second);
  }
  std::printf("  rounds (copy / write / read MB/s):");
  for (int round = 0; round < rounds; ++round)
    std::printf("  %.0f / %.0f / %.0f", extension_only ? 0 : copies[round], writes[round], reads[round]);
  std::printf("\n");
  std::fflush(stdout);
  std::_Exit(0);
}
