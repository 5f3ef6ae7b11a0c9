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
// The final pass recognises a rest up to this long at once (after its context, within one of the
// recogniser's 30 s windows): one recognition costs less than two, and hears the rest whole.
constexpr double kFinalPieceSeconds = 18.0;

// The loop's cuts, for the final pass: the rest is cut only beyond kFinalPieceSeconds.
CutRules FinalCuts(const CutRules& loop) {
  CutRules rules = loop;
  rules.longest = std::max(rules.longest, kFinalPieceSeconds);
  return rules;
}
// A late capture that brought nothing for this long has stopped delivering.
constexpr milliseconds kCaptureIdle{500};
// A late capture that brought this much quiet since the release (half a second) is not awaited
// any longer.
constexpr std::size_t kQuietTailSamples = kSampleRate / 2;

// How far behind `when` the capture's samples reach; none when the capture cannot tell.
std::optional<milliseconds> Behind(Capture& capture, clock_type::time_point when) {
  const std::optional<clock_type::time_point> until = capture.DeliveredUntil();
  if (!until) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(when - *until);
}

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
                                                    std::span<const float> samples, bool after_cut, float level,
                                                    const StretchContext& context) {
  const float cut_level = run.quiet_level;
  const CutRules rules = FinalCuts(services.timings.cuts);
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
  request.context = context;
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

FinalPassResult FinishOpenStretch(DictationRun& run, const Services& services, LoopRest rest);

}  // namespace

std::vector<float> DrainAtStop(DictationRun& run, Capture& capture) {
  std::vector<float> samples;
  std::lock_guard lock(run.capture_mu);
  run.capture_stopped = true;
  if (auto s = capture.GetSamples()) samples = std::move(*s);
  if (const float level = run.quiet_level; level > 0 && !Silent(samples, level)) run.sound_at_stop.Set();
  if (const auto behind = Behind(capture, clock_type::now()); behind && *behind > kCaptureLatency) {
    logging::Info("the microphone delivers late: what was said before the release is awaited",
                  {{"behind_ms", behind->count()}});
  }
  return samples;
}

std::vector<float> EndCapture(DictationRun& run, Capture& capture, milliseconds tail_length,
                              std::chrono::steady_clock::time_point stop_time) {
  std::vector<float> tail;
  auto drain = [&] {
    if (std::optional<std::vector<float>> piece = capture.GetSamples()) tail.insert(tail.end(), piece->begin(), piece->end());
  };
  // Words said right up to the release reach the capture a moment later; a capture that
  // delivers late is awaited until its samples reach the release.
  const auto until = stop_time + tail_length;
  const auto latest = stop_time + std::max(tail_length, kLateCaptureLimit);
  auto last_sample = clock_type::now();
  bool late = false;
  for (auto now = clock_type::now(); now < latest; now = clock_type::now()) {
    if (now >= until) {
      const std::optional<milliseconds> behind = Behind(capture, stop_time);
      if (!behind || *behind <= kCaptureLatency) break;
      late = true;
      if (now - last_sample >= kCaptureIdle) {
        logging::Warn("the microphone stopped delivering before the moment of the release",
                      {{"behind_ms", behind->count()}});
        break;
      }
      // Only quiet since the release: the speaker had finished (a microphone that came up late
      // counts its start as behind too).
      if (const float level = run.quiet_level;
          level > 0 && tail.size() >= kQuietTailSamples && Silent(tail, level)) {
        break;
      }
    }
    if (run.tail_cut.WaitFor(std::min(kTailPoll, std::chrono::ceil<milliseconds>((now < until ? until : latest) - now)))) {
      break;
    }
    const std::size_t had = tail.size();
    drain();
    if (tail.size() > had) last_sample = clock_type::now();
  }
  drain();
  if (const auto behind = Behind(capture, stop_time); late && behind) {
    logging::Info("the late microphone's tail", {{"tail_ms", MillisSince(stop_time)},
                                                 {"tail_samples", tail.size()},
                                                 {"still_behind_ms", std::max<long long>(0, behind->count())}});
  }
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
  const std::size_t committed = run.policy.Count();
  const std::string running = run.policy.CommittedText();
  FinalPassResult out = FinishOpenStretch(run, services, std::move(rest));
  // The final pass may have changed how the last committed word is written.
  if (std::string now = run.policy.TextOfFirst(committed); now != running) out.running_text = services.filter(now);
  return out;
}

namespace {

FinalPassResult FinishOpenStretch(DictationRun& run, const Services& services, LoopRest rest) {
  const auto start = clock_type::now();
  std::vector<float> samples = std::move(rest.samples);
  const StretchContext context{rest.context, rest.context_words, rest.context_parts};
  float level = LevelFor(run, samples);
  // The loop forgets what it recognised as the speaker stopped when it sees sound after it; sound
  // that only the stop's last drain brought sets that recognition aside here.
  if (run.sound_at_stop.IsSet()) rest.heard.reset();
  // Speech up to the release: what the capture still brings of it is awaited.
  if (samples.empty() || QuietAtEnd(samples, level) < kFinishedAtReleaseSeconds) {
    if (!samples.empty() && !rest.heard) {
      if (std::optional<FinalPassResult> ahead =
              RecogniseAheadOfTail(run, services, samples, rest.after_cut, level, context)) {
        ahead->duration_ms = MillisSince(start);
        return *ahead;
      }
    }
    std::vector<float> tail = run.tail.Wait();
    samples.insert(samples.end(), tail.begin(), tail.end());
    level = LevelFor(run, samples);
  }
  const float cut_level = run.quiet_level;
  const CutRules rules = FinalCuts(services.timings.cuts);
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
    request.context = context;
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
  // Each piece is heard after the one before it (the first after the loop's context).
  std::vector<float> before(context.samples.begin(), context.samples.end());
  std::size_t before_words = context.words;
  while (!samples.empty()) {
    // The open stretch; a longer rest (the loop fell behind) is cut as the loop cuts.
    const Cut cut = FindCut(samples, cut_level, rules, /*at_end=*/true).value_or(Cut{samples.size(), samples.size()});
    const std::span<const float> stretch = std::span<const float>(samples).first(cut.close);
    std::size_t words = 0;
    if (MayHoldSpeech(*services.recogniser, stretch, level)) {
      logging::Info("processing remaining audio samples in background", {{"count", stretch.size()}});
      StretchRequest request;
      request.after_cut = after_cut;
      request.loud = cut_level;
      request.context = {before, before_words, {}};
      StretchResult r = RecogniseStretch(*services.recogniser, run.policy, stretch, request);
      if (r.outcome == StretchResult::Outcome::kFailed) logging::Error("final transcription failed");
      out.language = r.language;
      words = r.words.size();
      if (std::string joined = JoinWords(r.words); !joined.empty()) text += (text.empty() ? "" : " ") + joined;
    } else {
      logging::Info("no speech after the last closed stretch: no final pass", {{"count", stretch.size()}});
    }
    if (cut.close >= samples.size() || cut.next == 0) break;
    before.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut.next));
    before_words = words;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut.next));
    after_cut = cut.forced && cut.next < cut.close;
  }
  if (!text.empty()) out.text = services.filter(text);
  out.duration_ms = MillisSince(start);
  return out;
}

}  // namespace

}  // namespace velto::dictation
