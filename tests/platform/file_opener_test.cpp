// The desktop opener through GIO, with a stand-in viewer registered as the
// default application for PDF files and folders in this test's own XDG
// folders.
#include "platform/file_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(DesktopFileOpener, StartsTheDefaultApplicationForAFileAndAFolder) {
  const fs::path data = env("XDG_DATA_HOME"), config = env("XDG_CONFIG_HOME"), sources = env("BREVIMARK_SOURCE_DIR");
  ASSERT_FALSE(data.empty() || config.empty() || sources.empty());
  fs::create_directories(data / "applications");
  test_support::write_file(data / "applications/brevimark-recorder.desktop",
                           "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                               (sources / "tests/fixtures/record_open.sh").string() +
                               " %f\nMimeType=application/pdf;inode/directory;\n");
  test_support::write_file(config / "mimeapps.list",
                           "[Default Applications]\napplication/pdf=brevimark-recorder.desktop\n"
                           "inode/directory=brevimark-recorder.desktop\n");
  test_support::TempDir dir;
  // The folder is made canonical so the paths handed to the viewer match the expected text
  // exactly.
  const fs::path root = fs::canonical(dir.path());
  const fs::path log = root / "opened.txt";
  // The wait below expects the viewer to note each opened path as a line in this file.
  setenv("BREVIMARK_OPENED_FILE", log.c_str(), 1);
  test_support::write_file(root / "report.pdf", "%PDF-1.4\n%%EOF\n");

  auto opener = platform::make_desktop_file_opener();
  ASSERT_TRUE(opener->open(root / "report.pdf"));
  ASSERT_TRUE(opener->open(root));
  const std::string want = (root / "report.pdf").string() + "\n" + root.string() + "\n";
  // The two launches run independently, so either order of notes is accepted.
  const std::string want_swapped = root.string() + "\n" + (root / "report.pdf").string() + "\n";
  std::string seen;
  // The viewer runs on its own; wait (bounded) for both of its notes.
  for (int i = 0; i < 600 && seen.size() < want.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(log)) seen = test_support::read_file(log);
  }
  EXPECT_TRUE(seen == want || seen == want_swapped) << seen;

  // A relative path is refused rather than opened.
  EXPECT_FALSE(opener->open("relative.pdf"));
}

}  // namespace
