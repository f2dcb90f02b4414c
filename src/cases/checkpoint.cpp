/*
 * Reads and commits a case's checkpoint index, the JSON file at index_path. checked_index walks to
 * the file beneath the case folder, caps its size and requires version 1 and a records array.
 * commit_checkpoint checks the new index against the open case and the revision on disk, and
 * checks every record's file. It then keeps the old index in Sessions/.history and replaces the
 * index. case_index and case_commit are the guarded commands; case_commit runs the commit under
 * the case's commit lock and then copies the new revision into the open-case record.
 */
#include "cases/checkpoint.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json_strict.hpp"
#include "base/uuid.hpp"
#include "cases/case_path.hpp"
#include "cases/case_root.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

using nlohmann::json;

// A member of an object, or nothing (a missing key and a non-object alike).
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool is_version_one(const json& value) {
  const json* version = member(value, "version");
  return version && base::json_u64(*version) == 1u;
}

bool has_records_array(const json& value) {
  const json* records = member(value, "records");
  return records && records->is_array();
}

std::optional<std::uint64_t> u64_member(const json& value, const char* key) {
  const json* found = member(value, key);
  if (!found) return std::nullopt;
  return base::json_u64(*found);
}

const std::string* string_member(const json& value, const char* key) {
  const json* found = member(value, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  // Both upper- and lower-case hex digits pass. The cast stops a byte above 0x7F from reaching
  // isxdigit as a negative value.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool known_kind(const std::string& kind) {
  return kind == "buffer" || kind == "json" || kind == "blob" || kind == "file";
}

base::Status check_record(const json& record, std::set<std::string>& keys, int root_fd,
                          const std::filesystem::path& root) {
  const std::string* key = string_member(record, "key");
  if (!key) return refuse("Missing record key");
  const std::string* digest = string_member(record, "sha256");
  if (!digest) return refuse("Missing record hash");
  auto size = u64_member(record, "size");
  if (!size) return refuse("Missing record size");
  const std::string* kind = string_member(record, "kind");
  if (!kind) return refuse("Missing record kind");
  // The key is inserted before the other checks so that a repeat is caught. With two records keyed
  // "brevimark/a", the second insert returns false and that record is refused as invalid_record.
  bool fresh = keys.insert(*key).second;
  if (!key->starts_with("brevimark") || !fresh || !is_hex_digest(*digest) || *size > record_limit ||
      !known_kind(*kind))
    return refuse(invalid_record);
  const std::string* path = string_member(record, "path");
  if (!path) return refuse("Missing record path");
  // The record's path must resolve inside a case folder with no links on the way; create is false,
  // so nothing is made for a record.
  auto file = contained(root_fd, root, *path, false);
  if (!file) return base::fail(file.error());
  // The status from the walk is of the file itself: a link was refused
  // there, and a FIFO or device is never opened.
  if (!file->status || !S_ISREG(file->status->st_mode) ||
      static_cast<std::uint64_t>(file->status->st_size) != *size)
    return refuse(incomplete_checkpoint);
  return {};
}

}  // namespace

base::Result<std::optional<json>> checked_index(int root_fd, const std::filesystem::path& root) {
  auto place = contained(root_fd, root, index_path, false);
  if (!place) return base::fail(place.error());
  // A missing index is not an error: the case has no checkpoint yet, and this is answered as an
  // empty optional.
  if (!place->status) return std::optional<json>{};
  auto file = open_in(place->dir.get(), place->name, O_RDONLY);
  if (!file) return base::fail(file.error());
  if (!S_ISREG(file->status.st_mode)) return refuse(unrecognized_format);
  if (static_cast<std::uint64_t>(file->status.st_size) > index_limit)
    return refuse(stored_index_too_large);
  auto bytes = read_bounded(file->fd.get(), index_limit);
  if (!bytes) return base::fail(bytes.error());
  // The count read is checked again because the file can change after its status was taken.
  if (bytes->size() > index_limit) return refuse(stored_index_too_large);
  if (base::holds_nul(*bytes)) return refuse(index_damaged);
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return refuse(index_damaged);
  if (!is_version_one(value) || !has_records_array(value)) return refuse(unrecognized_format);
  return std::optional<json>(std::move(value));
}

base::Result<std::uint64_t> commit_checkpoint(const CaseRoot& open_case, const json& index,
                                              std::uint64_t expected) {
  // The revision written is expected + 1, so at the maximum the addition would wrap to 0; that
  // case is refused first.
  if (expected == std::numeric_limits<std::uint64_t>::max()) return refuse(revision_overflow);
  const std::string* case_id = string_member(index, "caseId");
  // The new index must carry the next revision. For expected 4 it needs "revision": 5, and 5 is
  // what a successful commit returns.
  if (!is_version_one(index) || !case_id || *case_id != open_case.id ||
      !has_records_array(index) || u64_member(index, "revision") != expected + 1)
    return refuse(invalid_checkpoint);

  auto current = checked_index(open_case.fd.get(), open_case.root);
  if (!current) return base::fail(current.error());
  // No index, or an index without a readable revision, counts as 0. So the first commit passes
  // expected 0 and writes revision 1.
  std::uint64_t on_disk = *current ? u64_member(**current, "revision").value_or(0) : 0;
  if (on_disk != expected) return refuse(changed_on_disk);

  // Indents by 2, and the replace handler turns invalid UTF-8 in strings into U+FFFD instead of
  // throwing.
  std::string bytes = index.dump(2, ' ', false, json::error_handler_t::replace);
  if (bytes.size() > index_limit) return refuse(new_index_too_large);

  const std::string* generation = string_member(index, "generation");
  if (!generation) return refuse(missing_generation);
  if (!base::parse_uuid(*generation)) return refuse(invalid_uuid_text);

  std::set<std::string> keys;
  // records is known to be an array from the check above. One bad record refuses the whole commit
  // before anything is written.
  for (const json& record : index["records"]) {
    if (auto checked = check_record(record, keys, open_case.fd.get(), open_case.root); !checked)
      return base::fail(checked.error());
  }

  const base::ReplaceOptions options{.mode = 0666};
  // The index being replaced is saved first, in compact form. Replacing revision 4 writes
  // Sessions/.history/workspace-4.json, creating missing folders on the way and replacing any file
  // of that name.
  if (*current) {
    auto history = contained(open_case.fd.get(), open_case.root,
                             "Sessions/.history/workspace-" + std::to_string(expected) + ".json",
                             true);
    if (!history) return base::fail(history.error());
    auto written = base::replace_file_at(history->dir.get(), history->name,
                                         (*current)->dump(-1, ' ', false, json::error_handler_t::replace),
                                         options);
    if (!written) return base::fail(written.error());
  }

  auto target = contained(open_case.fd.get(), open_case.root, index_path, false);
  if (!target) return base::fail(target.error());
  // The walk to the index creates no folders, so a missing folder fails with the ENOENT text
  // instead of writing.
  if (!target->folder_exists()) return base::fail(base::os_error_text(ENOENT));
  auto written = base::replace_file_at(target->dir.get(), target->name, bytes, options);
  if (!written) return base::fail(written.error());
  return expected + 1;
}

base::Result<json> case_index(const framework::Caller& caller, CaseState& state,
                              const std::string& token) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // A commit replaces the index in one rename: no lock is needed to read it.
  auto root = case_root(state, token, case_closed);
  if (!root) return base::fail(root.error());
  auto index = checked_index(root->fd.get(), root->root);
  if (!index) return base::fail(index.error());
  // A case with no index answers JSON null.
  return index->value_or(json(nullptr));
}

base::Result<std::uint64_t> case_commit(const framework::Caller& caller, CaseState& state,
                                        const std::string& token, const json& index,
                                        std::uint64_t expected) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  auto root = case_root(state, token, case_closed);
  if (!root) return base::fail(root.error());
  // The check of the revision on disk and the write it allows run under the
  // case's own commit lock, which no command of the UI thread takes.
  auto serial = root->hold->commits.lock();
  if (!serial) return lock_failure(serial.error());
  auto revision = commit_checkpoint(*root, index, expected);
  // A failed commit returns before touching the open-case record, so the revision kept there does
  // not move.
  if (!revision) return revision;
  // Published: the opening's revision follows at once, still in turn with
  // the case's other commits. A case closed meanwhile has no record left.
  if (auto open = state.open.lock()) {
    auto found = (*open)->find(token);
    // Comparing holds updates only the record of the opening this commit ran against; any other
    // record under the token is left alone.
    if (found != (*open)->end() && found->second.hold == root->hold) found->second.info.revision = *revision;
  }
  return revision;
}

}  // namespace cases
