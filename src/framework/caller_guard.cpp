/*
 * Passes only the window "main" with a non-empty page URL that app_origin::trusted accepts;
 * anything else gets caller_refused.
 */
#include "framework/caller_guard.hpp"

#include "framework/app_origin.hpp"

namespace framework {

base::Status guard(const Caller& caller) {
  if (caller.window != "main" || caller.url.empty() || !app_origin::trusted(caller.url))
    return base::fail(std::string(caller_refused));
  return {};
}

}  // namespace framework
