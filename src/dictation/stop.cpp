#include "dictation/stop.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include "dictation/stretch.h"
#include "logging/log.h"
#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

using clock_type = std::chrono::steady_clock;

// How often the capture is drained during the tail.
constexpr milliseconds kTailPoll{10};

// What counts as quiet in the audio of a stop: judged against its own loud frames and against
// the loop's judgement of the speaker, whichever is stricter.
float LevelFor(const DictationRun& run, std::span<const float> samples) {
  const float own = transcription::QuietLevel(samples);
  const float loop = run.quiet_level;
  return loop > 0 ? std::min(own, loop) : own;
}

// Whether `samples` may hold speech: a frame louder than `level`, or speech the voice-activity
// model hears (a soft word loudness misses).
bool MayHoldSpeech(Recogniser& recogniser, std::span<const float> samples, float level) {
  if (samples.empty()) return false;
  if (level <= 0 || !Silent(samples, level)) return true;
  const auto spans = recogniser.SpeechIn(samples);
  return spans && !spans->empty();
}

// Released as the speech ends: the capture's tail still brings the moment before the release,
// and most often it holds only quiet (the speaker had finished a moment before). The open stretch
// is then recognised at once, without waiting for the tail, on a copy of the commit policy; as
// soon as the tail brings sound the recognition gives way, and nothing of it is kept: the caller
// recognises the stretch again with the tail. Nothing either when the rest is more than one
// stretch or holds no speech: the caller's way handles those.
std::optional<FinalPassResult> RecogniseAheadOfTail(DictationRun& run, const Services& services,
                                                    std::span<const float> samples, bool after_cut, float level) {
  const float cut_level = run.quiet_level;
  const CutRules& rules = services.timings.cuts;
  if (LeadingQuiet(samples, cut_level, rules) > 0) return std::nullopt;
  if (auto cut = FindCut(samples, cut_level, rules, /*at_end=*/true); cut && cut->close < samples.size()) {
    return std::nullopt;
  }
  if (!MayHoldSpeech(*services.recogniser, samples, level)) return std::nullopt;
  enum Verdict : int { kNotYet, kQuiet, kSound };
  std::atomic<int> verdict{kNotYet};
  // Asked between the steps of the recognition: it must answer quickly.
  auto judge = [&] {
    if (const int v = verdict.load(std::memory_order_acquire); v != kNotYet) return v;
    std::optional<std::vector<float>> tail = run.tail.TryGet();
    if (!tail) return static_cast<int>(kNotYet);
    const int v = Silent(*tail, level) ? kQuiet : kSound;
    verdict.store(v, std::memory_order_release);
    return v;
  };
  StretchRequest request;
  request.after_cut = after_cut;
  request.loud = cut_level;
  request.abandon = [&] { return judge() == kSound; };
  CommitPolicy policy = run.policy;
  logging::Info("recognising the open stretch while the capture's tail comes", {{"count", samples.size()}});
  StretchResult r = RecogniseStretch(*services.recogniser, policy, samples, request);
  run.tail.Wait();
  if (judge() != kQuiet || r.outcome == StretchResult::Outcome::kAbandoned) {
    logging::Info("the capture's tail held sound: the open stretch is recognised again with it");
    return std::nullopt;
  }
  if (r.outcome == StretchResult::Outcome::kFailed) logging::Error("final transcription failed");
  run.policy = std::move(policy);
  FinalPassResult out;
  out.language = r.language;
  if (std::string words = JoinWords(r.words); !words.empty()) out.text = services.filter(words);
  return out;
}

}  // namespace

std::vector<float> DrainAtStop(DictationRun& run, Capture& capture) {
  std::vector<float> samples;
  std::lock_guard lock(run.capture_mu);
  run.capture_stopped = true;
  if (auto s = capture.GetSamples()) samples = std::move(*s);
  if (const float level = run.quiet_level; level > 0 && !Silent(samples, level)) run.sound_at_stop.Set();
  return samples;
}

std::vector<float> EndCapture(DictationRun& run, Capture& capture, milliseconds tail_length,
                              std::chrono::steady_clock::time_point stop_time) {
  std::vector<float> tail;
  auto drain = [&] {
    if (std::optional<std::vector<float>> piece = capture.GetSamples()) tail.insert(tail.end(), piece->begin(), piece->end());
  };
  // Words said right up to the release reach the capture a moment later.
  const auto until = stop_time + tail_length;
  for (auto now = clock_type::now(); now < until; now = clock_type::now()) {
    if (run.tail_cut.WaitFor(std::min(kTailPoll, std::chrono::ceil<milliseconds>(until - now)))) break;
    drain();
  }
  drain();
  // The final pass may go on now: stopping the capture and the recording takes a while.
  run.tail.Set(tail);
  if (auto s = capture.StopRecording(); !s) {
    logging::Error("error stopping recording", {{"error", s.error()}});
  }
  if (auto s = capture.Stop(); !s) {
    logging::Error("error stopping audio service", {{"error", s.error()}});
  }
  run.capture_done.Set();
  return tail;
}

StoppedLoop AwaitLoop(DictationRun& run, std::vector<float> stop_samples) {
  StoppedLoop out;
  const auto start = clock_type::now();
  // The loop ends at once unless it is recognising a closed stretch, whose words are the text's.
  run.loop_done.Wait();
  if (auto handover = run.handover.PopFor(milliseconds(0))) {
    logging::Info("received buffered samples from loop", {{"count", handover->samples.size()}});
    out.rest = std::move(*handover);
  }
  out.handover_wait_ms = MillisSince(start);
  out.rest.samples.insert(out.rest.samples.end(), stop_samples.begin(), stop_samples.end());
  out.running_text = run.TakeText();
  return out;
}

FinalPassResult FinishText(DictationRun& run, const Services& services, LoopRest rest) {
  run.recogniser_ready.Wait();
  const auto start = clock_type::now();
  std::vector<float> samples = std::move(rest.samples);
  float level = LevelFor(run, samples);
  // The loop forgets what it recognised as the speaker stopped when it sees sound after it; sound
  // that only the stop's last drain brought sets that recognition aside here.
  if (run.sound_at_stop.IsSet()) rest.heard.reset();
  // Speech up to the release: what the capture still brings of it is awaited.
  if (samples.empty() || QuietAtEnd(samples, level) < kFinishedAtReleaseSeconds) {
    if (!samples.empty() && !rest.heard) {
      if (std::optional<FinalPassResult> ahead = RecogniseAheadOfTail(run, services, samples, rest.after_cut, level)) {
        ahead->duration_ms = MillisSince(start);
        return *ahead;
      }
    }
    std::vector<float> tail = run.tail.Wait();
    samples.insert(samples.end(), tail.begin(), tail.end());
    level = LevelFor(run, samples);
  }
  const float cut_level = run.quiet_level;
  const CutRules& rules = services.timings.cuts;
  FinalPassResult out;
  std::string text;
  bool after_cut = rest.after_cut;
  if (rest.heard && rest.heard_samples <= samples.size() &&
      Silent(std::span<const float>(samples).subspan(rest.heard_samples), level) &&
      !MayHoldSpeech(*services.recogniser, std::span<const float>(samples).subspan(rest.heard_samples), level)) {
    // The loop recognised the open stretch as the speaker stopped, and only quiet came after it:
    // those are its words, and nothing is recognised after the release.
    StretchRequest request;
    request.after_cut = after_cut;
    request.loud = cut_level;
    request.heard = std::move(rest.heard);
    StretchResult r = RecogniseStretch(*services.recogniser, run.policy,
                                       std::span<const float>(samples).first(rest.heard_samples), request);
    logging::Info("the loop recognised the open stretch as the speaker stopped: no final pass",
                  {{"words", r.words.size()}});
    if (std::string words = JoinWords(r.words); !words.empty()) out.text = services.filter(words);
    out.language = r.language;
    out.duration_ms = MillisSince(start);
    return out;
  }
  while (!samples.empty()) {
    // The open stretch; a longer rest (the loop fell behind) is cut as the loop cuts.
    const std::size_t quiet = LeadingQuiet(samples, cut_level, rules);
    if (quiet > 0) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(quiet));
      after_cut = false;
    }
    const Cut cut = FindCut(samples, cut_level, rules, /*at_end=*/true).value_or(Cut{samples.size(), samples.size()});
    const std::span<const float> stretch = std::span<const float>(samples).first(cut.close);
    if (MayHoldSpeech(*services.recogniser, stretch, level)) {
      logging::Info("processing remaining audio samples in background", {{"count", stretch.size()}});
      StretchRequest request;
      request.after_cut = after_cut;
      request.loud = cut_level;
      StretchResult r = RecogniseStretch(*services.recogniser, run.policy, stretch, request);
      if (r.outcome == StretchResult::Outcome::kFailed) logging::Error("final transcription failed");
      out.language = r.language;
      if (std::string words = JoinWords(r.words); !words.empty()) text += (text.empty() ? "" : " ") + words;
    } else {
      logging::Info("no speech after the last closed stretch: no final pass", {{"count", stretch.size()}});
    }
    if (cut.close >= samples.size() || cut.next == 0) break;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut.next));
    after_cut = cut.forced;
  }
  if (!text.empty()) out.text = services.filter(text);
  out.duration_ms = MillisSince(start);
  return out;
}

}  // namespace velto::dictation
