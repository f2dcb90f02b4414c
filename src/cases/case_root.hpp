// A hold on an open case's folder that outlives the open-cases lock: the
// lock is taken only to find the case and duplicate its folder descriptor,
// so slow file work never blocks the other case commands. Paths walked
// from `fd` stay inside the case folder whatever happens to its path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "cases/case_state.hpp"

namespace cases {

struct CaseRoot {
  std::filesystem::path root;       // canonical case folder
  base::UniqueFd fd;                // a duplicate of the case's folder descriptor
  std::string id;                   // the case's id, from its manifest
  std::shared_ptr<CaseHold> hold;   // keeps the case locked while this lives
};

// The case open under `token`, or `closed` when there is none, or the
// poisoned-lock sentence.
base::Result<CaseRoot> case_root(CaseState& state, const std::string& token, std::string_view closed);

}  // namespace cases
