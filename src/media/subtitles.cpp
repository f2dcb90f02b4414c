#include "media/subtitles.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace clipwright {
namespace {

std::uint64_t milliseconds(double seconds) {
  double product = seconds * 1000.0;
  if (!std::isfinite(product) || product < 0) return 0;
  double rounded = std::round(product);  // halves away from zero
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string clean(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '<' && c != '>') kept.push_back(c);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.push_back(kept[i]);
    if (kept[i] == '\n' && i + 1 < kept.size() && kept[i + 1] == '\n') ++i;  // one pass, no overlap
  }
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
