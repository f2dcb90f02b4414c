/*
 * Checks window labels and turns a window's configured URL into the URL it actually loads.
 */
#include "framework/config.hpp"

#include "base/ascii.hpp"

namespace framework {

bool valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!base::is_ascii_alnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

std::string window_page_url(std::string_view url) {
  // An absolute URL starts with a scheme: a letter, then letters, digits,
  // "+", "-" or ".", then ":".
  auto colon = url.find(':');
  // A colon at position 0, or a first character that is not a letter, means there is no scheme;
  // e.g. ":x" and "1a:b" are treated as relative.
  bool absolute = colon != std::string_view::npos && colon > 0 && base::is_ascii_alpha(url[0]);
  for (std::size_t i = 0; absolute && i < colon; ++i) {
    char c = url[i];
    if (!base::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') absolute = false;
  }
  if (absolute) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(interface_scheme) + "://localhost/" + std::string(url);
}

}  // namespace framework
