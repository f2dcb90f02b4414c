#include "mail/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/atomic_file.hpp"
#include "base/compact_json.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"

namespace mail {
namespace {

namespace fs = std::filesystem;

std::mutex fault_mutex;
RecordFault record_fault;

base::Status injected_fault(const fs::path& temporary) {
  std::lock_guard lock(fault_mutex);
  if (record_fault) return record_fault(temporary);
  return {};
}

}  // namespace

void set_record_fault_for_testing(RecordFault fault) {
  std::lock_guard lock(fault_mutex);
  record_fault = std::move(fault);
  base::set_replace_fault_for_testing(record_fault ? injected_fault : nullptr);
}

base::Result<std::optional<nlohmann::json>> read_json(const fs::path& path, bool sealed, const Protect& protect) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a record that is not there counts as none: treating an unreadable
    // send record as absent would send a release twice.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<nlohmann::json>{};
    return base::fail(std::string(storage_unavailable));
  }
  if (info.st_size > static_cast<off_t>(record_limit)) return base::fail(std::string(invalid_record));
  auto fd = base::UniqueFd::open(path, O_RDONLY);
  if (!fd) return base::fail(std::string(storage_unavailable));
  auto bytes = base::read_bounded(fd->get(), record_limit);
  if (!bytes) return base::fail(std::string(storage_unavailable));
  if (bytes->size() > record_limit) return base::fail(std::string(invalid_record));

  // Nesting is bounded before anything recurses on the record, and a NUL,
  // where the parser would stop early, is refused with it.
  auto parse = [](std::string_view text) {
    if (!base::json_depth_within(text, record_nesting_limit)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
  };
  nlohmann::json value;
  if (sealed) {
    auto opened = protect(base::byte_span(*bytes), false, record_key_name);
    if (!opened) return base::fail(std::move(opened.error()));
    value = parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  } else {
    value = parse(*bytes);
  }
  if (value.is_discarded()) return base::fail(std::string(record_unreadable));
  return std::optional<nlohmann::json>(std::move(value));
}

base::Status write_json(const fs::path& path, const nlohmann::json& value, bool sealed, const Protect& protect) {
  auto text = base::compact_json(value);
  if (!text || !base::json_depth_within(*text, record_nesting_limit)) return base::fail(std::string(record_not_saved));
  std::string bytes;
  if (sealed) {
    auto blob = protect(base::byte_span(*text), true, record_key_name);
    if (!blob) return base::fail(std::move(blob.error()));
    bytes.assign(blob->begin(), blob->end());
  } else {
    bytes = std::move(*text);
  }
  // A record the reader would refuse is not written: the earlier one stays usable.
  if (bytes.size() > record_limit) return base::fail(std::string(record_not_saved));

  if (!base::replace_file(path, bytes, {.mode = 0600, .exact_mode = true}))
    return base::fail(std::string(record_not_saved));
  return {};
}

}  // namespace mail
