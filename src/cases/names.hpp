// Names inside a case: the portable file-name rule (the Windows rule, so a
// case folder stays valid when it moves to such a file system), the text of
// a path as shown to the page, and new identifiers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cases {

// True for a name that is non-empty, at most 240 characters, not padded
// with white space, not ending in ".", free of \ / : * ? " < > | and of
// control characters (below U+0020, U+007F to U+009F), not "." or "..",
// and whose part before the first "." is no reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, in any ASCII case). Text that is not
// UTF-8 fails.
bool name_ok(std::string_view name);

// The number of characters (Unicode scalar values) of UTF-8 text, or
// nothing when the text is not UTF-8.
std::optional<std::size_t> char_count(std::string_view text);

// UTF-8 text of arbitrary bytes: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The characters of UTF-8 text, each invalid sequence as U+FFFD, and
// the UTF-8 text of characters.
std::u32string utf32(std::string_view text);
std::string utf8(std::u32string_view text);

// The Unicode White_Space property.
bool white_space(char32_t c);

// The path as shown to the page: its text, invalid UTF-8 replaced, without
// the Windows extended-length prefixes.
std::string display_path(const std::filesystem::path& path);

// A new version 4 UUID in lower-case hyphenated text.
std::string id();

}  // namespace cases
