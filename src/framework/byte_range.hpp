// HTTP byte ranges for the asset scheme (one range per request, as media
// players ask for them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace framework {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct WholeFile {};         // no Range header, or one we do not honour
struct Unsatisfiable {};     // answer 416 with "bytes */size"

using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// Reads a Range header against a file of `size` bytes: "bytes=a-b",
// "bytes=a-" and "bytes=-n" (the last n bytes). A header in another unit,
// malformed, or with several ranges is ignored (the whole file is sent).
// A range that starts at or past the end is unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

// The same for a request that may carry an If-Range: a Range under it is
// honoured only when its validator matches the file's, and no validator
// (ETag, Last-Modified) is sent, so none matches: the whole file is sent.
RangeAnswer parse_range(std::optional<std::string_view> header, std::optional<std::string_view> if_range,
                        std::uint64_t size);

// "bytes a-b/size".
std::string content_range(const ByteRange& range, std::uint64_t size);

}  // namespace framework
