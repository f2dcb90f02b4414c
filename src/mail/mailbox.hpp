// The mailbox check of a send: two addresses name one mailbox when their
// Unicode lower-case mappings are equal. The mapping is the full default
// one (İ becomes i and a combining dot above, a capital sigma that ends a
// word ς), the same in every locale: a Turkish one would make I a dotless
// ı. It covers the whole text; an address with a NUL in it, or one that is
// not UTF-8, names no mailbox.
#pragma once

#include <string_view>

namespace mail {

// True when both are addresses and their lower-case mappings are equal.
bool same_mailbox(std::string_view a, std::string_view b);

}  // namespace mail
