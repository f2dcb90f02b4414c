// Semantic versions (major.minor.patch, optional pre-release and build
// metadata), as the package information carries the program's version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace app_context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when absent
  std::string build;        // without the "+"; empty when absent

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Refuses leading zeros in numbers, empty or malformed identifiers, and
// numbers beyond 64 bits.
base::Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace app_context
