// Small stateless helpers over the operating system: secure random bytes,
// the script runtime folder in the installed program, and the desktop's
// URL opener.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

// Fills the buffer from getrandom/getentropy, 256 bytes per call.
// "Secure randomness unavailable" on failure (the buffer may be partly
// filled then). An empty buffer succeeds without asking the system.
base::Status fill_random(void* buffer, std::size_t size);

// The folder of the running executable joined with
// "../Resources/BrevimarkRuntime", unresolved.
base::Result<std::filesystem::path> runtime_root();
// The same rule for a given executable path (the path is taken as is).
base::Result<std::filesystem::path> runtime_root_for(const std::filesystem::path& executable);

// The running executable's path, from /proc/self/exe.
base::Result<std::filesystem::path> executable_path();

// The desktop's opener for URLs.
inline constexpr std::string_view default_url_opener = "/usr/bin/xdg-open";

// Starts the opener with the URL as its only argument (no shell), does not
// wait for it, and reaps it when it ends. "Could not open browser" when it
// cannot be started.
base::Status open_external_url(std::string_view url);
base::Status open_external_url_with(const std::filesystem::path& opener, std::string_view url);

// Helpers that close their input must not end the program.
void ignore_sigpipe();

}  // namespace platform
