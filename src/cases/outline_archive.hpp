// Archiving a removed outline: the file moves from "Outlines/" into the
// case's ".brevimark/Removed Outlines/" under a new UUID name, but only
// when its own content (`id` and `name`) shows it is the outline the page
// means and its file name is the one that outline is stored under.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"

namespace cases {

inline constexpr std::string_view invalid_outline_reference = "Invalid outline reference.";
inline constexpr std::string_view outline_ending = ".bmoutline.json";
inline constexpr std::string_view removed_outlines = ".brevimark/Removed Outlines/";

// The part of an outline's file name made from its title or identifier:
// control characters and \ / : * ? " < > | become "-", trailing dots and
// spaces go, the first 80 characters stay; "Untitled" when nothing is left.
std::string clean_outline_name(std::string_view text);

// case_archive_outline. Success also when nothing was moved: no such file,
// or a file that is not this outline. A source that is not a regular file
// (a folder, a FIFO) is refused as invalid_outline_reference without being
// opened for a wait. The file is read and parsed without the open-cases
// lock; the lock is taken again for the move.
base::Status case_archive_outline(const framework::Caller& caller, CaseState& state,
                                  const std::string& token, const std::string& filename,
                                  const std::string& outline_id);

}  // namespace cases
