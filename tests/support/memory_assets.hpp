// An in-memory table of interface files for tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/asset_source.hpp"

namespace test_support {

class MemoryAssets : public framework::AssetSource {
 public:
  // std::less<> lets get() look up a string_view without building a std::string key.
  std::map<std::string, std::string, std::less<>> files;
  std::vector<framework::DigestSource> script_digests;

  std::optional<std::string> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    // Returns a copy of the stored contents.
    return it->second;
  }
  // Every key gets the same digests, whatever asset is asked for.
  std::vector<framework::DigestSource> digests_for(std::string_view) const override { return script_digests; }
};

}  // namespace test_support
