/*
 * Serves one waveform request: after the caller guard, the window check and the token's media
 * check, it finds the encoder, decodes the window's audio into a fresh Scratch folder and reduces
 * the 8 kHz mono float samples to waveform_levels peaks. The Scratch from create_at stays alive in
 * decode_levels until decode_in returns, so its files are removed only after the levels are built.
 * Each failure returns the first error met as the result's message.
 */
#include "media/waveform.hpp"

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "cases/media_links.hpp"
#include "framework/caller_guard.hpp"
#include "media/render.hpp"

namespace clipwright {
namespace fs = std::filesystem;

namespace {

constexpr const char* wave_file = "wave.f32";

// A read longer than waveform_byte_limit is refused; 4,194,304 bytes hold 1,048,576 floats, about
// 131 s at 8 kHz, so a full 120.1 s window of 960,800 floats fits.
base::Result<std::string> read_whole(const fs::path& path) {
  auto fd = base::UniqueFd::open(path, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  auto bytes = base::read_bounded(fd->get(), waveform_byte_limit);
  if (!bytes) return base::fail(bytes.error());
  if (bytes->size() > waveform_byte_limit) return base::fail(std::string(waveform_too_large));
  return bytes;
}

base::Result<Levels> decode_in(const fs::path& encoder, const fs::path& folder, const std::string& path, double start,
                               double end, const Supervision& supervision) {
  auto format = format_for(path);
  if (!format) return base::fail(format.error());
  // A flag that is never set, so nothing here can cancel this encoder run.
  CancelFlag never(false);
  // The seek comes before the input and the length is the window's width, so only the window is
  // decoded, and the protocol whitelist limits the encoder to file and pipe.
  auto list = args({"-protocol_whitelist", "file,pipe", "-ss", seconds_text(start), "-f", *format, "-i", path, "-t",
                    seconds_text(end - start), "-vn", "-ac", "1", "-ar", "8000", "-f", "f32le", wave_file});
  if (auto ran = run(encoder, folder, list, never, 0, supervision); !ran) return base::fail(ran.error());
  auto bytes = read_whole(folder / wave_file);
  if (!bytes) return base::fail(bytes.error());
  // Only whole floats count: 10 bytes give 2 samples and the last 2 bytes are dropped.
  std::vector<float> samples(bytes->size() / 4);
  if (samples.empty()) return base::fail(std::string(no_audio_in_window));
  std::memcpy(samples.data(), bytes->data(), samples.size() * 4);  // little-endian host
  return reduce(samples);
}

}  // namespace

bool window_ok(double start, double end) {
  return std::isfinite(start) && start >= 0 && std::isfinite(end) && end <= 604'800 && start < end &&
         end - start <= 120.1;
}

Levels reduce(std::span<const float> samples) {
  Levels levels{};
  const std::uint64_t n = samples.size();
  for (std::uint64_t k = 0; k < n; ++k) {
    float sample = samples[k];
    if (!std::isfinite(sample)) continue;
    // Integer slice for sample k; with 300 samples only even slices are hit (k=1 gives 2), so the
    // odd ones stay at 0.
    std::uint64_t slice = std::min<std::uint64_t>(k * waveform_levels / n, waveform_levels - 1);
    levels[slice] = std::max(levels[slice], std::min(std::fabs(sample), 1.0f));
  }
  return levels;
}

base::Result<Levels> decode_levels(const fs::path& encoder, const fs::path& temporary, const std::string& path,
                                   double start, double end, const Supervision& supervision) {
  auto folder = Scratch::create_at(temporary / ("brevimark-wave-" + base::new_uuid_text()));
  if (!folder) return base::fail(folder.error());
  return decode_in(encoder, folder->path(), path, start, end, supervision);
}

base::Result<Levels> clipwright_waveform(const framework::Caller& caller, cases::CaseState& cases,
                                         framework::AssetScope& scope, const MediaSettings& settings,
                                         const WaveformRequest& request) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (!window_ok(request.start, request.end)) return base::fail(std::string(invalid_window));
  auto linked =
      cases::case_media_select(caller, cases, scope, request.token, std::vector<std::string>{request.path});
  if (!linked) return base::fail(linked.error());
  auto encoder = encoder_beside(settings.executable(), no_application_folder);
  if (!encoder) return base::fail(encoder.error());
  std::error_code error;
  fs::path temporary = settings.render.scratch_parent.empty() ? fs::temp_directory_path(error)
                                                              : settings.render.scratch_parent;
  if (error) return base::fail(base::os_error_text(error.value()));
  return decode_levels(*encoder, temporary, request.path, request.start, request.end, settings.render.supervision);
}

}  // namespace clipwright
