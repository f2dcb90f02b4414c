// Where the interface origin's files come from: a read-only table of the
// embedded interface, looked up by exact key ("/index.html").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct DigestSource {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string text;  // a policy hash source: 'sha256-<base64>'
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file's bytes, or nothing when the key is not in the table.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // The hash sources to add to the page's script policy when serving `key`.
  virtual std::vector<DigestSource> digests_for(std::string_view key) const = 0;
};

}  // namespace framework
