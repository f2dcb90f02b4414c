/*
 * Moves an outline file out of "Outlines/" into the removed-outlines folder under a new UUID name,
 * once its content matches the request. The file is found through contained on the case root, then
 * read and parsed without the open-cases lock. Its `id`, its `name` and the file name built from
 * them are compared with the request, and any mismatch ends the call as success without a move.
 * After that the open-cases lock is taken, the case is looked up again by token, source and
 * destination are resolved from that open case's root descriptor, and renameat moves the file.
 */
#include "cases/outline_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "cases/case_path.hpp"
#include "cases/case_root.hpp"
#include "cases/checkpoint.hpp"
#include "cases/names.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

constexpr std::size_t outline_name_limit = 80;

bool replaced(char32_t c) {
  // Only characters below U+0020 and U+007F count as control here; U+0080 to U+009F are kept.
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// The parsed outline at `relative`, nothing when there is none, or a
// refusal. Runs without any lock: the file may be large.
base::Result<std::optional<nlohmann::json>> read_outline(const CaseRoot& root,
                                                         const std::string& relative) {
  auto source = contained(root.fd.get(), root.root, relative, false);
  if (!source) return base::fail(source.error());
  // No status means there is no such file; the caller treats that as nothing to archive.
  if (!source->status) return std::optional<nlohmann::json>{};
  // The type is checked before opening, so a FIFO is refused without blocking in open.
  if (!S_ISREG(source->status->st_mode)) return refuse(invalid_outline_reference);
  auto file = open_in(source->dir.get(), source->name, O_RDONLY);
  if (!file) return base::fail(file.error());
  // It is checked again on the opened descriptor in case the entry changed between the status read
  // and the open.
  if (!S_ISREG(file->status.st_mode)) return refuse(invalid_outline_reference);
  auto bytes = read_bounded(file->fd.get(), std::numeric_limits<std::size_t>::max() - 1);
  if (!bytes) return base::fail(bytes.error());
  // Text holding a NUL byte is refused before the parse.
  if (base::holds_nul(*bytes)) return base::fail("invalid JSON");
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(*bytes));
  } catch (const nlohmann::json::exception& error) {
    return base::fail(error.what());
  }
}

const std::string* text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  // get_ptr avoids a copy; the pointer is valid only while the caller's parsed value lives.
  return found != value.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string clean_outline_name(std::string_view text) {
  std::u32string chars = utf32(text);
  for (char32_t& c : chars)
    if (replaced(c)) c = U'-';
  while (!chars.empty() && (chars.back() == U'.' || chars.back() == U' ')) chars.pop_back();
  if (chars.size() > outline_name_limit) chars.resize(outline_name_limit);
  // For example "..." trims to nothing and becomes "Untitled".
  return chars.empty() ? "Untitled" : utf8(chars);
}

base::Status case_archive_outline(const framework::Caller& caller, CaseState& state,
                                  const std::string& token, const std::string& filename,
                                  const std::string& outline_id) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto root = case_root(state, token, case_closed);
  if (!root) return base::fail(root.error());
  // The file name and id are checked before any file access.
  if (!name_ok(filename) || !filename.ends_with(outline_ending) || outline_id.empty())
    return refuse(invalid_outline_reference);

  std::string relative = "Outlines/" + filename;
  auto outline = read_outline(*root, relative);
  if (!outline) return base::fail(outline.error());
  if (!*outline) return {};
  const std::string* id_text = text_member(**outline, "id");
  if (!id_text || *id_text != outline_id) return {};
  const std::string* name = text_member(**outline, "name");
  if (!name) return {};
  // For example name "Q1: Plan" with id "abc" must be stored as "Q1- Plan-abc.bmoutline.json"; any
  // other name leaves the file where it is.
  if (filename != clean_outline_name(*name) + "-" + clean_outline_name(outline_id) +
                      std::string(outline_ending))
    return {};

  // The move itself happens only while the case is still open.
  auto open = state.open.lock();
  if (!open) return lock_failure(open.error());
  // The case may have closed while the file was read; that case is refused as case_closed.
  auto found = (*open)->find(token);
  if (found == (*open)->end()) return refuse(case_closed);
  const OpenCase& open_case = found->second;
  auto source = contained(open_case.root_fd.get(), open_case.root, relative, false);
  if (!source) return base::fail(source.error());
  auto destination = contained(open_case.root_fd.get(), open_case.root,
                               std::string(removed_outlines) + id() + std::string(outline_ending), true);
  if (!destination) return base::fail(destination.error());
  if (!source->folder_exists()) return base::fail(base::os_error_text(ENOENT));
  // The move uses the directory descriptors from contained rather than path text.
  if (::renameat(source->dir.get(), source->name.c_str(), destination->dir.get(),
                 destination->name.c_str()) != 0)
    return base::fail(base::last_os_error());
  return {};
}

}  // namespace cases
