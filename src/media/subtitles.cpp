#include "media/subtitles.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

namespace clipwright {
namespace {

std::uint64_t milliseconds(double seconds) {
  double product = seconds * 1000.0;
  if (!std::isfinite(product) || product < 0) return 0;
  double rounded = std::round(product);  // halves away from zero
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// Stands in for a caption with no text: ffmpeg drops a block without text,
// and a blank text line ends the block for other players, so neither would
// keep the cue.
constexpr std::string_view no_text = "\xC2\xA0";  // a non-breaking space

bool blank(std::string_view line) { return line.find_first_not_of(" \t\v\f") == std::string_view::npos; }

// Without carriage returns and angle brackets, and without blank lines: for
// players other than ffmpeg an empty line ends the block, so runs of line
// feeds collapse and the text's edges are trimmed.
std::string clean(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '<' && c != '>') kept.push_back(c);
  std::string out;
  out.reserve(kept.size());
  std::string_view rest = kept;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (blank(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (out.empty()) out = no_text;
  return out;
}

}  // namespace

std::string srt_time(double seconds) {
  std::uint64_t ms = milliseconds(seconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu,%03llu",
                static_cast<unsigned long long>(ms / 3'600'000), static_cast<unsigned long long>(ms / 60'000 % 60),
                static_cast<unsigned long long>(ms / 1'000 % 60), static_cast<unsigned long long>(ms % 1'000));
  return buffer;
}

std::string srt(std::span<const Cue> cues) {
  std::string out;
  std::size_t number = 0;
  for (const auto& cue : cues) {
    out += std::to_string(++number);
    out += '\n';
    out += srt_time(cue.start);
    out += " --> ";
    out += srt_time(cue.end);
    out += '\n';
    out += clean(cue.text);
    out += "\n\n";
  }
  return out;
}

}  // namespace clipwright
