// The body of an export: every cut of every clip is re-encoded from its
// linked recording to one common form (1280×720, 30 fps, H.264, AAC 48 kHz
// stereo; silence for a recording without sound), the cuts of each output
// are joined without re-encoding, captions are burned in or added as a
// track with a ".srt" beside the video, and each result is copied into a
// new "Clipwright-export-<job>" folder in the folder the user picked, which
// is never reused. "Export-complete.txt" is written last. All work happens
// in the export's scratch folder, removed however the render ends; the
// recordings are only read.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/encoder_run.hpp"
#include "media/request.hpp"
#include "media/work_files.hpp"

namespace clipwright {

inline constexpr std::string_view encoder_missing = "The video encoder is missing. Repair this private build.";
inline constexpr std::string_view export_folder_prefix = "Clipwright-export-";
inline constexpr std::string_view completion_note_name = "Export-complete.txt";
inline constexpr std::string_view completion_note =
    "Clipwright video export completed. Original recordings were not modified.\r\n";
inline constexpr std::string_view continuous_name = "Designations-continuous";

// Where the export works and how its runs are watched (the shell hands in
// the encoder's installation check); tests give their own temporary parent
// and pacing.
struct RenderSetup {
  std::filesystem::path scratch_parent;  // empty: the system temporary folder
  Supervision supervision;
};

base::Result<std::vector<std::string>> render(const Request& request, const std::filesystem::path& folder,
                                              const std::filesystem::path& encoder, const CancelFlag& cancel,
                                              const Progress& progress, const std::string& job,
                                              const RenderSetup& setup);

// An owned argument list from fixed texts.
std::vector<std::string> args(std::initializer_list<std::string_view> texts);

// Seconds as decimal text with six digits after the point, the same in
// every locale.
std::string seconds_text(double seconds);

// The encoder's argument lists (after the leading ones).
std::vector<std::string> probe_arguments(const std::string& format, const std::string& path);
std::vector<std::string> cut_arguments(const Cut& cut, const std::string& format, bool has_audio,
                                       const std::string& output);
std::vector<std::string> join_arguments(std::size_t output, double total);
std::vector<std::string> burn_arguments(std::size_t output);
std::vector<std::string> selectable_arguments(std::size_t output);

}  // namespace clipwright
