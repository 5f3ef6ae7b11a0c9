/*
 * Computes a root-mean-square level for each 160-sample frame and takes the tenth-percentile level
 * as the floor. It then scans for ten consecutive frames at or above the larger of the fixed
 * minimum and 1.5 times that floor.
 */
#include "transcription/speech_gate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velto::transcription {
namespace {

constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz
constexpr float kMinLevel = 3e-4f;          // about -70 dBFS
constexpr float kRiseOverFloor = 1.5f;      // about +3.5 dB
constexpr std::size_t kMinLoudFrames = 10;  // 100 ms

}  // namespace

bool MayHoldSpeech(std::span<const float> samples) {
  // Trailing samples short of a whole frame are ignored.
  const std::size_t frames = samples.size() / kFrameSamples;
  if (frames < kMinLoudFrames) return false;
  std::vector<float> level(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (float s : samples.subspan(f * kFrameSamples, kFrameSamples)) sum += static_cast<double>(s) * s;
    level[f] = static_cast<float>(std::sqrt(sum / kFrameSamples));
  }
  std::vector<float> sorted = level;
  // With 50 frames this is index 5; a level there of 0.01 sets the threshold to 0.015.
  auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(frames / 10);
  std::nth_element(sorted.begin(), tenth, sorted.end());
  const float loud = std::max(kMinLevel, *tenth * kRiseOverFloor);
  std::size_t run = 0;
  for (float l : level) {
    run = l >= loud ? run + 1 : 0;
    if (run >= kMinLoudFrames) return true;
  }
  return false;
}

}  // namespace velto::transcription
