// Clip-project shortcuts: a file "<name>-<first 8 of project>.brevclipwright"
// in the case's "Synced Videos" folder holding exactly the project text.
// Opening one from the desktop brings the user back to that project.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view invalid_project_identifier = "Invalid project identifier";
inline constexpr std::string_view open_case_first = "Open a case first";
inline constexpr std::string_view shortcut_ending = ".brevclipwright";

// The shortcut's name part: control characters (below U+0020, U+007F to
// U+009F), "/", ":" and "\" dropped, the first 48 characters kept, white
// space and then "." trimmed at both ends. May be empty.
std::string clean_shortcut_name(std::string_view name);

// case_clipwright_shortcut: `project` must be a UUID in any accepted form
// (tested before the token); it is stored as received and an existing
// shortcut of the same name is replaced in one rename.
base::Status case_clipwright_shortcut(const framework::Caller& caller, CaseState& state,
                                      const std::string& token, const std::string& project,
                                      const std::string& name);

}  // namespace cases
