// The page server of the interface origin: which table key answers a
// request path, and what is sent with it. No GUI here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.hpp"

namespace framework {

// The table keys to try, in order, for a request path (query and fragment
// already removed or still attached: both are ignored). One trailing "/"
// is dropped and percent-escapes are decoded (invalid UTF-8 becomes
// U+FFFD). "" and "/" try "/index.html" first.
std::vector<std::string> page_candidates(std::string_view request_path);

struct ServedPage {
  std::string key;                      // the table key that answered
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> policy;    // Content-Security-Policy for pages
};

// Serves `request_path` from `assets`: the first candidate the table holds.
// A ".html" answer carries `policy` extended by the key's digests when a
// policy is configured. Nothing when no candidate is in the table.
// `on_miss(candidate, next)` is told of each miss (for debug logging).
using MissLog = std::function<void(std::string_view missed, std::string_view next)>;
std::optional<ServedPage> serve_page(const AssetSource& assets, std::string_view request_path,
                                     const std::optional<std::string>& policy, const MissLog& on_miss = {});

}  // namespace framework
