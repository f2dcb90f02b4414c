// The embedded interface: every front-end file by exact key ("/index.html",
// "/assets/index-Dq3kW9xT.js"), each stored as one Brotli stream, with the
// script digests that the served page policy adds. Immutable once built and
// shared between threads without locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.hpp"

namespace app_context {

class InterfaceBundle final : public framework::AssetSource {
 public:
  struct Asset {
    std::string key;
    // Borrowed: the bytes must outlive the bundle. The compiled-in table is
    // in static storage, so the embedded bundle always satisfies this.
    std::string_view compressed;
  };
  using DigestList = std::vector<framework::DigestSource>;

  // Keys are sorted here; should a key repeat, the first one given wins.
  // `script_digests` is kept in the order given (the packer sorts it).
  InterfaceBundle(std::vector<Asset> assets, DigestList script_digests,
                  std::map<std::string, DigestList, std::less<>> page_digests);

  // The decompressed file in a new buffer; nothing for a key that is not in
  // the table (byte-exact, case-sensitive) or a stream that does not
  // decompress completely and cleanly.
  std::optional<std::string> get(std::string_view key) const override;

  // The script digests, then the page's inline-script digests when `key` is
  // a page; the script digests alone for any other key.
  std::vector<framework::DigestSource> digests_for(std::string_view key) const override;

  const std::vector<Asset>& assets() const { return assets_; }  // sorted by key
  const DigestList& script_digests() const { return script_digests_; }
  const std::map<std::string, DigestList, std::less<>>& page_digests() const { return page_digests_; }

 private:
  const Asset* find(std::string_view key) const;

  std::vector<Asset> assets_;
  DigestList script_digests_;
  std::map<std::string, DigestList, std::less<>> page_digests_;
};

// The interface compiled into this program from the front-end folder.
InterfaceBundle embedded_interface_bundle();

}  // namespace app_context
