/*
 * Tests platform::spawn and the Process it returns, using /bin/sh scripts as children. Coverage
 * includes descriptor inheritance, arguments, environment and working folder, and how each stream
 * is wired. It also covers status, kill and reap, what happens when a live Process is replaced or
 * destroyed, process groups, and start failures. read_all drains a descriptor until end of file.
 * reaped_by_us uses waitpid to confirm that no unreaped child with that pid is left. The tests
 * expect each Process to reap its child on wait, on kill, on being moved over and on destruction.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/process_end.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::Stdio;

// This blocks until every writer closes the pipe, so the child must exit or close its output.
// EINTR is retried, and any other error ends the read like end of file.
std::string read_all(base::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

platform::SpawnOptions shell(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  return options;
}

// ECHILD from waitpid means the pid is no child of ours left to reap; WNOHANG keeps a live child
// from blocking the check.
bool reaped_by_us(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Spawn, TheChildGetsNoDescriptorButItsStandardStreams) {
  // Descriptors someone opened without close-on-exec: a pipe and a
  // listening socket.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  // The port is left at 0, so the kernel picks any free one.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // Shell built-ins only, so the listing opens no descriptor of its own.
  auto options = shell("n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done");
  options.input = Stdio::pipe;
  options.output = Stdio::pipe;
  options.error = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // Only 0, 1 and 2 are open: the leaked pipe, the socket and the parent's ends of the pipes were
  // all kept out of the child.
  EXPECT_EQ(read_all(child->output()), "0 1 2 ");
  EXPECT_TRUE(child->wait()->success());
  // Our ends of the pipes are close-on-exec, so children started later never inherit them.
  for (int fd : {child->input().get(), child->output().get(), child->error().get()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(listener);
}

TEST(Spawn, AppliesArgumentsEnvironmentAndWorkingFolderWithoutAShell) {
  test_support::TempDir dir;
  ::setenv("BREVIMARK_GONE", "1", 1);
  ::setenv("BREVIMARK_KEPT", "kept", 1);
  // ${X-unset} prints "unset" only when the variable is absent, which tells a removed variable
  // from an empty one.
  auto options = shell("printf '%s|%s|%s|%s|%s' \"${BREVIMARK_GONE-unset}\" \"$BREVIMARK_KEPT\" \"$BREVIMARK_SET\" \"$(pwd)\" \"$1\"");
  // With sh -c, the first extra argument becomes $0, so "sh" fills $0 and the next argument is $1.
  options.arguments.push_back("sh");
  // The shell syntax in this argument must arrive as plain text and never run.
  options.arguments.push_back("a b;$(touch pwned)`id`");
  options.working_directory = dir.path();
  options.unset_environment = {"BREVIMARK_GONE"};
  // The value contains "=", which must reach the child whole rather than be split.
  options.set_environment = {{"BREVIMARK_SET", "x=y"}};
  options.output = Stdio::pipe;
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->output()), "unset|kept|x=y|" + dir.path().string() + "|a b;$(touch pwned)`id`");
  EXPECT_TRUE(child->wait()->success());
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(Spawn, ConnectsEachStreamAsAsked) {
  test_support::TempDir dir;
  // Input and output piped, errors to a file.
  auto options = shell("cat; echo oops >&2; exit 3");
  options.input = Stdio::pipe;
  options.output = Stdio::pipe;
  // Standard error goes to this file instead of a pipe.
  options.error_file = dir / "encoder.log";
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(base::write_all(child->input().get(), "hello", 5));
  // Closing our end lets cat see end of file; without it the read below would wait forever.
  child->input().reset();
  EXPECT_EQ(read_all(child->output()), "hello");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(test_support::read_file(dir / "encoder.log"), "oops\n");

  // Input from nothing, errors piped.
  options = shell("cat; echo done >&2");
  options.input = Stdio::null;
  options.error = Stdio::pipe;
  child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // Only streams asked for as a pipe hand back a valid descriptor.
  EXPECT_FALSE(child->input().valid());
  EXPECT_FALSE(child->output().valid());
  EXPECT_EQ(read_all(child->error()), "done\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, TellsRunningFromEndedKillsAndReaps) {
  auto child = platform::spawn(shell("exec sleep 600"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  // try_wait does not block: a result with no value means the child still runs.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(reaped_by_us(pid));
  // Once reaped, the answers stay and nothing is signalled.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->try_wait()->value().signal, SIGKILL);
}

TEST(Spawn, AProcessLetGoKillsAndReapsItsChild) {
  pid_t first = 0, second = 0;
  {
    auto child = platform::spawn(shell("exec sleep 600"));
    ASSERT_TRUE(child);
    first = child->pid();
    auto other = platform::spawn(shell("exec sleep 600"));
    ASSERT_TRUE(other);
    second = other->pid();
    *child = std::move(*other);  // the first child goes here
    EXPECT_TRUE(reaped_by_us(first));
  }
  // Leaving the scope destroys the Process, which kills and reaps the second child.
  EXPECT_TRUE(reaped_by_us(second));
}

// A child leading a group of its own takes what it started along, whether
// it is killed or reaped after ending by itself; until it is reaped, what it
// started runs on. The grandchild keeps the output open, so one line is read.
TEST(Spawn, AChildInAGroupOfItsOwnEndsTheGroupWithIt) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "ended by itself");
    // $! is the pid of the background sleep. In the killed case exec keeps the leader alive;
    // otherwise the leader exits right after the echo.
    auto options = shell(killed ? "sleep 600 & echo $!; exec sleep 600" : "sleep 600 & echo $!");
    options.output = Stdio::pipe;
    options.own_group = true;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // own_group makes the child lead its own group, so the group id equals its pid.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    std::string line;
    for (char c = 0; ::read(child->output().get(), &c, 1) == 1 && c != '\n';) line += c;
    const pid_t started = std::stoi(line);
    // The grandchild is killed on every way out of the iteration, failed asserts included, so it
    // never outlives the test.
    struct Cleanup {
      pid_t pid;
      ~Cleanup() { ::kill(pid, SIGKILL); }
    } cleanup{started};
    if (killed) {
      EXPECT_FALSE(child->ended().value());
      ASSERT_TRUE(child->kill());
    } else {
      // Poll for up to 500 × 10 ms, about 5 s; ended() reports the end without reaping.
      for (int i = 0; i < 500 && !child->ended().value(); ++i) ::usleep(10'000);
      ASSERT_TRUE(child->ended().value());
      EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid()))) << "a look must not reap";
      EXPECT_TRUE(test_support::process_running(started)) << "ended before its leader was reaped";
    }
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(reaped_by_us(child->pid()));
    // Reaping the leader also ended what it started, as the group takes it along.
    EXPECT_TRUE(test_support::process_ends(started));
  }
}

TEST(Spawn, ReportsAProgramThatCannotStart) {
  platform::SpawnOptions missing;
  missing.program = "/nonexistent/program";
  // A program that cannot be executed is reported by spawn itself, not as a later exit status.
  EXPECT_FALSE(platform::spawn(missing));
  auto elsewhere = shell("true");
  // A working folder that does not exist also makes the start fail.
  elsewhere.working_directory = "/nonexistent/folder";
  EXPECT_FALSE(platform::spawn(elsewhere));
}

}  // namespace
