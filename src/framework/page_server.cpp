/*
 * Maps a request path to a short list of table keys and serves the first one the asset source
 * holds, adding a digest-extended Content-Security-Policy only to HTML answers.
 */
#include "framework/page_server.hpp"

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "framework/content_policy.hpp"
#include "framework/mime.hpp"

namespace framework {

std::vector<std::string> page_candidates(std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = base::lossy_utf8(base::percent_decode_lenient(path));
  std::string candidate = decoded.empty() ? "index.html" : decoded.starts_with('/') ? decoded.substr(1) : decoded;
  // "/docs/?x" gives "/docs", "/docs.html", "/docs/index.html", then "/index.html", so a path the
  // table lacks ends at the root page when the table has one.
  return {"/" + candidate, "/" + candidate + ".html", "/" + candidate + "/index.html", "/index.html"};
}

std::optional<ServedPage> serve_page(const AssetSource& assets, std::string_view request_path,
                                     const std::optional<std::string>& policy, const MissLog& on_miss) {
  auto candidates = page_candidates(request_path);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = assets.get(candidates[i]);
    if (!bytes) {
      // The last candidate has no successor, so its miss is not reported.
      if (on_miss && i + 1 < candidates.size()) on_miss(candidates[i], candidates[i + 1]);
      continue;
    }
    ServedPage page{candidates[i], std::move(*bytes), mime_type_for(candidates[i]), std::nullopt};
    if (policy && candidates[i].ends_with(".html"))
      page.policy = policy_with_digests(*policy, assets.digests_for(candidates[i]));
    return page;
  }
  return std::nullopt;
}

}  // namespace framework
