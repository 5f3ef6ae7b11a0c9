/*
 * Judges quiet in 16 kHz audio by the root-mean-square loudness of whole 10 ms frames. FindCut
 * groups the frames below `level` into runs and cuts after the last run that counts as a pause
 * within `rules.longest`; failing that, it cuts through speech, in the widest quiet run or else
 * the quietest window. TrailingQuiet, QuietAtEnd and Silent work from
 * transcription::QuietStretches instead.
 */
#include "dictation/quiet.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

constexpr double kSeconds = static_cast<double>(kSampleRate);
constexpr std::size_t kFrame = 160;  // 10 ms
constexpr double kFramesPerSecond = 100;

// Each whole 10 ms frame's loudness (root mean square).
std::vector<float> Loudness(std::span<const float> samples) {
  // A trailing partial frame is dropped: 330 samples give 2 frames.
  std::vector<float> rms(samples.size() / kFrame);
  for (std::size_t f = 0; f < rms.size(); ++f) {
    double sum = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    rms[f] = static_cast<float>(std::sqrt(sum / kFrame));
  }
  return rms;
}

// A run of quiet frames [from, to).
struct Run {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t Frames() const { return to - from; }
};

// Maximal runs of consecutive frames below `level`, in order; a frame exactly at `level` counts as
// loud.
std::vector<Run> QuietRuns(const std::vector<float>& rms, float level) {
  std::vector<Run> runs;
  for (std::size_t f = 0; f < rms.size();) {
    if (rms[f] >= level) {
      ++f;
      continue;
    }
    Run run{f, f};
    while (run.to < rms.size() && rms[run.to] < level) ++run.to;
    runs.push_back(run);
    f = run.to;
  }
  return runs;
}

std::size_t Frames(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kFramesPerSecond)); }

}  // namespace

std::optional<Cut> FindCut(std::span<const float> buffer, float level, const CutRules& rules, bool at_end) {
  if (level <= 0 || buffer.size() < kFrame) return std::nullopt;
  const std::vector<float> rms = Loudness(buffer);
  const std::size_t frames = rms.size();
  const std::size_t longest = Frames(rules.longest);
  // Complete audio no longer than the longest stretch (1200 frames at 12 s) closes whole, without
  // looking for a pause.
  if (at_end && frames <= longest) return Cut{buffer.size(), buffer.size(), false};
  const std::vector<Run> runs = QuietRuns(rms, level);
  const std::size_t keep = Frames(rules.keep);
  // The last pause of the speaker that follows speech and begins within the longest stretch.
  std::optional<Run> pause;
  // `loud` sums the frames between quiet runs, which is the speech heard before each run.
  std::size_t loud = 0, counted = 0;
  for (const Run& run : runs) {
    // Runs come in order, so none after this one begins within the longest stretch either.
    if (run.from > longest) break;
    loud += run.from - counted;
    counted = run.to;
    const bool long_enough = run.Frames() >= Frames(rules.pause) ||
                             (run.from >= Frames(rules.shortest) && run.Frames() >= Frames(rules.later_pause));
    if (long_enough && run.from >= Frames(rules.least) &&
        static_cast<double>(loud) / kFramesPerSecond >= rules.least_speech) {
      pause = run;
    }
  }
  if (pause) {
    // The rest of the pause begins the next stretch: no audio is left out between two.
    const std::size_t close = std::min(buffer.size(), std::min(pause->from + keep, pause->to) * kFrame);
    return Cut{close, close, false};
  }
  // No pause, and the stretch is not yet too long: keep waiting.
  if (frames <= longest) return std::nullopt;
  // Speech without a pause: cut in the longest quiet stretch of the range, or else in its
  // quietest window, with the overlap.
  const std::size_t first = Frames(rules.shortest);
  std::optional<Run> widest;
  for (const Run& run : runs) {
    // Only runs lying wholly between `shortest` and `longest` count.
    if (run.from < first || run.to > longest) continue;
    if (!widest || run.Frames() > widest->Frames()) widest = run;
  }
  constexpr double kClearGapSeconds = 0.15;  // a quiet stretch this long lies between two words
  if (widest && widest->Frames() >= Frames(kClearGapSeconds)) {
    const std::size_t at = (widest->from + widest->to) / 2 * kFrame;
    return Cut{at, at, false};
  }
  const std::size_t window = std::max<std::size_t>(1, Frames(rules.window));
  double sum = 0;
  double best = -1;
  std::size_t best_at = first;
  // A sliding sum over `window` frames; the first full window ends at f = first + window - 1, and
  // best_at keeps the start of the lowest sum.
  for (std::size_t f = first; f < longest; ++f) {
    sum += rms[f];
    if (f >= first + window) sum -= rms[f - window];
    if (f + 1 < first + window) continue;
    if (best < 0 || sum < best) {
      best = sum;
      best_at = f + 1 - window;
    }
  }
  // The cut is at the centre of the quietest window; next moves back by `overlap`, clamped at
  // sample 0.
  const std::size_t at = (best_at + window / 2) * kFrame;
  const std::size_t overlap = Frames(rules.overlap) * kFrame;
  return Cut{at, at > overlap ? at - overlap : 0, true};
}

std::optional<transcription::Pause> TrailingQuiet(std::span<const float> samples, float level, double min_seconds) {
  const auto pauses = transcription::QuietStretches(samples, min_seconds, level);
  const double end = static_cast<double>(samples.size()) / kSeconds;
  // The last stretch must reach to within 0.011 s of the end, about one frame.
  if (pauses.empty() || pauses.back().end < end - 0.011) return std::nullopt;
  return pauses.back();
}

double QuietAtEnd(std::span<const float> samples, float level, double min_seconds) {
  const auto quiet = TrailingQuiet(samples, level, min_seconds);
  return quiet ? static_cast<double>(samples.size()) / kSeconds - quiet->start : 0.0;
}

bool Silent(std::span<const float> samples, float level) {
  if (samples.size() < kFrame) return true;
  const auto pauses = transcription::QuietStretches(samples, 0.01, level);
  // Silent only when a single stretch starts at 0 and covers every whole frame.
  return pauses.size() == 1 && pauses[0].start == 0 &&
         pauses[0].end >= static_cast<double>(samples.size() / kFrame) / 100 - 1e-9;
}

}  // namespace velto::dictation
