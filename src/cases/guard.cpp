/*
 * Admits only a caller from the "main" window whose non-empty URL app_origin trusts.
 */
#include "cases/guard.hpp"

#include "framework/app_origin.hpp"

namespace cases {

base::Status guard(const framework::Caller& caller) {
  if (caller.window != "main" || caller.url.empty() || !app_origin::trusted(caller.url))
    return base::fail(std::string(caller_refused));
  return {};
}

}  // namespace cases
