/*
 * Maps a file name to a media type by looking its lower-cased last extension up in a fixed table
 * with binary search; a name with no usable extension, or one the table lacks, gets
 * "application/octet-stream".
 */
#include "framework/mime.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/ascii.hpp"

namespace framework {
namespace {

// Keys must stay lower case and sorted, and the count in the type must match the entries: fewer
// entries would leave empty keys at the end, which the sorting check below rejects.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> table{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// Checked at compile time, so an entry added out of order fails the build instead of quietly
// breaking lookups.
static_assert(std::ranges::is_sorted(table, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  auto slash = path.find_last_of('/');
  // Only the part after the last "/" is searched, so a dot in a folder name such as "v1.2/readme"
  // gives no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // "notes." and "Makefile" end here; ".bashrc" goes on with extension "bashrc" and then misses
  // the table.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string extension = base::to_ascii_lower(name.substr(dot + 1));
  auto it = std::ranges::lower_bound(table, std::string_view(extension), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  // lower_bound yields the first key not below the extension, so equality must be confirmed: "jp"
  // lands on "jpeg" and is turned away.
  if (it == table.end() || it->first != extension) return "application/octet-stream";
  return it->second;
}

}  // namespace framework
