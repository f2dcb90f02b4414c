/*
 * Stores named secrets for the page, one sealed file per key in the application data folder. Each
 * page command first passes guard, which checks the window, the page's origin and the key name. It
 * then runs an AuthStorage method inside settle, so that an exception becomes a fixed message.
 * AuthStorage serialises get, set and remove through lock_ and resolves the folder on every call.
 * It passes bytes to `protect` with true when writing and false when reading, together with the
 * file's name.
 */
#include "secure/auth_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "framework/app_origin.hpp"
#include "platform/app_paths.hpp"
#include "secure/macos_storage.hpp"

namespace auth_storage {
namespace {

namespace fs = std::filesystem;

// These keys are accepted exactly as written; any other key must be a flow key.
constexpr std::string_view fixed_names[] = {
    "brevimark-desktop-auth",
    "brevimark-desktop-auth-user",
    "brevimark-desktop-auth-code-verifier",
    "brevimark-desktop-auth-flows-code-verifier",
};
constexpr std::string_view flow_prefix = "brevimark-desktop-auth-flow-";
constexpr std::string_view flow_suffix = "-code-verifier";

bool flow_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// For example, key k is stored as "k.protected" in the data folder.
std::string file_name(std::string_view key) { return std::string(key) + ".protected"; }

bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

// A folder that cannot be resolved reports `unavailable` rather than a read failure.
base::Result<std::optional<std::string>> read_slot(const DataFolder& folder, const Protect& protect,
                                                   std::string_view key) {
  auto root = folder();
  if (!root) return base::fail(std::string(unavailable));
  return read_protected(*root / file_name(key), protect);
}

}  // namespace

bool valid_key(std::string_view key) {
  for (auto name : fixed_names)
    if (key == name) return true;
  if (!key.starts_with(flow_prefix) || !key.ends_with(flow_suffix)) return false;
  // The prefix ends with '-' and the suffix begins with one. A key where both share that single
  // '-' starts with the prefix and ends with the suffix, but it is one character too short, so it
  // is refused here before substr is given a length that would wrap.
  if (key.size() < flow_prefix.size() + flow_suffix.size()) return false;
  auto flow = key.substr(flow_prefix.size(), key.size() - flow_prefix.size() - flow_suffix.size());
  // For example, a flow part of 7 characters is refused; a part of 8 to 64 letters, digits, '-' or
  // '_' is accepted.
  if (flow.size() < 8 || flow.size() > 64) return false;
  for (char c : flow)
    if (!flow_character(c)) return false;
  return true;
}

base::Status guard(const framework::Caller& caller, std::string_view key) {
  auto refuse = [] { return base::fail(std::string(unavailable)); };
  if (caller.window != "main" || !app_origin::trusted(caller.url) || !valid_key(key)) return refuse();
  return {};
}

base::Result<std::optional<std::string>> read_protected(const fs::path& file, const Protect& protect) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // A missing file, or a missing folder on its path, reads as no value rather than as an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return base::fail(std::string(could_not_read));
  }
  // A file larger than max_file is refused before it is opened.
  if (info.st_size > static_cast<off_t>(max_file)) return base::fail(std::string(invalid));
  auto fd = base::UniqueFd::open(file, O_RDONLY);
  if (!fd) return base::fail(std::string(could_not_read));
  auto bytes = base::read_bounded(fd->get(), max_file);
  if (!bytes) return base::fail(std::string(could_not_read));
  // The file grew between the look and the read.
  if (bytes->size() > max_file) return base::fail(std::string(invalid));
  auto opened = protect(base::byte_span(*bytes), false, file.filename().string());
  if (!opened) return base::fail(std::move(opened.error()));
  std::string text(opened->begin(), opened->end());
  // The opened text must fit max_value and be valid UTF-8; set applies the same limit to the plain
  // value before sealing.
  if (text.size() > max_value || !valid_utf8(text)) return base::fail(std::string(invalid));
  return std::optional<std::string>(std::move(text));
}

base::Status write_protected(const fs::path& file, std::string_view value, const Protect& protect) {
  if (value.size() > max_value) return base::fail(std::string(too_large));
  auto sealed = protect(base::byte_span(value), true, file.filename().string());
  if (!sealed) return base::fail(std::move(sealed.error()));
  // Owner only: the blob is sealed, but nobody else has reason to read it.
  std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  // With exact_mode, the file gets exactly owner read and write, 0600.
  if (!base::replace_file(file, bytes, {.mode = 0600, .exact_mode = true}))
    return base::fail(std::string(could_not_protect));
  return {};
}

AuthStorage::AuthStorage() : AuthStorage(platform::app_data_dir, macos_storage::protect) {}

AuthStorage::AuthStorage(DataFolder folder, Protect protect)
    : folder_(std::move(folder)), protect_(std::move(protect)) {}

base::Result<std::optional<std::string>> AuthStorage::get(std::string_view key) {
  auto lock = lock_.lock();
  // When lock_.lock() yields nothing, the call fails as unavailable without touching the folder.
  if (!lock) return base::fail(std::string(unavailable));
  return read_slot(folder_, protect_, key);
}

base::Status AuthStorage::set(std::string_view key, std::string_view value) {
  auto lock = lock_.lock();
  if (!lock) return base::fail(std::string(unavailable));
  auto root = folder_();
  if (!root) return base::fail(std::string(unavailable));
  // The folder itself is the owner's only; its parents are ordinary folders.
  if (!base::make_folders(*root, 0700)) return base::fail(std::string(unavailable));
  return write_protected(*root / file_name(key), value, protect_);
}

base::Status AuthStorage::remove(std::string_view key) {
  auto lock = lock_.lock();
  if (!lock) return base::fail(std::string(unavailable));
  auto root = folder_();
  if (!root) return base::fail(std::string(unavailable));
  auto file = *root / file_name(key);
  // Removing an absent key succeeds, because ENOENT and ENOTDIR count as already gone.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return base::fail(std::string(could_not_remove));
  return {};
}

base::Result<std::optional<std::string>> AuthStorage::peek(std::string_view key) const {
  // Reads without taking lock_, so it does not wait for a call that holds it.
  return read_slot(folder_, protect_, key);
}

void AuthStorage::poison_for_testing() {
  auto lock = lock_.lock();
  // The guard is moved into a local that is destroyed while the thrown int unwinds, and the
  // exception is then swallowed.
  try {
    auto held = std::move(lock);
    throw 0;
  } catch (int) {
  }
}

namespace {

// The blocking part's outcome, or the command's own message when it ended
// without one.
template <class Work>
auto settle(std::string_view interrupted, Work&& work) -> decltype(work()) {
  // Any exception, of any type, becomes the command's interrupted message; a failure that is
  // returned normally passes through unchanged.
  try {
    return work();
  } catch (...) {
    return base::fail(std::string(interrupted));
  }
}

}  // namespace

base::Result<std::optional<std::string>> auth_storage_get(const framework::Caller& caller, AuthStorage& state,
                                                          std::string_view key) {
  // Refused calls fail with `unavailable` before the storage is touched.
  if (auto admitted = guard(caller, key); !admitted) return base::fail(admitted.error());
  return settle(get_interrupted, [&] { return state.get(key); });
}

base::Status auth_storage_set(const framework::Caller& caller, AuthStorage& state, std::string_view key,
                              std::string_view value) {
  if (auto admitted = guard(caller, key); !admitted) return admitted;
  return settle(set_interrupted, [&] { return state.set(key, value); });
}

base::Status auth_storage_remove(const framework::Caller& caller, AuthStorage& state, std::string_view key) {
  if (auto admitted = guard(caller, key); !admitted) return admitted;
  return settle(remove_interrupted, [&] { return state.remove(key); });
}

}  // namespace auth_storage
