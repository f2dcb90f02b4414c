/*
 * Raises the soft descriptor limit to the hard one, and skips the setting call when the two are
 * already equal.
 */
#include "platform/file_limit.hpp"

#include <sys/resource.h>

namespace platform {

base::Status raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::last_os_error());
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::last_os_error());
  return {};
}

}  // namespace platform
