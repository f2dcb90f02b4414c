// One supervised run of the encoder. Every video and audio pass of the
// export and the waveform goes through `run`: the installation's component
// check first, then the encoder started with a fixed leading argument list
// in the caller's work folder (standard input and output to the null
// device, standard error to "encoder.log" there), watched against the
// job's cancel flag and a time budget that grows with the media's length.
// Whatever ends the run, the process has been reaped before `run` returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "media/work_files.hpp"

namespace clipwright {

// The installation component the encoder belongs to.
inline constexpr std::string_view encoder_component = "media-tools";

inline constexpr std::string_view encoder_log = "encoder.log";
inline constexpr std::string_view encoder_could_not_start = "The video encoder could not start: ";
inline constexpr std::string_view encoder_unchecked =
    "The video encoder could not start: its installation check is missing.";
inline constexpr std::string_view encoder_over_budget =
    "Video export exceeded its processing limit. Try a smaller selection.";
inline constexpr std::string_view recording_failed = "The recording could not be exported: ";
inline constexpr std::size_t log_excerpt_chars = 1'800;

// How runs are watched. Tests shorten the poll and the budget.
struct Supervision {
  std::chrono::milliseconds poll{100};
  // None: budget_for(duration).
  std::optional<std::chrono::milliseconds> budget;
  // The installation's check of `encoder_component`, handed in by the shell
  // (release_integrity::verify_component); without one nothing starts.
  std::function<base::Status()> component_check;
};

// min(21,600, 30 × duration + 120) whole seconds; the cap when not a number.
std::chrono::seconds budget_for(double duration);

// The leading arguments every run starts with.
std::vector<std::string> leading_arguments();

base::Status run(const std::filesystem::path& encoder, const std::filesystem::path& work,
                 const std::vector<std::string>& args, const CancelFlag& cancel, double duration,
                 const Supervision& supervision);

// A lock's failure as this module's message: "poisoned lock: another task failed inside".
std::string err(base::LockError error);

// The first `limit` characters of UTF-8 text; empty when it is not UTF-8.
std::string utf8_prefix(std::string_view bytes, std::size_t limit);

}  // namespace clipwright
