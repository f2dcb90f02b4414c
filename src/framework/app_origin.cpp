#include "framework/app_origin.hpp"

namespace app_origin {

bool trusted(const base::Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (origin != interface_origin) return false;
  return !url.port && url.username.empty() && url.password.empty();
}

bool trusted(std::string_view url_text) {
  auto url = base::parse_url(url_text);
  return url && trusted(*url);
}

}  // namespace app_origin
