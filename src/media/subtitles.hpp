// Captions as SubRip text: numbered blocks in list order, times as
// HH:MM:SS,mmm (hours never wrap), each block followed by an empty line,
// lines ending in a single line feed. Texts lose carriage returns, angle
// brackets and blank lines (runs of line feeds collapse, the edges are
// trimmed), so a caption never ends its block early; a caption left with no
// text is a single non-breaking space, so every cue keeps its block.
#pragma once

#include <span>
#include <string>

#include "media/request.hpp"

namespace clipwright {

// The complete file text; empty for no cues.
std::string srt(std::span<const Cue> cues);

// One time, rounded half away from zero to milliseconds.
std::string srt_time(double seconds);

}  // namespace clipwright
