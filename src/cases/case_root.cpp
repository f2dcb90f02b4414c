/*
 * Looks up an open case by token under the open-cases lock and returns a duplicated folder
 * descriptor with the shared hold.
 */
#include "cases/case_root.hpp"

#include <fcntl.h>

namespace cases {

base::Result<CaseRoot> case_root(CaseState& state, const std::string& token, std::string_view closed) {
  auto open = state.open.lock();
  if (!open) return lock_failure(open.error());
  auto found = (*open)->find(token);
  if (found == (*open)->end()) return refuse(closed);
  // The duplicate stays open after the lock drops, even if the case's record goes away.
  int fd = ::fcntl(found->second.root_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::last_os_error());
  return CaseRoot{found->second.root, base::UniqueFd(fd), found->second.info.id, found->second.hold};
}

}  // namespace cases
