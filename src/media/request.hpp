// The export request the page sends: the recordings to cut from, the clips
// to build, their captions and how the results are grouped. Each record is
// read from JSON as an object with exactly its keys, or as an array of
// exactly its fields in order; the two forms may be mixed by level. Every
// request passes `validate` before any file is read or written; it looks at
// the text of the request alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace clipwright {

inline constexpr std::string_view invalid_job = "Invalid export job";
inline constexpr std::string_view invalid_options = "Invalid video export options.";
inline constexpr std::string_view invalid_name = "Invalid or duplicate designation filename.";
inline constexpr std::string_view unsupported_recording =
    "Video export supports linked MP4, MOV, WebM, WMV, AVI and MPEG recordings.";
inline constexpr std::string_view invalid_timing = "Invalid designation timing.";
inline constexpr std::string_view too_many_cues = "Too many subtitle lines.";
inline constexpr std::string_view invalid_cue = "Invalid subtitle timing or size.";
inline constexpr std::string_view too_large = "Export up to 24 hours and 20,000 cuts at a time.";

struct Cut {
  std::string path;
  double start = 0;
  double end = 0;
};

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
};

struct Clip {
  std::string name;
  std::vector<Cut> segments;
  std::vector<Cue> cues;
};

struct Request {
  std::string job;
  std::string token;
  std::string grouping;  // "separate" or "continuous"
  std::string captions;  // "selectable", "burned" or "none"
  std::vector<Clip> clips;
};

// Reads a request from either JSON form; the failure is the reader's
// description of the fault (for the framework's argument error).
base::Result<Request> decode_request(const nlohmann::json& value);

// The encoder's input format for a recording, from its extension alone
// (ASCII case ignored), or unsupported_recording.
base::Result<std::string> format_for(std::string_view path);

// The first failed check's message, in the fixed order; totals last.
base::Status validate(const Request& request);

}  // namespace clipwright
