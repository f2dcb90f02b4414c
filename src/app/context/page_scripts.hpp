// The script digests a page's policy admits: one policy hash source per
// script, computed from the bytes as they are served. Shared by the bundle
// packer (at build time) and the program, so both agree on the rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.hpp"

namespace app_context {

// "'sha256-" + Base64 (padded) of SHA-256 of `bytes` + "'": 53 characters.
framework::DigestSource script_digest(std::string_view bytes);

// The text of every inline script element of an HTML page (a <script> start
// tag without a "src" attribute), exactly as it stands between the tags, in
// document order. Comments are skipped; an unterminated script runs to the
// end of the page. A scan of the tag structure, not a full HTML parser: it
// is meant for the pages this program ships.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace app_context
