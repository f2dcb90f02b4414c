/*
 * Parses a semantic version by peeling off build metadata at the first '+', then the pre-release
 * at the first '-' of what remains. It then splits the core at its first two dots into three
 * strict decimal numbers.
 */
#include "app/context/semantic_version.hpp"

#include <charconv>

#include "base/ascii.hpp"

namespace app_context {
namespace {

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!base::is_ascii_digit(c)) return false;
  return !text.empty();
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Only "0" itself may start with a zero, so "01" fails here. A number past 64 bits passes this
  // check but is refused by from_chars as out of range.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; pre-release
// numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    // With npos as the count, substr takes the rest of the text, so the last identifier needs no
    // special case. An empty part catches leading, trailing and doubled dots.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!base::is_ascii_alnum(c) && c != '-') return false;
    // Build metadata passes false, so "001" is a valid build identifier but not a valid
    // pre-release one.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

base::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto invalid = [&] { return base::fail("invalid version \"" + std::string(text) + "\""); };
  SemanticVersion version;
  std::string_view core = text;
  // The build is cut first, so a '-' inside it never reaches the pre-release split. For example,
  // "1.2.3-rc.1+b-5" gives build "b-5", pre-release "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid();
    core = core.substr(0, plus);
  }
  if (auto minus = core.find('-'); minus != std::string_view::npos) {
    version.pre_release = std::string(core.substr(minus + 1));
    if (!valid_identifiers(version.pre_release, true)) return invalid();
    core = core.substr(0, minus);
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return invalid();
  if (!parse_number(core.substr(0, first), version.major) ||
      !parse_number(core.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(core.substr(second + 1), version.patch))
    return invalid();
  return version;
}

}  // namespace app_context
