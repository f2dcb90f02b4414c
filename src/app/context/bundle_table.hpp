// The compiled-in interface table, as the bundle packer writes it into the
// build folder from the front-end files. Read through InterfaceBundle; no
// other code should need this header.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace app_context::bundle_table {

struct File {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // one Brotli stream
};

struct Page {
  std::string_view key;
  std::span<const std::string_view> inline_digests;
};

struct Table {
  std::span<const File> files;                     // sorted by key, byte order
  std::span<const std::string_view> script_digests;  // sorted, byte order
  std::span<const Page> pages;                     // sorted by key
};

// Defined in the generated source; static storage for the whole run.
extern const Table embedded;

}  // namespace app_context::bundle_table
