// Starting helper programs. One way for every helper: a fixed argument list
// (no shell, no search path), a working folder, edits to the environment,
// each standard stream chosen, and no other descriptor of ours in the child.
// The child is ours to reap: a Process kills and reaps a child it still
// holds when it goes away, so none is left behind as a zombie or an orphan.
// Children start with every signal at its default disposition: SIGPIPE,
// which this program ignores, would otherwise stay ignored across exec.
// A child started in a process group of its own takes the group with it:
// a kill signals the whole group, and reaping the child first kills what is
// left of its group, so nothing it started outlives it (short of leaving
// the group). Until the child is reaped the group's id cannot name another.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace platform {

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  std::filesystem::path program;             // run as given
  std::vector<std::string> arguments;        // those after the program's own name
  std::filesystem::path working_directory;   // empty: the caller's
  std::vector<std::string> unset_environment;
  std::vector<std::pair<std::string, std::string>> set_environment;
  Stdio input = Stdio::null;
  Stdio output = Stdio::null;
  Stdio error = Stdio::null;
  // When set, standard error goes to this file (created or emptied, mode
  // 0600) and `error` is not consulted.
  std::filesystem::path error_file;
  // The child leads a new process group, ended with it (see above).
  bool own_group = false;
};

struct ExitStatus {
  bool exited = false;  // by exit(); otherwise by a signal
  int code = 0;         // the exit code when exited
  int signal = 0;       // the signal otherwise
  bool success() const { return exited && code == 0; }
};

class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Our ends of the piped streams (invalid when not piped); take or close
  // them as needed.
  base::UniqueFd& input() { return input_; }
  base::UniqueFd& output() { return output_; }
  base::UniqueFd& error() { return error_; }

  // Never waits: the exit status once the child has ended (it is reaped
  // then), nothing while it runs.
  base::Result<std::optional<ExitStatus>> try_wait();
  // Never waits and never reaps: whether the child has ended.
  base::Result<bool> ended() const;
  // Waits for the end and reaps; at once when already reaped.
  base::Result<ExitStatus> wait();
  // Waits at most `limit` for the end: the status once ended (reaped),
  // nothing when it still runs then (it keeps running).
  base::Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Waits at most `limit`; a child still running then is killed and reaped.
  base::Result<ExitStatus> wait_or_kill(std::chrono::milliseconds limit);
  // SIGKILL; does nothing once the child is reaped.
  base::Status kill();

  bool reaped() const { return status_.has_value(); }
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  friend base::Result<Process> spawn(const SpawnOptions& options);
  Process() = default;
  base::Result<std::optional<ExitStatus>> reap(bool block);
  int wait_id(siginfo_t& info, int flags) const;
  void finish();

  pid_t pid_ = -1;
  bool group_ = false;    // leads its own process group
  base::UniqueFd pidfd_;  // refers to this very child, so no pid reuse can mislead us
  std::optional<ExitStatus> status_;
  base::UniqueFd input_, output_, error_;
};

// Starts the program. Its message is the system's reason when it cannot
// start (missing program, not executable, no such working folder).
base::Result<Process> spawn(const SpawnOptions& options);

}  // namespace platform
