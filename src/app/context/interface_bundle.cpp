/*
 * Holds the front-end files as borrowed Brotli streams sorted by key and serves them through the
 * framework's asset source interface. The constructor sorts and deduplicates the asset list once.
 * find binary-searches that list, get decompresses the found stream anew on each call, and
 * digests_for joins the global script digests with a page's own. embedded_interface_bundle fills a
 * bundle from the compiled-in table.
 */
#include "app/context/interface_bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "app/context/bundle_table.hpp"

namespace app_context {
namespace {

// Decodes exactly one complete stream; trailing bytes or a truncated stream
// count as corrupt.
std::optional<std::string> decompress(std::string_view stream) {
  // Null allocator arguments select the library's default allocation; the unique_ptr destroys the
  // decoder on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  for (;;) {
    std::size_t available_out = 0;
    // With zero available output and no output buffer, the decoder keeps everything it produces
    // internally; BrotliDecoderTakeOutput then hands it over in chunks until it reports size zero.
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    // Take what the decoder holds without copying through a fixed buffer.
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &size);
    while (size > 0) {
      out.append(reinterpret_cast<const char*>(chunk), size);
      chunk = BrotliDecoderTakeOutput(state.get(), &size);
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the stream, which is treated as corrupt.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The internal output has just been drained, so another pass lets the decoder go on.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

InterfaceBundle::InterfaceBundle(std::vector<Asset> assets, DigestList script_digests,
                                 std::map<std::string, DigestList, std::less<>> page_digests)
    : assets_(std::move(assets)),
      script_digests_(std::move(script_digests)),
      page_digests_(std::move(page_digests)) {
  // Stable sorting keeps equal keys in their given order, and unique keeps the first of each run,
  // so the first key given survives. find's binary search depends on this order.
  std::ranges::stable_sort(assets_, std::less<>{}, &Asset::key);
  auto repeated = std::ranges::unique(assets_, std::equal_to<>{}, &Asset::key);
  assets_.erase(repeated.begin(), repeated.end());
}

const InterfaceBundle::Asset* InterfaceBundle::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(assets_, key, std::less<>{},
                                     [](const Asset& asset) { return std::string_view(asset.key); });
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> InterfaceBundle::get(std::string_view key) const {
  const Asset* asset = find(key);
  if (!asset) return std::nullopt;
  return decompress(asset->compressed);
}

std::vector<framework::DigestSource> InterfaceBundle::digests_for(std::string_view key) const {
  // The shared digests are copied first so a page's digests follow them: two script digests and
  // one inline digest give three entries in that order.
  std::vector<framework::DigestSource> digests = script_digests_;
  if (auto page = page_digests_.find(key); page != page_digests_.end())
    digests.insert(digests.end(), page->second.begin(), page->second.end());
  return digests;
}

InterfaceBundle embedded_interface_bundle() {
  const bundle_table::Table& table = bundle_table::embedded;
  std::vector<InterfaceBundle::Asset> assets;
  assets.reserve(table.files.size());
  // The compressed views point into the static table, which meets Asset's lifetime rule.
  for (const auto& file : table.files) assets.push_back({std::string(file.key), file.compressed});

  auto to_list = [](std::span<const std::string_view> texts) {
    InterfaceBundle::DigestList list;
    for (auto text : texts) list.push_back({framework::DigestSource::Kind::script, std::string(text)});
    return list;
  };
  std::map<std::string, InterfaceBundle::DigestList, std::less<>> pages;
  for (const auto& page : table.pages) pages.emplace(std::string(page.key), to_list(page.inline_digests));
  return InterfaceBundle(std::move(assets), to_list(table.script_digests), std::move(pages));
}

}  // namespace app_context
