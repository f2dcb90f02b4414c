#include "presentation/witness_diagnostics.hpp"

#include <fcntl.h>

#include <array>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "framework/app_origin.hpp"

namespace witness_diagnostics {
namespace {

constexpr std::array<std::string_view, 6> stages = {"start", "sent", "panes", "encoded", "failed", "timeout"};

bool known_stage(std::string_view stage) {
  for (auto name : stages)
    if (name == stage) return true;
  return false;
}

bool sample_accepted(std::string_view sample) {
  return sample.size() >= min_sample && sample.size() <= max_sample && sample.starts_with("<svg");
}

// The log keeps 100 short lines; a file far larger is not ours to read whole.
constexpr std::size_t log_read_limit = 16u << 20;

// The file, or nothing when missing or unreadable (a link is unreadable).
std::string read_or_empty(const std::filesystem::path& path) {
  auto file = base::UniqueFd::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return {};
  auto text = base::read_bounded(file->get(), log_read_limit);
  return text ? std::move(*text) : std::string();
}

// Calls run on workers, one at a time: two that read the same log would
// each rewrite it without the other's line.
std::mutex diagnostic_mutex;

// Replaced whole, so a reader or a crash meets the old file or the new one;
// a link at the name is replaced, never written through.
base::Status overwrite(const std::filesystem::path& path, std::string_view content) {
  return base::replace_file(path, content, {.mode = 0666});
}

}  // namespace

std::string log_line(std::string_view stage, std::uint64_t time_ms, const std::vector<std::uint64_t>& values) {
  nlohmann::ordered_json line;
  line["stage"] = std::string(stage);
  line["time"] = time_ms;
  line["values"] = values;
  return line.dump();
}

std::uint64_t now_ms(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string next_log(std::string_view old_log, std::string_view line) {
  if (base::lossy_utf8(old_log) != old_log) old_log = {};
  // A line feed ends a line (a CR right before it goes with it); a last
  // line without one still counts.
  std::deque<std::string_view> lines;
  std::size_t at = 0;
  while (at < old_log.size()) {
    auto end = old_log.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(old_log.substr(at));
      at = old_log.size();
    } else {
      auto piece = old_log.substr(at, end - at);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      lines.push_back(piece);
      at = end + 1;
    }
    if (lines.size() > kept_lines) lines.pop_front();
  }
  std::string text;
  for (auto piece : lines) {
    text.append(piece);
    text.push_back('\n');
  }
  text.append(line);
  text.push_back('\n');
  return text;
}

base::Status witness_diagnostic(const framework::Caller& caller, std::string_view stage,
                                const std::vector<std::uint64_t>& values, const std::optional<std::string>& sample,
                                const std::function<base::Result<std::filesystem::path>()>& data_folder) {
  if (caller.window != "main" || !app_origin::trusted(caller.url)) return base::fail(std::string(unavailable));
  if (!known_stage(stage) || values.size() > max_values) return base::fail(std::string(invalid));

  auto folder = data_folder();
  if (!folder) return base::fail(folder.error());
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));

  std::lock_guard lock(diagnostic_mutex);
  if (sample && sample_accepted(*sample)) {
    if (auto written = overwrite(*folder / sample_name, *sample); !written) return written;
  }
  auto log = *folder / log_name;
  return overwrite(log, next_log(read_or_empty(log), log_line(stage, now_ms(), values)));
}

}  // namespace witness_diagnostics
