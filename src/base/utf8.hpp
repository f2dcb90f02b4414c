// Text that must be UTF-8 (JSON, display names) from bytes that may not be.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Keeps well-formed UTF-8 and replaces each ill-formed sequence (overlong
// forms, surrogates, code points past U+10FFFF, cut-off sequences) with
// U+FFFD, one per maximal invalid part, as browsers decode.
std::string lossy_utf8(std::string_view bytes);

}  // namespace base
