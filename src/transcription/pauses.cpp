#include "transcription/pauses.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velto::transcription {
namespace {

constexpr std::size_t kFrame = 160;  // 10 ms at 16 kHz

std::vector<float> FrameLoudness(std::span<const float> samples) {
  const std::size_t frames = samples.size() / kFrame;
  std::vector<float> rms(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    rms[f] = static_cast<float>(std::sqrt(sum / kFrame));
  }
  return rms;
}

float QuietLevelOf(std::vector<float> rms) {
  if (rms.empty()) return 1e-4f;
  auto p90 = rms.begin() + static_cast<std::ptrdiff_t>(rms.size() * 9 / 10);
  std::nth_element(rms.begin(), p90, rms.end());
  return std::max(*p90 * 0.1f, 1e-4f);
}

}  // namespace

float QuietLevel(std::span<const float> samples) { return QuietLevelOf(FrameLoudness(samples)); }

std::vector<Pause> QuietStretches(std::span<const float> samples, double min_seconds, std::optional<float> level) {
  const std::vector<float> rms = FrameLoudness(samples);
  const std::size_t frames = rms.size();
  std::vector<Pause> out;
  if (frames == 0) return out;
  const float quiet = level ? *level : QuietLevelOf(rms);
  const auto min_frames = static_cast<std::size_t>(std::ceil(min_seconds * 100));
  for (std::size_t f = 0; f < frames;) {
    if (rms[f] >= quiet) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && rms[end] < quiet) ++end;
    if (end - f >= min_frames) out.push_back({static_cast<double>(f) / 100, static_cast<double>(end) / 100});
    f = end;
  }
  return out;
}

std::vector<Pause> PausesAround(const std::vector<Span>& speech, double buffer_seconds, double min_seconds) {
  std::vector<Pause> out;
  double from = 0;
  for (const Span& s : speech) {
    if (s.start - from >= min_seconds) out.push_back({from, s.start});
    from = std::max(from, s.end);
  }
  if (buffer_seconds - from >= min_seconds) out.push_back({from, buffer_seconds});
  return out;
}

}  // namespace velto::transcription
