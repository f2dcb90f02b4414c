// The test that a page belongs to the program's own embedded interface.
#pragma once

#include <string_view>

#include "base/url.hpp"

namespace app_origin {

// Scheme, "://" and host of the interface origin.
inline constexpr std::string_view interface_origin = "brevimark://localhost";

// True only for the interface origin with no port, an empty user name and
// no password; path, query and fragment play no part. Never fails.
bool trusted(const base::Url& url);
// Parses first; text that is no URL is not trusted.
bool trusted(std::string_view url_text);

}  // namespace app_origin
