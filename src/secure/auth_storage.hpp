// Sign-in slots: the page keeps its sign-in data in a few named slots, each
// one file "<slot>.protected" in the application data folder holding a
// sealed blob under a storage key of its own (key name = the file name), so
// a copied file opens nowhere else, not even as another slot. Only window
// "main" showing the program's own pages may call, and only with a slot
// name from the fixed list or the per-flow pattern. Every slot operation
// of the process runs under one lock, on the blocking pool (the key store
// may wait for the user).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/secret_bytes.hpp"
#include "framework/caller.hpp"

namespace auth_storage {

inline constexpr std::string_view unavailable = "Sign-in storage unavailable";
inline constexpr std::string_view could_not_read = "Could not read protected sign-in";
inline constexpr std::string_view invalid = "Invalid protected sign-in";
inline constexpr std::string_view too_large = "Sign-in value too large";
inline constexpr std::string_view could_not_protect = "Could not protect sign-in on this computer";
inline constexpr std::string_view could_not_remove = "Could not remove protected sign-in";
inline constexpr std::string_view get_interrupted = "Saved sign-in could not be read. Retry or sign in again.";
inline constexpr std::string_view set_interrupted = "Saved sign-in could not be protected.";
inline constexpr std::string_view remove_interrupted = "Saved sign-in could not be removed.";

inline constexpr std::size_t max_value = 262144;
inline constexpr std::size_t max_file = 270336;

// The slot that names the signed-in user.
inline constexpr std::string_view user_slot = "brevimark-desktop-auth-user";

// Seals (true) or opens (false) bytes under a key name: macos_storage::protect.
using Protect =
    std::function<base::Result<base::SecretBytes>(std::span<const unsigned char>, bool, std::string_view)>;
// The application data folder.
using DataFolder = std::function<base::Result<std::filesystem::path>()>;

// The four fixed names, or "brevimark-desktop-auth-flow-" + 8..64 of
// [A-Za-z0-9_-] + "-code-verifier"; compared as bytes.
bool valid_key(std::string_view key);

// Window "main", a page on the program's own scheme with host exactly
// "localhost" and no port, and a valid slot name; else `unavailable`.
base::Status guard(const framework::Caller& caller, std::string_view key);

// The slot file's content opened: nothing when there is no file.
base::Result<std::optional<std::string>> read_protected(const std::filesystem::path& file, const Protect& protect);
// Seals and replaces the slot file whole (base::replace_file, mode 0600).
base::Status write_protected(const std::filesystem::path& file, std::string_view value, const Protect& protect);

// The managed state: one lock and the services it works with. The default
// is the installed program's (platform::app_data_dir, macos_storage::protect).
class AuthStorage {
 public:
  AuthStorage();
  AuthStorage(DataFolder folder, Protect protect);

  // The blocking parts of the three commands, under the lock.
  base::Result<std::optional<std::string>> get(std::string_view key);
  base::Status set(std::string_view key, std::string_view value);
  base::Status remove(std::string_view key);

  // Reads a slot without taking the lock; slot writes are atomic renames,
  // so a reader sees the old or the new file whole.
  base::Result<std::optional<std::string>> peek(std::string_view key) const;

  void poison_for_testing();

 private:
  struct Unit {};
  DataFolder folder_;
  Protect protect_;
  base::Guarded<Unit> lock_;
};

// The commands: the caller check, then the blocking part; an exception out
// of it becomes the command's own message.
base::Result<std::optional<std::string>> auth_storage_get(const framework::Caller& caller, AuthStorage& state,
                                                          std::string_view key);
base::Status auth_storage_set(const framework::Caller& caller, AuthStorage& state, std::string_view key,
                              std::string_view value);
base::Status auth_storage_remove(const framework::Caller& caller, AuthStorage& state, std::string_view key);

}  // namespace auth_storage
