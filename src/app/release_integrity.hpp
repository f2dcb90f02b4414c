// Installation integrity: before a helper program starts, the runtime folder
// is compared with the manifest compiled into the program, and the
// application's self-signature answer is consulted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace release_integrity {

// One manifest entry; other keys of an entry are ignored.
struct Entry {
  std::string path;    // relative to the runtime folder, "/"-separated
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};

using Predicate = std::function<bool(std::string_view path)>;

// Checks the runtime folder against the compiled manifest, in full, on every
// call: the self-signature failure unchanged, or any manifest failure inside
// "Brevimark’s installation check failed. {}. Reinstall the official
// installer. Your case files have not been changed.". Leaves out "node" (the
// system's script runtime, linked from outside the folder) and anything under
// "speech/", "media-tools/" and "zoom-native/". Only reads; takes no lock.
base::Status verify_installed(const std::filesystem::path& root);

// The manifest check itself over the entries the predicate admits; every
// entry's path is checked for safety first, admitted or not.
base::Status verify_scope(const std::filesystem::path& root, const Predicate& admit);

// The cached self-signature answer for "media-tools", "speech" and
// "zoom-native", filled once per run and name; any other name is
// "Unknown application component".
base::Status verify_component(std::string_view name);

// The same checks over a given manifest text and self-signature answer.
base::Status check_installed(std::string_view manifest, const std::filesystem::path& root,
                             const base::Status& self_signature);
base::Status check_scope(std::string_view manifest, const std::filesystem::path& root,
                         const Predicate& admit);

// The entries verify_installed leaves out.
bool left_out_of_installed_check(std::string_view path);

}  // namespace release_integrity
