// Runs a program to its end (no shell) and returns its exit status and
// standard output. Header-only: needs GIO, which the platform layer brings.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
  int exit_status = -1;
  std::string out;
};

// `environment` replaces the whole environment when given ("NAME=value");
// with `merge_errors`, standard error is read into `out` too.
inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                                 const std::optional<std::vector<std::string>>& environment = std::nullopt,
                                 bool merge_errors = false) {
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      (merge_errors ? G_SUBPROCESS_FLAGS_STDERR_MERGE : G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  if (environment) {
    std::vector<const char*> env;
    for (const auto& entry : *environment) env.push_back(entry.c_str());
    env.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(env.data()));
  }
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (!child) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + message);
  }
  GBytes* stdin_bytes = g_bytes_new(input.data(), input.size());
  GBytes* stdout_bytes = nullptr;
  bool ok = g_subprocess_communicate(child, stdin_bytes, nullptr, &stdout_bytes, nullptr, &error);
  g_bytes_unref(stdin_bytes);
  ProgramResult result;
  if (ok) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(stdout_bytes, &size));
    result.out.assign(data ? data : "", size);
    g_bytes_unref(stdout_bytes);
    result.exit_status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  } else {
    g_error_free(error);
  }
  g_object_unref(child);
  return result;
}

}  // namespace test_support
