/*
 * Parses a content security policy into directives, adds sources to named directives and writes
 * the result back as text. parse_policy and policy_text are the two ends of each round trip.
 * append_source, shared by both policy_with_ functions, edits the parsed list in between. The
 * output is therefore normalised: directive names are lowercased, whitespace runs become single
 * spaces, and empty or repeated directives are gone.
 */
#include "framework/content_policy.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace framework {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Splits on five ASCII whitespace characters; leading, trailing or repeated spaces never produce
// empty words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> directives;
  while (!policy.empty()) {
    auto semicolon = policy.find(';');
    auto words = split_words(policy.substr(0, semicolon));
    // A trailing ";" leaves an empty remainder and ends the loop; e.g. "a b;;c" gives the pieces
    // "a b", "" (skipped) and "c".
    policy = semicolon == std::string_view::npos ? std::string_view{} : policy.substr(semicolon + 1);
    if (words.empty()) continue;
    // Only the name is lowercased; source words are kept exactly as written.
    PolicyDirective directive{base::to_ascii_lower(words.front()), {words.begin() + 1, words.end()}};
    // The comparison uses the lowercased name, so "Script-Src" after "script-src" is dropped.
    bool seen = std::ranges::any_of(directives, [&](const auto& d) { return d.name == directive.name; });
    if (!seen) directives.push_back(std::move(directive));
  }
  return directives;
}

std::string policy_text(const std::vector<PolicyDirective>& directives) {
  std::string text;
  for (const auto& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

namespace {

void append_source(std::vector<PolicyDirective>& directives, std::string_view name, const std::string& source) {
  // Exact name match; the names passed in here are lowercase, like the parsed names.
  auto it = std::ranges::find(directives, name, &PolicyDirective::name);
  if (it == directives.end()) {
    // Without its own directive the type falls back to default-src; keep
    // that meaning when the new sources give it one.
    auto fallback = std::ranges::find(directives, "default-src", &PolicyDirective::name);
    // e.g. "default-src 'self'" plus a script digest becomes "default-src 'self'; script-src
    // 'self' <digest>".
    directives.push_back(
        {std::string(name), fallback == directives.end() ? std::vector<std::string>{} : fallback->sources});
    it = directives.end() - 1;
  }
  it->sources.push_back(source);
}

}  // namespace

std::string policy_with_digests(std::string_view policy, const std::vector<DigestSource>& digests) {
  auto directives = parse_policy(policy);
  for (const auto& digest : digests)
    append_source(directives, digest.kind == DigestSource::Kind::script ? "script-src" : "style-src", digest.text);
  return policy_text(directives);
}

std::string policy_with_sources(std::string_view policy, std::string_view directive,
                                const std::vector<std::string>& sources) {
  auto directives = parse_policy(policy);
  for (const auto& source : sources) append_source(directives, directive, source);
  return policy_text(directives);
}

}  // namespace framework
