// Mail records: JSON files in an account folder, written as compact JSON
// text and replaced whole, mode 0600 (through base::replace_file: a flushed
// temporary beside the target renamed over it). Account records are sealed under
// one fixed key name; send records are plain. A record file over 262,144
// bytes, or nested deeper than 128 levels, is refused on reading, and so
// also on writing, so that no write can leave a record the next read
// refuses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/secret_bytes.hpp"

namespace mail {

inline constexpr std::size_t record_limit = 262144;
// The helper's replies have the same bound: a record keeps a part of one,
// at most one level down, so every record the host writes fits.
inline constexpr std::size_t record_nesting_limit = 128;
// The key name every sealed mail record shares.
inline constexpr std::string_view record_key_name = "brevimark-email-connections.protected";

inline constexpr std::string_view storage_unavailable = "Email storage unavailable";
inline constexpr std::string_view invalid_record = "Invalid email record";
inline constexpr std::string_view record_unreadable = "Email record could not be read";
inline constexpr std::string_view record_not_saved = "Email record could not be saved";

// Seals (true) or opens (false) bytes under a key name.
using Protect =
    std::function<base::Result<base::SecretBytes>(std::span<const unsigned char>, bool, std::string_view)>;

// Nothing only when there is no such file; any other failure is an error.
base::Result<std::optional<nlohmann::json>> read_json(const std::filesystem::path& path, bool sealed,
                                                      const Protect& protect);
base::Status write_json(const std::filesystem::path& path, const nlohmann::json& value, bool sealed,
                        const Protect& protect);

// Test seam: called after the temporary is written, before the rename; a
// message it returns fails the write there. It sits on base's replace seam,
// so while set it sees every file replaced whole, not only records.
using RecordFault = std::function<base::Status(const std::filesystem::path& temporary)>;
void set_record_fault_for_testing(RecordFault fault);

}  // namespace mail
