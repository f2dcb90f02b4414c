/*
 * Tests script_digest, which turns script text into a policy hash source, and inline_scripts,
 * which pulls out the bodies of script elements that have no src attribute. Digests are checked
 * against fixed reference values, and extraction against a table of HTML snippets.
 */
#include "app/context/page_scripts.hpp"

#include <gtest/gtest.h>

namespace {

using app_context::inline_scripts;

TEST(ScriptDigest, IsAPolicyHashSourceOfTheExactBytes) {
  // Reference values: Base64 of SHA-256, as browsers compare them.
  EXPECT_EQ(app_context::script_digest("").text, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  auto digest = app_context::script_digest("alert('Hello, world.');");
  EXPECT_EQ(digest.text, "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  EXPECT_EQ(digest.text.size(), 53u);
  EXPECT_EQ(digest.kind, framework::DigestSource::Kind::script);
  // A trailing newline is part of the script and changes the digest.
  EXPECT_NE(app_context::script_digest("alert('Hello, world.');\n").text, digest.text);
}

TEST(InlineScripts, FindsTheTextOfEveryScriptWithoutSource) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // Tag names match without regard to case and only as whole words; a '>' inside a quoted
  // attribute does not end the tag; a bare src counts as src but data-src does not; comments are
  // skipped; an unclosed script runs to the end of the text.
  const Case cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script src=\"/assets/a.js\"></script>", {}},
      {"<script type='module' src='/a.js'></script>", {}},
      {"<script src></script>", {}},
      {"<script>alert(1)</script>", {"alert(1)"}},
      {"<SCRIPT type=\"module\">x()</SCRIPT >", {"x()"}},
      {"<script>\n  a();\n</script>", {"\n  a();\n"}},
      {"<script data-src=\"x.js\">y()</script>", {"y()"}},
      {"<script title=\"a>b\">z()</script>", {"z()"}},
      {"<script>a</scriptx>b</script>", {"a</scriptx>b"}},
      {"<scripts>not a script</scripts>", {}},
      {"<!-- <script>commented()</script> --><script>live()</script>", {"live()"}},
      {"<script>one()</script><p>between</p><script src=a.js></script><script>two()</script>",
       {"one()", "two()"}},
      {"<script></script>", {""}},
      {"<script>runs to the end", {"runs to the end"}},
      {"<script src=", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

}  // namespace
