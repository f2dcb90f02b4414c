/*
 * Computes script hash sources and finds inline scripts in HTML. script_digest turns the hex
 * SHA-256 text back into 32 raw bytes and Base64-encodes them. inline_scripts walks the page with
 * tag_at and read_start_tag to locate each script element, dropping those with a src attribute.
 */
#include "app/context/page_scripts.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"

namespace app_context {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 'a' + 10;  // sha256_hex writes lower case only
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A tag name ends at white space, "/" or ">" (or the end of the text).
bool tag_at(std::string_view text, std::size_t at, std::string_view opening) {
  // The match ignores ASCII case, so "<SCRIPT" counts, while "<scripts" fails the check on the
  // following character.
  if (!base::starts_with_ignoring_ascii_case(text.substr(at), opening)) return false;
  std::size_t after = at + opening.size();
  return after == text.size() || is_space(text[after]) || text[after] == '/' || text[after] == '>';
}

struct StartTag {
  std::size_t end = std::string_view::npos;  // just past ">"
  bool has_src = false;
};

// Reads the attributes of a start tag whose name ends at `at`.
StartTag read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag;
  std::size_t i = at;
  while (i < html.size()) {
    char c = html[i];
    // A ">" outside any quoted value ends the tag; one inside quotes is skipped along with the
    // value below.
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::string name;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
      name.push_back(base::ascii_lower(html[i++]));
    if (name.empty()) {  // a stray "=": not an attribute name
      ++i;
      continue;
    }
    // Attribute names are lower-cased first, so SRC or Src count too. A bare src without a value
    // also counts.
    if (name == "src") tag.has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        auto close = html.find(quote, i);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

}  // namespace

framework::DigestSource script_digest(std::string_view bytes) {
  std::string hex = base::sha256_hex(bytes);
  std::array<unsigned char, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  return {framework::DigestSource::Kind::script,
          "'sha256-" + base::base64_encode(raw.data(), raw.size()) + "'"};
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t open = html.find('<', i);
    if (open == std::string_view::npos) break;
    // A comment runs to the next "-->" or to the end of the page, so script tags written inside it
    // are not collected.
    if (html.substr(open).starts_with("<!--")) {
      std::size_t close = html.find("-->", open + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (!tag_at(html, open, "<script")) {
      i = open + 1;
      continue;
    }
    // Seven is the length of "<script", so attribute reading starts just after the tag name.
    StartTag tag = read_start_tag(html, open + 7);
    if (tag.end == std::string_view::npos) break;  // the page ends inside the tag
    // The element's text runs to the first "</script" that ends a tag name.
    std::size_t end = tag.end;
    while (end < html.size()) {
      end = html.find('<', end);
      if (end == std::string_view::npos) {
        end = html.size();
        break;
      }
      // end stops on the "<" of the closing tag, so the text taken excludes it; any "<" that does
      // not start "</script" is passed over.
      if (tag_at(html, end, "</script")) break;
      ++end;
    }
    if (!tag.has_src) scripts.emplace_back(html.substr(tag.end, end - tag.end));
    if (end >= html.size()) break;
    // Scanning resumes after the ">" of the closing tag; without one, the scan ends.
    std::size_t close = html.find('>', end);
    i = close == std::string_view::npos ? html.size() : close + 1;
  }
  return scripts;
}

}  // namespace app_context
