// Waveforms: 600 peak levels of at most 120.1 s of one linked recording.
// The encoder decodes the window's audio to 8 kHz mono floats in a private
// temporary folder (mode 0700: decoded audio of litigation material), which
// is emptied and removed before the answer.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "framework/asset_scope.hpp"
#include "framework/caller.hpp"
#include "media/export_job.hpp"

namespace clipwright {

inline constexpr std::string_view invalid_window = "Invalid waveform window.";
inline constexpr std::string_view no_application_folder = "Missing application folder";
inline constexpr std::string_view waveform_too_large = "Waveform audio exceeded its limit.";
inline constexpr std::string_view no_audio_in_window = "The selected recording has no audio in this window.";
inline constexpr std::size_t waveform_levels = 600;
inline constexpr std::uintmax_t waveform_byte_limit = 4'194'304;

using Levels = std::array<float, waveform_levels>;

struct WaveformRequest {
  std::string token;
  std::string path;
  double start = 0;
  double end = 0;
};

base::Result<Levels> clipwright_waveform(const framework::Caller& caller, cases::CaseState& cases,
                                         framework::AssetScope& scope, const MediaSettings& settings,
                                         const WaveformRequest& request);

// The blocking part alone: decode in a fresh folder under `temporary`,
// reduce, clean up.
base::Result<Levels> decode_levels(const std::filesystem::path& encoder, const std::filesystem::path& temporary,
                                   const std::string& path, double start, double end,
                                   const Supervision& supervision);

// Peak of |sample| per slice, clipped at 1; non-finite samples skipped.
Levels reduce(std::span<const float> samples);

bool window_ok(double start, double end);

}  // namespace clipwright
