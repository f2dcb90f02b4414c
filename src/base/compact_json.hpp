// Compact JSON text: the one form in which mail requests, records and
// fingerprints are written, so equal values always give equal bytes.
//   - no whitespace between tokens and none at the end;
//   - object members in ascending byte order of their keys;
//   - strings escape only '"', '\\' and the characters below U+0020 (\b \t
//     \n \f \r, else \u00xx in lower-case hex); "/" and non-ASCII stay as
//     UTF-8;
//   - integers that were read as integers in plain decimal; other numbers
//     in the shortest digits that read back to the same double, in decimal
//     while |x| >= 0.00001 and there are at most 16 digits before the point
//     ("100.0", "12.5", "0.00001"), else as "1e30", "1.5e-7".
// nlohmann's own dump() writes doubles differently, so it is not used.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

// Fails ("not expressible as JSON text") on a string that is not UTF-8 or a
// number that is not finite; the message names which.
Result<std::string> compact_json(const nlohmann::json& value);
Result<std::string> compact_json(const nlohmann::ordered_json& value);

// One double in the form above (finite values only).
std::string compact_number(double value);

}  // namespace base
