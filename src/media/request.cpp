/*
 * Reads an export request from JSON and checks it against the limits the render relies on.
 * `decode_request` reads the request and its clips, cuts and cues through `fields`. `fields`
 * accepts each record either as an object with exactly its keys or as an array of exactly its
 * length, and reports the first mismatch in words. `validate` then checks the job id, the options,
 * names, timings, cue spans and overall sizes. `format_for` maps a recording's extension to the
 * encoder's input format name.
 */
#include "media/request.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

#include "base/uuid.hpp"

namespace clipwright {
namespace {

using nlohmann::json;

// Used in type errors: numbers and strings show their JSON text, while other values show only
// their type name.
std::string describe(const json& value) {
  if (value.is_number()) return "number `" + value.dump() + "`";
  if (value.is_string()) return "string " + value.dump();
  return value.type_name();
}

// One record's fields in declared order, read from an object with exactly
// those keys or from an array of exactly that length.
template <std::size_t N>
base::Result<std::array<const json*, N>> fields(const json& value, const std::array<const char*, N>& keys,
                                                std::string_view record) {
  std::array<const json*, N> out{};
  if (value.is_array()) {
    // Example: a Cut given as ["a.mp4", 1] fails with "invalid length 2, expected Cut as an array
    // of 3 elements".
    if (value.size() != N)
      return base::fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                        " as an array of " + std::to_string(N) + " elements");
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object())
    return base::fail("invalid type: " + describe(value) + ", expected " + std::string(record) +
                      " as an object or an array");
  // Unknown keys are refused before missing ones are looked for, so a misspelt key is reported as
  // unknown rather than as the field it lacks.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (auto name : keys) known = known || key == name;
    if (!known) {
      std::string expected;
      for (auto name : keys) expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
      return base::fail("unknown field `" + key + "` of " + std::string(record) + ", expected one of " + expected);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(keys[i]);
    if (found == value.end())
      return base::fail("missing field `" + std::string(keys[i]) + "` of " + std::string(record));
    out[i] = &*found;
  }
  return out;
}

base::Result<std::string> text(const json& value, const char* key) {
  if (value.is_string()) return value.get<std::string>();
  return base::fail("invalid type: " + describe(value) + " for `" + key + "`, expected a string");
}

base::Result<double> number(const json& value, const char* key) {
  // Any JSON number is accepted, so an integer 3 is read as 3.0.
  if (value.is_number()) return value.get<double>();
  return base::fail("invalid type: " + describe(value) + " for `" + key + "`, expected f64");
}

template <class T, class Read>
base::Result<std::vector<T>> list(const json& value, const char* key, Read read) {
  if (!value.is_array())
    return base::fail("invalid type: " + describe(value) + " for `" + key + "`, expected a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  // Stops at the first element that fails and returns that element's error unchanged.
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return base::fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

base::Result<Cut> read_cut(const json& value) {
  auto f = fields<3>(value, {"path", "start", "end"}, "Cut");
  if (!f) return base::fail(f.error());
  Cut cut;
  auto path = text(*(*f)[0], "path");
  if (!path) return base::fail(path.error());
  auto start = number(*(*f)[1], "start");
  if (!start) return base::fail(start.error());
  auto end = number(*(*f)[2], "end");
  if (!end) return base::fail(end.error());
  return Cut{std::move(*path), *start, *end};
}

base::Result<Cue> read_cue(const json& value) {
  auto f = fields<3>(value, {"start", "end", "text"}, "Cue");
  if (!f) return base::fail(f.error());
  auto start = number(*(*f)[0], "start");
  if (!start) return base::fail(start.error());
  auto end = number(*(*f)[1], "end");
  if (!end) return base::fail(end.error());
  auto words = text(*(*f)[2], "text");
  if (!words) return base::fail(words.error());
  return Cue{*start, *end, std::move(*words)};
}

base::Result<Clip> read_clip(const json& value) {
  auto f = fields<3>(value, {"name", "segments", "cues"}, "Clip");
  if (!f) return base::fail(f.error());
  auto name = text(*(*f)[0], "name");
  if (!name) return base::fail(name.error());
  auto segments = list<Cut>(*(*f)[1], "segments", read_cut);
  if (!segments) return base::fail(segments.error());
  auto cues = list<Cue>(*(*f)[2], "cues", read_cue);
  if (!cues) return base::fail(cues.error());
  return Clip{std::move(*name), std::move(*segments), std::move(*cues)};
}

bool name_ok(std::string_view name) {
  // 1 to 80 ASCII letters, digits, dots, underscores or hyphens, not starting with a dot; the name
  // becomes a file name in the export folder.
  if (name.empty() || name.size() > 80 || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Both times must be finite, with 0 ≤ start < end and end at most 604,800 s; NaN fails every
// comparison.
bool cut_times_ok(const Cut& cut) {
  return std::isfinite(cut.start) && cut.start >= 0 && std::isfinite(cut.end) && cut.start < cut.end &&
         cut.end <= 604'800;
}

// A cue may end up to 0.01 s after the clip's summed cut length, and its text may be at most
// 20,000 bytes.
bool cue_ok(const Cue& cue, double clip_duration) {
  return std::isfinite(cue.start) && cue.start >= 0 && std::isfinite(cue.end) && cue.start < cue.end &&
         cue.end <= clip_duration + 0.01 && cue.text.size() <= 20'000;
}

}  // namespace

base::Result<Request> decode_request(const json& value) {
  auto f = fields<5>(value, {"job", "token", "grouping", "captions", "clips"}, "Request");
  if (!f) return base::fail(f.error());
  Request request;
  // The four text fields are read in order through parallel name and target arrays; the first
  // wrong type ends the read.
  const char* names[] = {"job", "token", "grouping", "captions"};
  std::string* targets[] = {&request.job, &request.token, &request.grouping, &request.captions};
  for (int i = 0; i < 4; ++i) {
    auto field = text(*(*f)[i], names[i]);
    if (!field) return base::fail(field.error());
    *targets[i] = std::move(*field);
  }
  auto clips = list<Clip>(*(*f)[4], "clips", read_clip);
  if (!clips) return base::fail(clips.error());
  request.clips = std::move(*clips);
  return request;
}

base::Result<std::string> format_for(std::string_view path) {
  // The extension of the last component (trailing separators ignored); a
  // name that only starts with a dot has none.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Example: "/Videos/Take.MP4" gives the name "Take.MP4" and the extension "mp4", hence "mov";
  // "take." has an empty extension and is refused below.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return base::fail(std::string(unsupported_recording));
  // Compared in ASCII lower case, so upper-case extensions match.
  std::string extension = ascii_lower(name.substr(dot + 1));
  if (extension == "mp4" || extension == "m4v" || extension == "mov") return std::string("mov");
  if (extension == "mkv" || extension == "webm") return std::string("matroska");
  if (extension == "wmv") return std::string("asf");
  if (extension == "avi") return std::string("avi");
  if (extension == "mpg" || extension == "mpeg") return std::string("mpeg");
  if (extension == "mts" || extension == "m2ts") return std::string("mpegts");
  return base::fail(std::string(unsupported_recording));
}

base::Status validate(const Request& request) {
  // The job id must parse as a UUID; it becomes part of the export folder's name.
  if (!base::parse_uuid(request.job)) return base::fail(std::string(invalid_job));
  bool options_ok = (request.grouping == "separate" || request.grouping == "continuous") &&
                    (request.captions == "selectable" || request.captions == "burned" ||
                     request.captions == "none") &&
                    !request.clips.empty() && request.clips.size() <= 10'000;
  if (!options_ok) return base::fail(std::string(invalid_options));

  std::unordered_set<std::string> names;
  std::size_t cuts = 0;
  std::size_t caption_bytes = 0;
  double job_duration = 0;
  for (const auto& clip : request.clips) {
    // Names are compared in ASCII lower case, so "Take" and "take" are refused as duplicates.
    if (!name_ok(clip.name) || !names.insert(ascii_lower(clip.name)).second)
      return base::fail(std::string(invalid_name));
    // A clip without cuts is refused with the name message as well.
    if (clip.segments.empty()) return base::fail(std::string(invalid_name));
    double clip_duration = 0;
    for (const auto& cut : clip.segments) {
      if (auto format = format_for(cut.path); !format) return base::fail(format.error());
      // The format check comes first, so an unsupported extension is reported before a bad timing.
      if (cut.path.size() >= 32'768 || !cut_times_ok(cut)) return base::fail(std::string(invalid_timing));
      ++cuts;
      clip_duration += cut.end - cut.start;
    }
    if (clip.cues.size() > 100'000) return base::fail(std::string(too_many_cues));
    for (const auto& cue : clip.cues) {
      // Each cue is measured against its own clip's length, summed from that clip's cuts.
      if (!cue_ok(cue, clip_duration)) return base::fail(std::string(invalid_cue));
      caption_bytes += cue.text.size();
    }
    job_duration += clip_duration;
  }
  // Whole-job limits: at most 20,000 cuts, 86,400 s of cut time, and 33,554,432 (32 × 2^20)
  // caption bytes.
  if (cuts > 20'000 || job_duration > 86'400 || caption_bytes > 33'554'432)
    return base::fail(std::string(too_large));
  return {};
}

}  // namespace clipwright
