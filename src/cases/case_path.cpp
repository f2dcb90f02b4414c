/*
 * Turns a case-relative path text into a CasePath. components splits and screens the text, and
 * contained checks the first part against case_folders. It then lets base::walk_beneath open each
 * folder from root_fd, checking every name with name_ok and reporting a link as traverses_link.
 * open_folder gives the kind of descriptor such a walk starts from.
 */
#include "cases/case_path.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "base/walk.hpp"
#include "cases/errors.hpp"
#include "cases/names.hpp"

namespace cases {
namespace {

// Splits like a platform path: "/" separates, empty parts vanish, "." is
// dropped except as the very first component. Refuses a leading root, a
// leading ".", any "..", and fewer than two components.
std::optional<std::vector<std::string>> components(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  std::size_t at = 0;
  // The bound is <= so the part after the last slash is taken too: for "Reports/a.txt" the first
  // pass yields "Reports" and sets at to 8; the next finds no slash, yields "a.txt" and sets at to
  // 14, which ends the loop.
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      // first stays true until a part is kept, so "./Reports/x" is refused while "Reports/./x"
      // just drops the dot.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.emplace_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

}  // namespace

base::Result<CasePath> contained(int root_fd, const std::filesystem::path& root,
                                 std::string_view relative, bool create) {
  if (relative.find('\\') != std::string_view::npos) return refuse(invalid_case_path);
  auto parts = components(relative);
  if (!parts) return refuse(invalid_case_path);
  if (std::find(case_folders.begin(), case_folders.end(), parts->front()) == case_folders.end())
    return refuse(outside_case_folders);

  CasePath result;
  result.path = root;
  // The path is built from the screened parts, not the raw text, so doubled slashes and inner dots
  // are already gone from it.
  for (const auto& part : *parts) result.path /= part;
  base::WalkOptions walk;
  walk.create = create;
  walk.link_error = std::string(traverses_link);
  walk.check = [](const std::string& part) -> base::Status {
    if (!name_ok(part)) return refuse(invalid_filename);
    return {};
  };
  auto walked = base::walk_beneath(root_fd, *parts, walk);
  if (!walked) return base::fail(walked.error());
  result.dir = std::move(walked->dir);
  result.name = std::move(walked->name);
  result.status = walked->status;
  return result;
}

base::Result<base::UniqueFd> open_folder(const std::filesystem::path& folder) {
  return base::UniqueFd::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace cases
