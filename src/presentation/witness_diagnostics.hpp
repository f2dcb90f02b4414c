// Link-capture diagnostics: the page records each step of a link capture as
// one line of a small rolling log (the last 100 lines), and may hand over
// the SVG text of a failed capture, kept as the one sample. Both files live
// in the application data folder and are replaced whole (a temporary
// renamed over the name), one call at a time; a link at either name is
// neither read nor written through. Nothing is written before the caller,
// the stage and the values have passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "framework/caller.hpp"

namespace witness_diagnostics {

inline constexpr std::string_view unavailable = "Unavailable";
inline constexpr std::string_view invalid = "Invalid diagnostic";

inline constexpr std::string_view log_name = "link-capture-diagnostic.jsonl";
inline constexpr std::string_view sample_name = "link-capture-failed.svg";
inline constexpr std::size_t max_values = 8;
inline constexpr std::size_t kept_lines = 99;  // plus the new one
inline constexpr std::size_t min_sample = 4;
inline constexpr std::size_t max_sample = 33'554'432;

// The log's next content: the last 99 lines of `old_log` (empty when it is
// not UTF-8; a CR before each LF dropped; blank lines kept) and `line`,
// each ended by a line feed.
std::string next_log(std::string_view old_log, std::string_view line);

// One compact line: {"stage":…,"time":…,"values":[…]}.
std::string log_line(std::string_view stage, std::uint64_t time_ms, const std::vector<std::uint64_t>& values);

// Milliseconds since the epoch; 0 before it.
std::uint64_t now_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `data_folder` is asked only once the checks have passed.
base::Status witness_diagnostic(const framework::Caller& caller, std::string_view stage,
                                const std::vector<std::uint64_t>& values, const std::optional<std::string>& sample,
                                const std::function<base::Result<std::filesystem::path>()>& data_folder);

}  // namespace witness_diagnostics
