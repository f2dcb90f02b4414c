// Request headers as the channel hands them over: names lower-cased, one
// value per name (repeated headers joined with ", ").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

using Headers = std::map<std::string, std::string>;

// A header counts only if its value is visible ASCII (0x20-0x7E) and tabs.
// Names are matched without regard to ASCII case.
std::optional<std::string> header(const Headers& headers, std::string_view name);

// A byte offset: decimal digits, optionally after one "+", fitting 64 bits.
std::optional<std::uint64_t> parse_offset(std::string_view text);

}  // namespace framework
