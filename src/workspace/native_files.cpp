/*
 * These are the helpers and command entry points for native files. Every command first passes
 * check_caller, then resolve_target maps the requested path to a granted, non-link target. A
 * snapshot is the SHA-256 hex of a regular file's bytes, or null when nothing is at the name. A
 * write takes a base64url header holding JSON {path, expected} plus a raw byte body, and passes
 * them to atomic_write, which compares the expected snapshot with the file before publishing.
 */
#include "workspace/native_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/digest.hpp"
#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "framework/app_origin.hpp"

namespace native_files {
namespace fs = std::filesystem;
namespace {

// This maps the URL-safe alphabet to 0 to 63. '+', '/' and the '=' padding give -1, so standard or
// padded base64 is refused.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The only member accepted is "hash", holding a string or null. An empty object gives no hash, the
// same as null, and any other key fails the whole snapshot.
std::optional<Snapshot> read_snapshot(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Snapshot snapshot;
  for (const auto& [key, member] : value.items()) {
    if (key != "hash") return std::nullopt;
    if (member.is_string()) snapshot.hash = member.get<std::string>();
    else if (!member.is_null()) return std::nullopt;
  }
  return snapshot;
}

// The real path of a folder, or the errno of the failure.
std::expected<fs::path, int> real_folder(const fs::path& folder) {
  // With a null buffer, realpath allocates its result with malloc, and the unique_ptr frees it.
  // errno is read straight after the failed call, before anything can change it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

}  // namespace

FileError error(std::string_view name, std::string_view message) { return FileError{name, std::string(message)}; }

nlohmann::ordered_json to_json(const FileError& error) {
  nlohmann::ordered_json out;
  out["name"] = std::string(error.name);
  out["message"] = error.message;
  return out;
}

nlohmann::ordered_json to_json(const Snapshot& snapshot) {
  nlohmann::ordered_json out;
  out["hash"] = snapshot.hash ? nlohmann::ordered_json(*snapshot.hash) : nlohmann::ordered_json(nullptr);
  return out;
}

FileError io_error(int error_number) {
  // Only missing and permission errors keep a distinct name; every other errno becomes a general
  // I/O failure.
  switch (error_number) {
    case ENOENT:
      return error(names::not_found, messages::gone);
    case EACCES:
    case EPERM:
      return error(names::not_allowed, messages::denied);
    default:
      return error(names::operation, messages::io_failed);
  }
}

Result<void> check_caller(const framework::Caller& caller) {
  // All three must hold: the window "main", a non-empty URL and a trusted origin.
  if (caller.window != "main" || caller.url.empty() || !app_origin::trusted(caller.url))
    return fail(names::not_allowed, messages::wrong_caller);
  return {};
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // A remainder of one character carries 6 bits, fewer than a byte, so such a length can never be
  // valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // Older bits shift out of the 32-bit word and are never read again, since held drops below 8
    // after each byte written.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // What is left over are the unused bits of the last character.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

Result<WriteOptions> parse_options(std::string_view header_value) {
  auto invalid = [] { return fail(names::data, messages::invalid_request); };
  // The length is limited before decoding, so an oversized header costs no work.
  if (header_value.size() > options_header_limit) return invalid();
  auto decoded = decode_base64url(header_value);
  if (!decoded) return invalid();
  auto json = base::parse_json_strict(*decoded);
  if (!json || !json->is_object()) return invalid();
  std::optional<std::string> path;
  std::optional<Snapshot> expected;
  for (const auto& [key, value] : json->items()) {
    // A path that is not a string falls to the last branch and is refused. Both members are
    // required, and {"hash":null} as expected means the target must not exist yet.
    if (key == "path" && value.is_string()) {
      path = value.get<std::string>();
    } else if (key == "expected") {
      expected = read_snapshot(value);
      if (!expected) return invalid();
    } else {
      return invalid();
    }
  }
  if (!path || !expected) return invalid();
  return WriteOptions{std::move(*path), std::move(*expected)};
}

Result<fs::path> resolve_target(std::string_view path, const framework::FsScope& scope) {
  if (path.find('\0') != std::string_view::npos) return fail(names::not_allowed, messages::invalid_path);
  auto normal = framework::normal_absolute(fs::path(std::string(path)));
  if (!normal) return fail(names::not_allowed, messages::invalid_path);
  if (*normal == "/") return fail(names::not_allowed, messages::no_parent);
  // Only the parent is resolved. Links among the folders are followed, but the final name stays as
  // given, so lstat below sees a link placed there.
  auto folder = real_folder(normal->parent_path());
  if (!folder) return std::unexpected(io_error(folder.error()));
  fs::path target = *folder / normal->filename();
  struct stat status {};
  bool link = ::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  // A link at the final name is refused below wherever it points, so the
  // scope is asked about the name itself; anything else is asked in both
  // its own and its link-resolved form.
  bool granted = link ? scope.allows_real(target) : scope.allows(target);
  if (!granted) return fail(names::not_allowed, messages::not_granted);
  if (link) return fail(names::not_allowed, messages::is_link);
  return target;
}

Result<std::optional<std::string>> snapshot(const fs::path& target) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) {
    // A missing file is the empty snapshot, which atomic_write matches against an expected null
    // hash.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error(errno));
  }
  // lstat refuses a link or a special file before any open. The fstat after opening repeats the
  // test on the descriptor itself.
  if (!S_ISREG(status.st_mode)) return fail(names::type_mismatch, messages::not_regular);
  // No link and no blocking open, should the name change kind meanwhile.
  base::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(errno));
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(status.st_mode)) return fail(names::type_mismatch, messages::not_regular);
  auto digest = base::sha256_fd(fd.get());
  if (!digest) return std::unexpected(io_error(digest.error()));
  return std::optional<std::string>(std::move(digest->hex));
}

Result<bool> native_file_allowed(const framework::Caller& caller, const framework::FsScope& scope,
                                 std::string_view path) {
  if (auto checked = check_caller(caller); !checked) return std::unexpected(checked.error());
  // A resolution failure answers false instead of an error; only a rejected caller is an error.
  return resolve_target(path, scope).has_value();
}

Result<Snapshot> native_file_snapshot(const framework::Caller& caller, const framework::FsScope& scope,
                                      std::string_view path) {
  if (auto checked = check_caller(caller); !checked) return std::unexpected(checked.error());
  auto target = resolve_target(path, scope);
  if (!target) return std::unexpected(target.error());
  auto hash = snapshot(*target);
  if (!hash) return std::unexpected(hash.error());
  return Snapshot{std::move(*hash)};
}

Result<void> native_file_write(const framework::Caller& caller, const framework::FsScope& scope,
                               const std::optional<std::string>& header_value, const framework::Payload& body) {
  if (auto checked = check_caller(caller); !checked) return checked;
  if (!header_value) return fail(names::data, messages::missing_header);
  auto options = parse_options(*header_value);
  if (!options) return std::unexpected(options.error());
  // The body must arrive as raw bytes; any other payload kind is refused before the header's path
  // is used.
  const auto* raw = std::get_if<framework::RawBody>(&body);
  if (!raw) return fail(names::data, messages::not_bytes);
  return atomic_write(options->path, options->expected, scope, raw->bytes);
}

}  // namespace native_files
