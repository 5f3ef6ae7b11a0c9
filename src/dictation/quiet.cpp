#include "dictation/quiet.h"

#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

constexpr double kSeconds = static_cast<double>(kSampleRate);

}  // namespace

std::optional<transcription::Pause> TrailingQuiet(std::span<const float> samples, float level, double min_seconds) {
  const auto pauses = transcription::QuietStretches(samples, min_seconds, level);
  const double end = static_cast<double>(samples.size()) / kSeconds;
  if (pauses.empty() || pauses.back().end < end - 0.011) return std::nullopt;
  return pauses.back();
}

double QuietAtEnd(std::span<const float> samples, float level, double min_seconds) {
  const auto quiet = TrailingQuiet(samples, level, min_seconds);
  return quiet ? static_cast<double>(samples.size()) / kSeconds - quiet->start : 0.0;
}

bool Silent(std::span<const float> samples, float level) {
  if (samples.size() < 160) return true;
  const auto pauses = transcription::QuietStretches(samples, 0.01, level);
  return pauses.size() == 1 && pauses[0].start == 0 &&
         pauses[0].end >= static_cast<double>(samples.size() / 160) / 100 - 1e-9;
}

bool QuietFrom(std::span<const float> samples, std::size_t from, float level) {
  const auto quiet = TrailingQuiet(samples, level);
  return quiet && quiet->start <= static_cast<double>(from) / kSeconds + 0.011;
}

bool SpeechEndedAfter(std::span<const float> samples, std::size_t from, float level) {
  const auto quiet = TrailingQuiet(samples, level);
  return quiet && static_cast<double>(samples.size()) / kSeconds - quiet->start >= kSpeechEndedSeconds &&
         quiet->start > static_cast<double>(from) / kSeconds;
}

bool HeardTheEnd(std::span<const float> samples, std::size_t covered, float level) {
  const double end = static_cast<double>(covered) / kSeconds - kHeardEndSeconds;
  if (end < 0) return false;
  const auto quiet = TrailingQuiet(samples, level);
  return quiet && quiet->start <= end + 1e-9;
}

}  // namespace velto::dictation
