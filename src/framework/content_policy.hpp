// The content security policy sent with each page of the interface origin:
// the configured policy with the page's script hash sources added to its
// script directive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.hpp"

namespace framework {

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy at ";" and whitespace; empty directives are dropped and a
// repeated directive keeps its first occurrence (as browsers enforce it).
std::vector<PolicyDirective> parse_policy(std::string_view policy);

// Directive name, a space and its sources; directives joined by "; ".
std::string policy_text(const std::vector<PolicyDirective>& directives);

// `policy` with every script digest appended to "script-src" in list order
// (style digests to "style-src"); a missing directive is added with the
// sources of "default-src", which it stood for, followed by the digests.
std::string policy_with_digests(std::string_view policy, const std::vector<DigestSource>& digests);

// `policy` with `sources` appended to `directive`, with the same rule for
// a missing directive.
std::string policy_with_sources(std::string_view policy, std::string_view directive,
                                const std::vector<std::string>& sources);

}  // namespace framework
