// The application's presentation options: the bit set that says how the
// desktop's dock and menu bar behave while the program is in front. This
// desktop has no such options, so the word is only kept in memory: reads
// and writes work and nothing on screen changes.
#pragma once

#include <cstdint>

namespace platform {

std::uint64_t presentation_options();
void set_presentation_options(std::uint64_t options);

}  // namespace platform
