// The in-process side of single-instance forwarding: shortcut files opened
// from the desktop, and the page claiming a queued request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "cases/case_instance.hpp"
#include "cases/errors.hpp"

namespace case_instance {
namespace {

constexpr std::size_t shortcut_size = 36;  // a hyphenated UUID, nothing else

// Text for a path: each invalid UTF-8 sequence (the longest start of a
// valid one, else a single byte) becomes U+FFFD.

// The project text of a shortcut file: exactly 36 bytes of a regular file.
std::optional<std::string> read_shortcut(const std::filesystem::path& file) {
  // Non-blocking, so a FIFO put in its place cannot hold the UI thread.
  auto opened = base::UniqueFd::open(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!opened) return std::nullopt;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(shortcut_size))
    return std::nullopt;
  auto text = base::read_bounded(opened->get(), shortcut_size);
  if (!text || text->size() != shortcut_size) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<cases::LaunchRequest> shortcut_request(const std::filesystem::path& path) {
  try {
    std::error_code error;
    auto file = std::filesystem::canonical(path, error);
    if (error || file.extension() != ".brevclipwright") return std::nullopt;
    auto folder = file.parent_path();
    if (folder.filename() != "Synced Videos") return std::nullopt;
    auto case_folder = folder.parent_path();
    auto project = read_shortcut(file);
    if (!project || !base::parse_uuid(*project)) return std::nullopt;
    return cases::LaunchRequest{base::new_uuid_text(), base::lossy_utf8(case_folder.string()), std::move(*project)};
  } catch (...) {
    // A shortcut that cannot be read is no request, whatever the reason.
    return std::nullopt;
  }
}

void open_shortcut(cases::InstanceState& state, const Host& host, const std::filesystem::path& path) {
  auto request = shortcut_request(path);
  if (!request || !cases::enqueue(state, *request)) return;
  announce(host, *request);
}

base::Result<nlohmann::ordered_json> case_open_request(const framework::Caller& caller,
                                                       cases::InstanceState& state, const CaseAccess& access,
                                                       std::string_view id) {
  if (auto allowed = access.guard(caller); !allowed) return base::fail(allowed.error());
  auto queue = state.queue.lock();
  if (!queue) return base::fail(std::string(cases::poisoned_lock));
  auto found = std::find_if((*queue)->begin(), (*queue)->end(),
                            [&](const cases::LaunchRequest& queued) { return queued.id == id; });
  if (found == (*queue)->end()) return base::fail(std::string(request_expired));
  cases::LaunchRequest request = std::move(*found);
  (*queue)->erase(found);

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["info"] = nullptr;
  if (request.case_path) {
    // Still under the queue lock: the open takes the open-cases lock after it.
    auto info = access.open_root(std::filesystem::path(*request.case_path));
    if (!info) return base::fail(info.error());
    answer["info"] = std::move(*info);
  }
  answer["project"] = request.project ? nlohmann::ordered_json(*request.project) : nlohmann::ordered_json(nullptr);
  return answer;
}

}  // namespace case_instance
