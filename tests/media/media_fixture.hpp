// Recordings made at test time with the system's ffmpeg, the bundle's
// encoder, the stand-in encoder, the encoders still running, the
// installation check runs go through, and a look into finished videos.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/release_integrity.hpp"
#include "media/encoder_run.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace media_test {

namespace fs = std::filesystem;

// The failure's text, empty on success.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

inline fs::path bundle_encoder() { return fs::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "Helpers/ffmpeg"; }
// An executable path whose "../Helpers/ffmpeg" is the bundle's encoder.
inline fs::path bundle_executable() { return fs::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "bin/brevimark"; }
inline fs::path stand_in() {
  return fs::path(std::getenv("BREVIMARK_SOURCE_DIR")) / "tests/fixtures/stand_in_encoder.sh";
}

// This process's children, reaped or not yet, that run the encoder.
inline std::vector<int> encoder_children() {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Empty when the process ended since the listing; a stream iterator
    // would throw on that read instead.
    const std::string stat = test_support::read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == "ffmpeg")
      found.push_back(std::stoi(name));
  }
  return found;
}

// The installation's own check of the encoder, as the shell hands it in.
inline std::function<base::Status()> installed_check() {
  return [] { return release_integrity::verify_component(clipwright::encoder_component); };
}
inline clipwright::Supervision installed_supervision() {
  clipwright::Supervision supervision;
  supervision.component_check = installed_check();
  return supervision;
}

// Seconds as ffmpeg reads them, with a decimal point in every locale.
inline std::string seconds_for_ffmpeg(double seconds) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3).ptr;
  return std::string(buffer, end);
}

// A small test picture, with a tone unless `with_audio` is false.
inline void make_recording(const fs::path& path, double seconds, bool with_audio = true,
                           const std::string& size = "320x240") {
  const std::string duration = "duration=" + seconds_for_ffmpeg(seconds);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=" + duration + ":size=" + size + ":rate=15"};
  if (with_audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:" + duration});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (with_audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.push_back(path.string());
  auto made = test_support::run_program(argv);
  ASSERT_EQ(made.exit_status, 0) << "could not make " << path;
}

// ffprobe's description of the streams and the container.
inline nlohmann::json probe(const fs::path& path) {
  auto out = test_support::run_program({"/usr/bin/ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                                        "-show_format", path.string()});
  if (out.exit_status != 0) return nullptr;
  return nlohmann::json::parse(out.out, nullptr, false);
}

inline std::vector<nlohmann::json> streams_of(const nlohmann::json& probed, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& stream : probed["streams"])
    if (stream["codec_type"] == type) found.push_back(stream);
  return found;
}

// ffprobe writes a decimal point whatever the locale; std::stod would stop
// at it under a decimal-comma one.
inline double duration_of(const nlohmann::json& probed) {
  const std::string text = probed["format"]["duration"].get<std::string>();
  double seconds = -1;
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  return seconds;
}

}  // namespace media_test
