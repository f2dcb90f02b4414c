// The case descriptor exchanged with the page and stored in a case's
// manifest and in the recent cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace cases {

struct CaseInfo {
  std::string id;     // the case's UUID as written in the manifest
  std::string name;   // the case name as written in the manifest
  std::string path;   // display path of the case folder; empty on disk
  std::string token;  // key of this opening; empty on disk
  std::uint64_t revision = 0;  // case index revision, 0 without an index

  bool operator==(const CaseInfo&) const = default;
};

// A picked parent folder: its display path and the token that names it.
struct ParentFolder {
  std::string path;
  std::string token;
};

// Keys in the order id, name, path, token, revision (and path, token).
void to_json(nlohmann::ordered_json& out, const CaseInfo& info);
void to_json(nlohmann::ordered_json& out, const ParentFolder& parent);

// An optional answer: the value, or JSON null.
template <class T>
nlohmann::ordered_json to_json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Reads one descriptor: `id`, `name` and `path` are required strings; a
// missing `token` is "" and a missing `revision` 0; other keys are ignored.
base::Result<CaseInfo> case_info_from_json(const nlohmann::ordered_json& value);

// Parses text holding one descriptor, or an array of them. Refuses syntax
// errors, duplicate keys and anything but whitespace after the value.
base::Result<CaseInfo> parse_case_info(std::string_view text);
base::Result<std::vector<CaseInfo>> parse_case_list(std::string_view text);

// Pretty-printed with two-space indentation, no trailing newline.
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace cases
