// case_launch: which case the page should show at start or after a
// forwarded request. The first queued request wins; else a case already
// open; else the process's "--case" and "--clipwright" arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "cases/launch_request.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view missing_case_path = "Missing case path";
inline constexpr std::string_view invalid_clipwright_project = "Invalid Clipwright project";

// The process's arguments, the program's own path first.
using ArgumentSource = std::function<base::Result<std::vector<std::string>>()>;

// Answers {"info": CaseInfo, "project": text or null} for a queued request
// with a case path or for the arguments, {"info": CaseInfo} alone for a case
// already open (with several open, the one with the smallest token), or
// null. A request without a case path is dropped; one whose open fails is
// gone all the same. The project argument is checked before anything is
// opened. No lock is held while a case opens.
base::Result<nlohmann::ordered_json> case_launch(const framework::Caller& caller,
                                                 InstanceState& instance, CaseState& state,
                                                 const ArgumentSource& arguments);
// The same with this process's arguments.
base::Result<nlohmann::ordered_json> case_launch(const framework::Caller& caller,
                                                 InstanceState& instance, CaseState& state);

}  // namespace cases
