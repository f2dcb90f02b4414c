/*
 * Thin wrappers over system calls and GIO: random bytes fetched in bounded chunks, the
 * executable's path and the runtime folder derived from it, a URL opener started without waiting,
 * and ignoring SIGPIPE.
 */
#include "platform/helpers.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

base::Status fill_random(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getentropy refuses more than 256 bytes per call, so 600 bytes take three calls: 256, 256 and
    // 88.
    std::size_t step = std::min<std::size_t>(size, 256);
    if (::getentropy(p, step) != 0) return base::fail("Secure randomness unavailable");
    p += step;
    size -= step;
  }
  return {};
}

base::Result<std::filesystem::path> executable_path() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return base::fail(base::last_os_error());
  // readlink truncates silently, so a result that fills all 4096 bytes may be cut short and is
  // refused as too long.
  if (static_cast<std::size_t>(n) == buffer.size()) return base::fail(base::os_error_text(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

base::Result<std::filesystem::path> runtime_root_for(const std::filesystem::path& executable) {
  auto parent = executable.parent_path();
  // A bare name like "app" has no parent; "/opt/x/bin/app" gives
  // "/opt/x/bin/../Resources/BrevimarkRuntime".
  if (parent.empty() || !executable.has_filename()) return base::fail("Application folder unavailable");
  return parent / ".." / "Resources" / "BrevimarkRuntime";
}

base::Result<std::filesystem::path> runtime_root() {
  auto executable = executable_path();
  if (!executable) return base::fail(executable.error());
  return runtime_root_for(*executable);
}

base::Status open_external_url(std::string_view url) {
  return open_external_url_with(std::filesystem::path(default_url_opener), url);
}

base::Status open_external_url_with(const std::filesystem::path& opener, std::string_view url) {
  std::string url_text(url);
  const gchar* argv[] = {opener.c_str(), url_text.c_str(), nullptr};
  GError* error = nullptr;
  // GSubprocess reaps the child on GLib's own worker thread once it ends.
  GSubprocess* child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  if (!child) {
    g_clear_error(&error);
    return base::fail("Could not open browser");
  }
  g_object_unref(child);
  return {};
}

// A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
