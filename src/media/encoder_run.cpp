/*
 * Runs the encoder once under supervision, with the small helpers around it. `run` checks the
 * installation and the cancel flag, truncates the log, and spawns the encoder with the leading
 * arguments followed by the caller's. It then polls: the cancel flag and the budget are checked
 * before each look at the child, and a wait of one poll separates the looks. The budget comes from
 * `budget_for` unless the supervision names one, and a failed exit is reported with a UTF-8 prefix
 * of the log read back through `read_log`.
 */
#include "media/encoder_run.hpp"

#include <fcntl.h>

#include <cmath>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace clipwright {
namespace fs = std::filesystem;

namespace {

constexpr double budget_cap = 21'600;

// An encoder failing on every frame can write a log of gigabytes; only the
// first 1,800 characters are ever shown.
constexpr std::size_t log_read_limit = 16u << 20;

// A missing or unreadable log, or a failed read, gives an empty text, so the failure message then
// ends right after its fixed prefix.
std::string read_log(const fs::path& path) {
  auto fd = base::UniqueFd::open(path, O_RDONLY);
  if (!fd) return {};
  auto bytes = base::read_bounded(fd->get(), log_read_limit);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::string err(base::LockError) { return "poisoned lock: another task failed inside"; }

std::chrono::seconds budget_for(double duration) {
  // Example: 10 s of media gives 420 s; 1,000 s would give 30,120 s and is cut to the cap.
  // Negative infinity passes the cap test and is raised to zero below.
  double total = 30.0 * duration + 120.0;
  if (!(total < budget_cap)) total = budget_cap;  // NaN too
  if (total < 0) total = 0;
  return std::chrono::seconds(static_cast<long long>(total));
}

std::vector<std::string> leading_arguments() { return {"-hide_banner", "-nostdin", "-v", "error", "-n"}; }

std::string utf8_prefix(std::string_view bytes, std::size_t limit) {
  // Any invalid sequence changes the lossy conversion, so the whole text is refused rather than
  // cut. Each step then takes one lead byte and every continuation byte (10xxxxxx) after it; bytes
  // C3 A9 20 61 with limit 2 give C3 A9 20.
  if (base::lossy_utf8(bytes) != bytes) return {};
  std::size_t chars = 0, end = 0;
  while (end < bytes.size() && chars < limit) {
    ++end;
    while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(bytes.substr(0, end));
}

base::Status run(const fs::path& encoder, const fs::path& work, const std::vector<std::string>& args,
                 const CancelFlag& cancel, double duration, const Supervision& supervision) {
  // Never start an encoder whose installation was not checked.
  if (!supervision.component_check) return base::fail(std::string(encoder_unchecked));
  if (auto component = supervision.component_check(); !component) return component;
  if (auto stop = cancelled(cancel); !stop) return stop;

  const fs::path log = work / encoder_log;
  {
    // Truncated before each run because every run in one work folder shares this log; the excerpt
    // then holds only this run's errors.
    auto created = base::UniqueFd::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return base::fail(created.error());
  }

  platform::SpawnOptions options;
  options.program = encoder;
  options.arguments = leading_arguments();
  options.arguments.insert(options.arguments.end(), args.begin(), args.end());
  options.working_directory = work;
  options.input = platform::Stdio::null;
  options.output = platform::Stdio::null;
  options.error_file = log;
  auto child = platform::spawn(options);
  if (!child) return base::fail(std::string(encoder_could_not_start) + child.error());

  const auto budget = supervision.budget ? *supervision.budget
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(budget_for(duration));
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The flag is checked before the clock, so a run that is both cancelled and late reports the
    // cancellation.
    if (cancel.load(std::memory_order_acquire)) {
      (void)child->kill();
      (void)child->wait();
      return base::fail(std::string(export_cancelled));
    }
    if (std::chrono::steady_clock::now() - started > budget) {
      (void)child->kill();
      (void)child->wait();
      return base::fail(std::string(encoder_over_budget));
    }
    auto ended = child->try_wait();
    if (!ended) {
      // The Process still reaps it as it goes away.
      return base::fail(ended.error());
    }
    if (!*ended) {
      // Sleeps one poll, but wakes as soon as the encoder ends; the next
      // check then still looks at the flag and the clock first.
      if (auto waited = child->wait_for(supervision.poll); !waited) return base::fail(waited.error());
      continue;
    }
    if ((*ended)->success()) return {};
    return base::fail(std::string(recording_failed) + utf8_prefix(read_log(log), log_excerpt_chars));
  }
}

}  // namespace clipwright
