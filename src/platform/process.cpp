#include "platform/process.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// This C library's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

namespace platform {
namespace {

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

struct Environment {
  gchar** items;
  Environment() : items(g_get_environ()) {}
  ~Environment() { g_strfreev(items); }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
};

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, false)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, false);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }  // `old` kills and reaps the child this object held
  return *this;
}

Process::~Process() { finish(); }

void Process::finish() {
  input_.reset();
  output_.reset();
  error_.reset();
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
}

// waitid on this very child: through its pidfd when there is one. The
// error number, or 0; si_pid stays 0 while a WNOHANG wait finds it running.
int Process::wait_id(siginfo_t& info, int flags) const {
  for (;;) {
    std::memset(&info, 0, sizeof info);
    const int result = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, flags)
                              : ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    if (result == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

base::Result<std::optional<ExitStatus>> Process::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return base::fail("No process");
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  siginfo_t info;
  if (group_) {
    // Seen ended but not yet reaped, the child still holds its group's id,
    // so the rest of the group is ended under that id.
    if (int error = wait_id(info, flags | WNOWAIT)) return base::fail(base::os_error_text(error));
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
    ::kill(-pid_, SIGKILL);
  }
  if (int error = wait_id(info, flags)) return base::fail(base::os_error_text(error));
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  status_ = from_siginfo(info);
  pidfd_.reset();
  return status_;
}

base::Result<bool> Process::ended() const {
  if (status_) return true;
  if (pid_ <= 0) return base::fail("No process");
  siginfo_t info;
  if (int error = wait_id(info, WEXITED | WNOHANG | WNOWAIT)) return base::fail(base::os_error_text(error));
  return info.si_pid != 0;
}

base::Result<std::optional<ExitStatus>> Process::try_wait() { return reap(false); }

base::Result<ExitStatus> Process::wait() {
  auto done = reap(true);
  if (!done) return base::fail(done.error());
  if (!*done) return base::fail("No process");
  return **done;
}

base::Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto done = reap(false);
    if (!done || *done) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      // A pidfd becomes readable when the child ends.
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return base::fail(base::last_os_error());
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
    }
  }
}

base::Result<ExitStatus> Process::wait_or_kill(std::chrono::milliseconds limit) {
  auto done = wait_for(limit);
  if (!done) return base::fail(done.error());
  if (*done) return **done;
  if (auto killed = kill(); !killed) return base::fail(killed.error());
  return wait();
}

base::Status Process::kill() {
  if (pid_ <= 0 || status_) return {};
  int result = pidfd_ ? ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) : ::kill(pid_, SIGKILL);
  if (result != 0 && errno != ESRCH) return base::fail(base::last_os_error());
  // Not reaped yet, so the group's id is still the child's.
  if (group_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return base::fail(base::last_os_error());
  return {};
}

base::Result<Process> spawn(const SpawnOptions& options) {
  std::vector<std::string> argv_text;
  argv_text.push_back(options.program.string());
  argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
  std::vector<const gchar*> argv;
  for (const auto& a : argv_text) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  Environment environment;
  for (const auto& name : options.unset_environment)
    environment.items = g_environ_unsetenv(environment.items, name.c_str());
  for (const auto& [name, value] : options.set_environment)
    environment.items = g_environ_setenv(environment.items, name.c_str(), value.c_str(), TRUE);

  // Without G_SPAWN_LEAVE_DESCRIPTORS_OPEN the child closes every descriptor
  // above 2; our pipe ends are close-on-exec as well.
  int flags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES;
  int stdin_pipe = -1, stdout_pipe = -1, stderr_pipe = -1;
  int* stdin_out = nullptr;
  int* stdout_out = nullptr;
  int* stderr_out = nullptr;
  switch (options.input) {
    case Stdio::inherit: flags |= G_SPAWN_CHILD_INHERITS_STDIN; break;
    case Stdio::null: flags |= G_SPAWN_STDIN_FROM_DEV_NULL; break;
    case Stdio::pipe: stdin_out = &stdin_pipe; break;
  }
  switch (options.output) {
    case Stdio::inherit: flags |= G_SPAWN_CHILD_INHERITS_STDOUT; break;
    case Stdio::null: flags |= G_SPAWN_STDOUT_TO_DEV_NULL; break;
    case Stdio::pipe: stdout_out = &stdout_pipe; break;
  }
  base::UniqueFd error_file;
  if (!options.error_file.empty()) {
    auto opened = base::UniqueFd::open(options.error_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return base::fail(opened.error());
    error_file = std::move(*opened);
  } else {
    switch (options.error) {
      case Stdio::inherit: flags |= G_SPAWN_CHILD_INHERITS_STDERR; break;
      case Stdio::null: flags |= G_SPAWN_STDERR_TO_DEV_NULL; break;
      case Stdio::pipe: stderr_out = &stderr_pipe; break;
    }
  }

  const std::string working = options.working_directory.string();
  // Runs in the child before exec. Ignored signals stay ignored across
  // exec; a helper must see SIGPIPE as any program started from a shell
  // would. Spawning returns only after exec, so the new group is in place
  // before anyone may signal it.
  GSpawnChildSetupFunc setup_child = [](gpointer own_group) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (*static_cast<const bool*>(own_group)) ::setpgid(0, 0);
  };
  bool own_group = options.own_group;
  GPid pid = 0;
  GError* error = nullptr;
  gboolean started = g_spawn_async_with_pipes_and_fds(
      working.empty() ? nullptr : working.c_str(), argv.data(), environment.items,
      static_cast<GSpawnFlags>(flags), setup_child, &own_group, -1, -1, error_file ? error_file.get() : -1,
      nullptr, nullptr, 0, &pid, stdin_out, stdout_out, stderr_out, &error);
  if (!started) {
    std::string message = error ? error->message : "The program could not start";
    g_clear_error(&error);
    return base::fail(std::move(message));
  }

  Process process;
  process.pid_ = pid;
  process.group_ = own_group;
  // The child is not reaped yet, so this pid still names it.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd >= 0) process.pidfd_.reset(pidfd);
  process.input_.reset(stdin_pipe);
  process.output_.reset(stdout_pipe);
  process.error_.reset(stderr_pipe);
  return process;
}

}  // namespace platform
