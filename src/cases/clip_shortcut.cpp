/*
 * Writes a clip-project shortcut into the open case. case_clipwright_shortcut checks that the
 * project text parses as a UUID and finds the case by its token. It builds the file name from
 * clean_shortcut_name's result plus the first eight characters of the project text. It then
 * replaces the file under "Synced Videos" with that text. clean_shortcut_name works in UTF-32 so
 * that dropping and cutting count characters, not bytes.
 */
#include "cases/clip_shortcut.hpp"

#include "base/atomic_file.hpp"
#include "base/uuid.hpp"
#include "cases/case_path.hpp"
#include "cases/case_root.hpp"
#include "cases/names.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

constexpr std::size_t shortcut_name_limit = 48;
constexpr std::size_t project_prefix = 8;

// C0 controls, DEL and the C1 range go, as do "/", ":" and "\", so the name can neither reach
// another folder nor hold a separator.
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\';
}

template <class Predicate>
std::u32string trim(std::u32string text, Predicate trimmed) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && trimmed(text[begin])) ++begin;
  while (end > begin && trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string clean_shortcut_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : utf32(name))
    if (!dropped(c)) kept.push_back(c);
  // The cut to 48 comes before trimming. So 50 characters with three leading spaces keep 48, and
  // trimming then leaves 45.
  if (kept.size() > shortcut_name_limit) kept.resize(shortcut_name_limit);
  kept = trim(std::move(kept), white_space);
  // Dots are trimmed after white space, so " .a. " becomes ".a." and then "a". A dot left behind a
  // space, as in ". a", stays.
  kept = trim(std::move(kept), [](char32_t c) { return c == U'.'; });
  return utf8(kept);
}

base::Status case_clipwright_shortcut(const framework::Caller& caller, CaseState& state,
                                      const std::string& token, const std::string& project,
                                      const std::string& name) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (!base::parse_uuid(project)) return refuse(invalid_project_identifier);

  // The write runs without the open-cases lock, which the UI thread's
  // commands wait on; the hold keeps the case locked to this process until
  // the shortcut is on disk, even if the case is closed meanwhile.
  auto open_case = case_root(state, token, open_case_first);
  if (!open_case) return base::fail(open_case.error());

  std::string file_name =
      clean_shortcut_name(name) + "-" + project.substr(0, project_prefix) + std::string(shortcut_ending);
  auto target = contained(open_case->fd.get(), open_case->root, "Synced Videos/" + file_name, true);
  if (!target) return base::fail(target.error());
  return base::replace_file_at(target->dir.get(), target->name, project, {.mode = 0666});
}

}  // namespace cases
