// A linked recording plays in the page: the panel's pick is admitted, the
// page turns its path into an asset address, and a media element's range
// request is answered in part.
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/url.hpp"

#include "support/app_harness.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

TEST(Recording, ALinkedRecordingIsServedToTheMediaElementWithByteRanges) {
  test_support::AppHarness harness;
  test_support::TempDir dir;
  auto video = dir / "deposition.webm";
  auto made = test_support::run_program({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc=duration=2:size=64x64:rate=10", "-c:v", "libvpx", "-g", "5",
                                         video.string()});
  ASSERT_EQ(made.exit_status, 0);
  test_support::write_file(dir / "neighbour.webm", "not linked");
  harness.dialogs->pick({video});

  json result = harness.page(R"js(
    const [recording] = await window.__BREVIMARK__.invoke('case_media_select', {});
    const address = window.__BREVIMARK__.convertFileSrc(recording.path);
    const element = document.createElement('video');
    element.muted = true;
    element.preload = 'auto';
    element.src = address;
    document.body.appendChild(element);
    const loaded = await new Promise(resolve => {
      element.addEventListener('loadedmetadata', () => resolve(true));
      element.addEventListener('error', () => resolve(false));
    });
    // Seeking needs the server's byte ranges.
    const seeked = await new Promise(resolve => {
      element.addEventListener('seeked', () => resolve(true));
      element.addEventListener('error', () => resolve(false));
      element.currentTime = 1.5;
    });
    return {recording, loaded, seeked, duration: element.duration, media: element.currentSrc};
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  EXPECT_EQ(r["recording"]["name"], "deposition.webm");
  EXPECT_TRUE(r["loaded"].get<bool>()) << r.dump();
  EXPECT_NEAR(r["duration"].get<double>(), 2.0, 0.2);
  EXPECT_TRUE(r["seeked"].get<bool>()) << r.dump();

  // The same address asked for a range from outside the page: a part, and
  // nothing for the file beside it that was never linked.
  auto url = base::parse_url(r["media"].get<std::string>());
  ASSERT_TRUE(url && url->port) << r.dump();
  httplib::Client client(url->host, *url->port);
  auto part = client.Get(url->path, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 100u);
  EXPECT_TRUE(part->get_header_value("Content-Range").starts_with("bytes 0-99/"));
  std::string neighbour_path = url->path;
  neighbour_path.replace(neighbour_path.find("deposition.webm"), 15, "neighbour.webm");
  auto neighbour = client.Get(neighbour_path);
  ASSERT_TRUE(neighbour);
  EXPECT_EQ(neighbour->status, 403);
}

}  // namespace
