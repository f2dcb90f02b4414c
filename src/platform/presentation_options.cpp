/*
 * Keeps the presentation option bits in one atomic word, so any thread may read or set them.
 */
#include "platform/presentation_options.hpp"

#include <atomic>

namespace platform {
namespace {
std::atomic<std::uint64_t> options{0};
}

std::uint64_t presentation_options() { return options.load(); }
void set_presentation_options(std::uint64_t value) { options.store(value); }

}  // namespace platform
