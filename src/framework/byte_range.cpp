/*
 * Reads an HTTP Range header against a file size and gives one of three answers: the whole file,
 * one inclusive byte range, or unsatisfiable. Only a single "bytes=" range is honoured. Several
 * ranges, another unit or malformed text all fall back to the whole file rather than an error, and
 * any If-Range header does too. content_range formats the chosen range for the response.
 */
#include "framework/byte_range.hpp"

#include <charconv>

namespace framework {
namespace {

// Strips only spaces and tabs, from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Digits only, so signs and inner spaces are refused before from_chars. A value above the 64-bit
  // maximum fails there as out of range.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Setting bit 0x20 folds ASCII letter case; it is compared only against "bytes".
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

}  // namespace

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return WholeFile{};
  std::string_view text = trim(*header);
  auto equals = text.find('=');
  if (equals == std::string_view::npos || !ascii_iequals(trim(text.substr(0, equals)), "bytes"))
    return WholeFile{};
  std::string_view range_text = trim(text.substr(equals + 1));
  if (range_text.find(',') != std::string_view::npos) return WholeFile{};
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  std::string_view first_text = trim(range_text.substr(0, dash)), last_text = trim(range_text.substr(dash + 1));

  // With size 1000, "-200" gives 800-999 and "-5000" is clamped to 0-999. "-0", or any suffix on
  // an empty file, is unsatisfiable.
  if (first_text.empty()) {  // suffix: the last n bytes
    auto count = number(last_text);
    if (!count) return WholeFile{};
    if (*count == 0 || size == 0) return Unsatisfiable{};
    std::uint64_t n = *count > size ? size : *count;
    return ByteRange{size - n, size - 1};
  }
  auto first = number(first_text);
  if (!first) return WholeFile{};
  // The last byte defaults to the end of the file and is clamped to it. With size 1000, "500-" and
  // "500-2000" both give 500-999, while "600-500" gives the whole file.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = number(last_text);
    if (!given || *given < *first) return WholeFile{};
    if (*given < last) last = *given;
  }
  // A first byte at or past the end, such as "1000-" on size 1000 or any range on an empty file,
  // is unsatisfiable.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last};
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::optional<std::string_view> if_range,
                        std::uint64_t size) {
  // The validator is never compared: any If-Range header at all means the whole file.
  if (if_range) return WholeFile{};
  return parse_range(header, size);
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  // For {500, 999} and size 1000 this gives "bytes 500-999/1000".
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace framework
