// The real program, started as a user would, under the test's X display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
// The main window is found by this exact title among the X display's window titles.
const std::string main_title = "Brevimark — 0.6.103";
constexpr int service_port = 17423;

// The program is found under the bundle directory named by the environment.
std::filesystem::path program() { return std::filesystem::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "bin/brevimark"; }

// Polls every 50 ms and checks once more after the deadline, so a condition that first holds right
// at the limit still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool has_window(const std::string& title) {
  auto titles = test_support::x11_window_titles();
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// A listening socket on the service's port, or an invalid descriptor when
// the port is in use.
base::UniqueFd listen_on_service_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets bind succeed while the program's closed connections linger in TIME_WAIT, so
  // a failed bind means the port is really held.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0)
    return {};
  return fd;
}

struct Running {
  platform::Process process;
  std::filesystem::path errors;

  // `try_wait` has two layers: the outer value says whether the check itself worked, and the inner
  // one is present only once the process has ended. If the limit passes first, the default status
  // is returned and the test fails.
  platform::ExitStatus wait_for_end(std::chrono::milliseconds limit = 20s) {
    platform::ExitStatus status;
    bool ended = eventually(
        [&] {
          auto done = process.try_wait();
          if (done && *done) status = **done;
          return done && done->has_value();
        },
        limit);
    EXPECT_TRUE(ended) << "the program did not end";
    return status;
  }
};

// `environment` adds or overrides variables, `unset` removes variables, and standard error goes to
// stderr.txt in the temporary folder so failures can print it. A spawn failure throws, which fails
// the test.
Running start(const test_support::TempDir& dir, std::vector<std::pair<std::string, std::string>> environment = {},
              std::vector<std::string> unset = {}) {
  platform::SpawnOptions options;
  options.program = program();
  options.set_environment = std::move(environment);
  options.unset_environment = std::move(unset);
  options.error_file = dir / "stderr.txt";
  auto process = platform::spawn(options);
  if (!process) throw std::runtime_error(process.error());
  return Running{std::move(*process), dir / "stderr.txt"};
}

// While the main window is up, binding the port must fail. After the window is closed, the program
// must exit with success and the port must be free within a second.
TEST(Program, ShowsMainAndClosingItEndsWithStatusZeroAndFreesTheServicePort) {
  test_support::TempDir dir;
  auto running = start(dir);
  ASSERT_TRUE(eventually([] { return has_window(main_title); }, 30s)) << test_support::read_file(running.errors);
  EXPECT_FALSE(listen_on_service_port()) << "the connection service should hold its port";

  ASSERT_TRUE(test_support::x11_close_window(main_title));
  auto status = running.wait_for_end();
  EXPECT_TRUE(status.success()) << "code " << status.code << " signal " << status.signal;
  EXPECT_TRUE(eventually([] { return listen_on_service_port().valid(); }, 1s)) << "port 17423 still taken";
}

TEST(Program, TerminationSignalTakesTheSameOrderlyEnd) {
  test_support::TempDir dir;
  auto running = start(dir);
  ASSERT_TRUE(eventually([] { return has_window(main_title); }, 30s)) << test_support::read_file(running.errors);
  ASSERT_EQ(::kill(running.process.pid(), SIGTERM), 0);
  auto status = running.wait_for_end();
  EXPECT_TRUE(status.success()) << "code " << status.code << " signal " << status.signal;
}

TEST(Program, WhenTheServiceCannotStartTheAlertIsShownAndNoWindowOpens) {
  test_support::TempDir dir;
  auto taken = listen_on_service_port();
  ASSERT_TRUE(taken.valid()) << "port 17423 is in use by something else";
  // The auto-dismiss setting makes the alert close by itself after 1500 ms, so the program ends
  // without anyone clicking.
  auto running = start(dir, {{"BREVIMARK_ALERT_AUTO_DISMISS_MS", "1500"}});
  bool alert_seen = eventually([] { return has_window("Brevimark could not start"); }, 30s);
  // Sampled as soon as the alert appears, so this checks that the main window was not open beside
  // it.
  bool main_seen = has_window(main_title);
  auto status = running.wait_for_end();
  EXPECT_TRUE(alert_seen);
  EXPECT_FALSE(main_seen);
  EXPECT_TRUE(status.success()) << "code " << status.code;
  auto errors = test_support::read_file(running.errors);
  EXPECT_NE(errors.find("Brevimark could not start: The connection service could not start on port 17423."),
            std::string::npos)
      << errors;
}

TEST(Program, AFailedBuildEndsWith101AndStopsTheConnectionService) {
  test_support::TempDir dir;
  // Without HOME or XDG_DATA_HOME there is no application data folder, so
  // the application cannot be built once the service is already running.
  auto running = start(dir, {}, {"HOME", "XDG_DATA_HOME"});
  auto status = running.wait_for_end();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 101);
  auto errors = test_support::read_file(running.errors);
  EXPECT_TRUE(errors.starts_with("error building Brevimark")) << errors;
  // A free port after the failure shows that the service started before the build and was shut
  // down again.
  EXPECT_TRUE(listen_on_service_port().valid()) << "the connection service was left running";
}

}  // namespace
