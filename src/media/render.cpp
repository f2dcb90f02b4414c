/*
 * Turns a validated request into delivered video files by driving the encoder through `run` in a
 * scratch folder. A cut stage re-encodes every segment to a numbered cut file, probing each
 * recording's audio only once. `group` then either keeps one output per clip or merges them into
 * one output with shifted cues. A finishing stage writes each output's concat list, joins its cuts
 * by stream copy, optionally adds captions, and copies the result into a newly created export
 * folder. The cut, list, joined, caption and final file names all come from `numbered`, so the
 * argument builders and the render agree on them by index.
 */
#include "media/render.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/utf8.hpp"
#include "media/subtitles.hpp"

namespace clipwright {
namespace fs = std::filesystem;

namespace {

// One re-encoded cut: its file name inside the scratch folder and its length in seconds.
struct PlannedCut {
  std::string file;
  double length = 0;
};

// One delivered video: its file name without extension, its cuts in play order, its cues on its
// own time line, and the sum of its cut lengths.
struct Output {
  std::string name;
  std::vector<PlannedCut> cuts;
  std::vector<Cue> cues;
  double total = 0;
};

// Example: ("cut-%06zu.mp4", 7) gives "cut-000007.mp4"; the patterns used here stay far below the
// 64-byte buffer.
std::string numbered(const char* pattern, std::size_t number) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, number);
  return buffer;
}

// Delivered paths are reported as text after a lossy UTF-8 conversion of the native path.
std::string text_of(const fs::path& path) { return base::lossy_utf8(path.native()); }

// Whether the recording has a first audio stream: the probe fails with
// "matches no streams" when it has none.
base::Result<bool> probe_audio(const fs::path& encoder, const fs::path& work, const Cut& cut,
                               const std::string& format, const CancelFlag& cancel, const Supervision& supervision) {
  // Duration 0 gives the minimum budget of 120 s, and `-t 0` keeps the probe from reading any
  // media time.
  auto probed = run(encoder, work, probe_arguments(format, cut.path), cancel, 0, supervision);
  if (probed) return true;
  // Only a missing audio stream is a normal answer; any other failure, including cancellation,
  // ends the render.
  if (probed.error().find("matches no streams") != std::string::npos) return false;
  return base::fail(probed.error());
}

std::vector<Output> group(std::vector<Output> plan, const std::string& grouping) {
  if (grouping != "continuous") return plan;
  Output joined;
  joined.name = std::string(continuous_name);
  for (auto& output : plan) {
    for (auto cue : output.cues) {
      // Example: with clips of 10 s and 5 s joined, a cue at 2–3 s in the second clip becomes
      // 12–13 s.
      cue.start += joined.total;
      cue.end += joined.total;
      joined.cues.push_back(std::move(cue));
    }
    for (auto& cut : output.cuts) joined.cuts.push_back(std::move(cut));
    joined.total += output.total;
  }
  return {std::move(joined)};
}

std::string concat_list(const Output& output) {
  std::string text;
  // One concat entry per cut, naming the scratch file and its planned length.
  for (const auto& cut : output.cuts) text += "file '" + cut.file + "'\nduration " + seconds_text(cut.length) + "\n";
  return text;
}

}  // namespace

std::vector<std::string> args(std::initializer_list<std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

std::string seconds_text(double seconds) {
  // The encoder reads only a decimal point; printf would write the user's
  // decimal comma.
  char buffer[400];  // any double, with six decimals
  // Precision 6 in fixed form: 2.5 gives "2.500000". The largest finite double, about 309 digits
  // plus the point and six decimals, fits the buffer.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6).ptr;
  return std::string(buffer, end);
}

std::vector<std::string> probe_arguments(const std::string& format, const std::string& path) {
  // Mapping the first audio stream makes the run fail when there is none, and `probe_audio` looks
  // for that failure in the log excerpt.
  return args({"-protocol_whitelist", "file,pipe", "-f", format, "-i", path, "-t", "0", "-map", "0:a:0", "-f",
               "null", "-"});
}

std::vector<std::string> cut_arguments(const Cut& cut, const std::string& format, bool has_audio,
                                       const std::string& output) {
  // The start is given before the input, so the encoder seeks there before it reads.
  auto list = args({"-protocol_whitelist", "file,pipe", "-ss", seconds_text(cut.start), "-threads", "2", "-f",
                    format, "-i", cut.path});
  // A recording without sound gets a second, generated silent stereo input at 48 kHz, and the
  // audio map then selects that input.
  if (!has_audio) list.insert(list.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
  // Example: a cut from 12.5 s to 20 s gives `-ss 12.500000` and `-t 7.500000`. Every cut comes
  // out in the same size, rate and codecs, so the join can copy streams.
  auto rest = args({"-t", seconds_text(cut.end - cut.start), "-map", "0:v:0", "-map", has_audio ? "0:a:0" : "1:a:0",
                    "-vf",
                    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,"
                    "fps=30",
                    "-c:v", "libx264", "-preset", "fast", "-crf", "19", "-pix_fmt", "yuv420p", "-threads", "2",
                    "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2", "-map_metadata", "-1",
                    "-map_chapters", "-1", "-movflags", "+faststart", output});
  list.insert(list.end(), rest.begin(), rest.end());
  return list;
}

std::vector<std::string> join_arguments(std::size_t output, double total) {
  // Streams are copied, not re-encoded, and `-t` limits the result to the summed planned length.
  return args({"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "1", "-i",
               numbered("concat-%zu.txt", output), "-t", seconds_text(total), "-c", "copy", "-map_metadata", "-1",
               "-movflags", "+faststart", numbered("joined-%zu.mp4", output)});
}

std::vector<std::string> burn_arguments(std::size_t output) {
  // The video is re-encoded with the captions drawn in; the audio is copied.
  return args({"-protocol_whitelist", "file,pipe", "-i", numbered("joined-%zu.mp4", output), "-vf",
               "subtitles=" + numbered("captions-%zu.srt", output) +
                   ":force_style='FontName=Arial,FontSize=22,Outline=1,MarginV=24'",
               "-c:v", "libx264", "-preset", "fast", "-crf", "19", "-threads", "2", "-c:a", "copy", "-movflags",
               "+faststart", numbered("final-%zu.mp4", output)});
}

std::vector<std::string> selectable_arguments(std::size_t output) {
  // Captions become a mov_text track that is not shown by default; the audio map is optional.
  return args({"-protocol_whitelist", "file,pipe", "-i", numbered("joined-%zu.mp4", output), "-f", "srt", "-i",
               numbered("captions-%zu.srt", output), "-map", "0:v", "-map", "0:a?", "-map", "1:0", "-c", "copy",
               "-c:s", "mov_text", "-metadata:s:s:0", "language=eng", "-disposition:s:0", "0", "-movflags",
               "+faststart", numbered("final-%zu.mp4", output)});
}

base::Result<std::vector<std::string>> render(const Request& request, const fs::path& folder,
                                              const fs::path& encoder, const CancelFlag& cancel,
                                              const Progress& progress, const std::string& job,
                                              const RenderSetup& setup) {
  // Checked here as well, so the render holds to the request limits on its own.
  if (auto valid = validate(request); !valid) return base::fail(valid.error());
  if (auto stop = cancelled(cancel); !stop) return base::fail(stop.error());
  struct stat status;
  // The encoder must exist as a regular file; a folder or a missing path gets the repair message.
  if (::stat(encoder.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return base::fail(std::string(encoder_missing));
  std::error_code error;
  fs::path chosen = fs::canonical(folder, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  fs::path export_folder = chosen / (std::string(export_folder_prefix) + job);
  // Fails when the folder already exists, so a job's folder is never written twice.
  if (::mkdir(export_folder.c_str(), 0777) != 0) return base::fail(base::last_os_error());
  auto scratch = setup.scratch_parent.empty() ? Scratch::create() : Scratch::create_in(setup.scratch_parent);
  if (!scratch) return base::fail(scratch.error());
  const fs::path& work = scratch->path();
  const Supervision& supervision = setup.supervision;
  auto say = [&](const std::string& message) {
    if (progress) progress(message);
  };

  // Cut stage.
  std::size_t total_cuts = 0;
  // Counted in advance only for the progress text.
  for (const auto& clip : request.clips) total_cuts += clip.segments.size();
  std::map<std::string, bool> has_audio;
  std::vector<Output> plan;
  // Numbered across all clips, so cut file names never collide between clips.
  std::size_t number = 0;
  for (const auto& clip : request.clips) {
    Output output{clip.name, {}, clip.cues, 0};
    for (const auto& cut : clip.segments) {
      ++number;
      say("Preparing cut " + std::to_string(number) + " of " + std::to_string(total_cuts) + " \u00B7 " + clip.name);
      std::string file = numbered("cut-%06zu.mp4", number);
      double length = cut.end - cut.start;
      auto format = format_for(cut.path);
      if (!format) return base::fail(format.error());
      // The audio probe runs once per recording path, however many cuts share that path.
      auto memo = has_audio.find(cut.path);
      if (memo == has_audio.end()) {
        auto audio = probe_audio(encoder, work, cut, *format, cancel, supervision);
        if (!audio) return base::fail(audio.error());
        memo = has_audio.emplace(cut.path, *audio).first;
      }
      // Each cut's budget follows its own length.
      auto made = run(encoder, work, cut_arguments(cut, *format, memo->second, file), cancel, length, supervision);
      if (!made) return base::fail(made.error());
      output.cuts.push_back({file, length});
      output.total += length;
    }
    plan.push_back(std::move(output));
  }
  // Grouping happens only after every cut is made; cut files are referenced by name and never
  // moved.
  plan = group(std::move(plan), request.grouping);

  // Finishing stage.
  std::vector<std::string> delivered;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Output& output = plan[i];
    // Checked before each output's files are written.
    if (auto stop = cancelled(cancel); !stop) return base::fail(stop.error());
    say("Finishing video " + std::to_string(i + 1) + " of " + std::to_string(plan.size()));
    if (auto written = write_new(work / numbered("concat-%zu.txt", i), concat_list(output)); !written)
      return base::fail(written.error());
    if (auto joined = run(encoder, work, join_arguments(i, output.total), cancel, output.total, supervision); !joined)
      return base::fail(joined.error());
    fs::path target = export_folder / (output.name + ".mp4");
    // No captions are added when the request asks for none or this output has no cues; the joined
    // file is then delivered as it is.
    if (request.captions == "none" || output.cues.empty()) {
      if (auto copied = copy_output(work / numbered("joined-%zu.mp4", i), target, cancel); !copied)
        return base::fail(copied.error());
    } else {
      fs::path captions = work / numbered("captions-%zu.srt", i);
      if (auto written = write_new(captions, srt(output.cues)); !written) return base::fail(written.error());
      bool burned = request.captions == "burned";
      auto finished = run(encoder, work, burned ? burn_arguments(i) : selectable_arguments(i), cancel, output.total,
                          supervision);
      if (!finished) return base::fail(finished.error());
      if (auto copied = copy_output(work / numbered("final-%zu.mp4", i), target, cancel); !copied)
        return base::fail(copied.error());
      // Only selectable captions also get an .srt file beside the video, listed before the video
      // in the delivered paths.
      if (!burned) {
        fs::path beside = export_folder / (output.name + ".srt");
        if (auto copied = copy_output(captions, beside, cancel); !copied) return base::fail(copied.error());
        delivered.push_back(text_of(beside));
      }
    }
    delivered.push_back(text_of(target));
  }
  // Written only after every output has been delivered, so its presence marks a complete export.
  if (auto note = write_new(export_folder / completion_note_name, completion_note); !note)
    return base::fail(note.error());
  return delivered;
}

}  // namespace clipwright
