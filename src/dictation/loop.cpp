#include "dictation/loop.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <span>
#include <utility>

#include "logging/log.h"
#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

using clock_type = std::chrono::steady_clock;

// The longest a tick waits for a quiet stretch at the buffer's end to end or to grow.
constexpr milliseconds kTickPostponement{250};
// How often the capture is looked at while a recognition runs.
constexpr milliseconds kWatchEvery{50};

bool Abandoned(const Result<Recognition>& r) { return !r && r.error().Is(ErrorKind::kCancelled); }

// Ticks fall due at start + k * tick; a tick missed during a long recognition is delivered at
// once afterwards, any further missed ones are dropped: a slow recognition makes the next
// buffer longer, recognitions never queue. Between ticks the capture is drained at every poll,
// and when the speaker has stopped (speech not heard by the last recognition, then a pause)
// the buffer is recognised at once: a release that follows finds that recognition done or
// under way, and when nothing but silence came after it its words are the final pass's. A tick
// that falls just after a word waits a moment (kTickPostponement) for the same reason.
//
// Each turn: Drain (wait, then take the capture), Decide (whether to recognise now), Recognise
// (the whole buffer, watching the capture meanwhile), then Restart (a full buffer) or Commit.
class RollingLoop {
 public:
  RollingLoop(DictationRun& run, const Services& services)
      : run_(run),
        services_(services),
        tick_(services.timings.tick),
        poll_(std::min(services.timings.poll, services.timings.tick)) {}

  void Run() {
    logging::Info("transcription loop started (1.5s ticks, words committed when two recognitions agree)");
    services_.recogniser->ResetPromptContext();
    next_ = clock_type::now() + tick_;
    while (!stopped_ && Drain()) {
      if (!Decide()) continue;
      std::optional<Recognition> result = Recognise();
      if (!result) continue;
      if (!Restart(*result)) Commit(*result);
    }
    HandOver();
  }

 private:
  // Waits for the next poll or tick (at once when a recognition is due) and appends what the
  // capture holds to the buffer. False: the loop ends (stopped, or the stop has the capture).
  bool Drain() {
    const auto now = clock_type::now();
    const auto wake = recognise_now_ ? now : postponed_ ? now + poll_ : std::min(next_, now + poll_);
    const bool cancelled = wake > now ? run_.cancel.WaitFor(std::chrono::ceil<milliseconds>(wake - now))
                                      : run_.cancel.IsSet();
    if (cancelled) return false;
    if (run_.cancel.IsSet()) {
      exit_message_ = "transcription loop stopped (priority check)";
      return false;
    }
    std::lock_guard capture(run_.capture_mu);
    if (run_.capture_stopped) return false;
    if (auto samples = services_.capture->GetSamples()) buffer_.insert(buffer_.end(), samples->begin(), samples->end());
    return true;
  }

  // Whether the buffer is recognised now: a tick fell due, or the speaker stopped after what the
  // last recognition heard. Notes the speaker's loudness and whether the speech ended.
  bool Decide() {
    const auto now = clock_type::now();
    // The speaker's loudness, from the buffer once it holds a second of audio: a tenth of its
    // loud frames is quiet.
    if (buffer_.size() >= kMinRecognitionSamples) run_.quiet_level = transcription::QuietLevel(buffer_);
    level_ = run_.quiet_level;
    // Until the recogniser is ready the buffer only grows; a tick that fell due meanwhile is
    // served as soon as it is.
    if (!run_.recogniser_ready.IsSet()) return false;
    const bool due = now >= next_;
    speech_ended_ = std::exchange(recognise_now_, false) ||
                    (!due && buffer_.size() >= kMinRecognitionSamples && level_ > 0 &&
                     SpeechEndedAfter(buffer_, recognised_, level_));
    postponed_ = false;
    if (!due && !speech_ended_) return false;
    // A tick that falls in a short quiet stretch waits for it to end or to grow long enough to
    // tell that the speaker may have stopped: a recognition that then runs on at a release
    // hears the whole utterance.
    if (due && !speech_ended_ && level_ > 0 && now - next_ < kTickPostponement) {
      const double quiet = QuietAtEnd(buffer_, level_, 0.01);
      if (quiet > 0.03 && quiet < kHeardEndSeconds) {
        postponed_ = true;
        return false;
      }
    }
    while (next_ <= now) next_ += tick_;
    return buffer_.size() >= kMinRecognitionSamples;
  }

  // `within`: zero when the recognition may be the dictation's last (it gets every free
  // processor), else the tick (it keeps the loop's pace on as few processors as do).
  Result<Recognition> RecognizeSamples(std::span<const float> samples, std::function<bool()> abandon,
                                       milliseconds within) {
    try {
      return services_.recogniser->RecognizeWords(
          samples, {.prompt = run_.policy.Prompt(), .abandon = std::move(abandon), .within = within});
    } catch (const std::exception& e) {
      return Fail(std::format("recognition fault: {}", e.what()));
    }
  }

  // Recognises the whole buffer; the audio captured meanwhile is appended to it afterwards. A
  // recognition over the whole buffer runs on after the stop when it heard the end of the speech
  // (the stop abandons it otherwise). While it runs the capture is watched: when speech it does
  // not hear has come and ended, it is superseded by a recognition that hears the whole
  // utterance (a release is likely). At most once in a row, and never for a full buffer (its
  // restart must come), so that a recogniser slower than the speaker's phrases still completes
  // its recognitions. Nothing: no words to commit this turn (superseded, failed, or the loop
  // ends, `stopped_`).
  std::optional<Recognition> Recognise() {
    buffer_seconds_ = static_cast<double>(buffer_.size()) / kSampleRate;
    started_ = clock_type::now();
    if (speech_ended_) next_ = started_ + tick_;
    const bool may_supersede = !superseded_last_ && !run_.policy.NeedsRestart(buffer_seconds_) && level_ > 0;
    superseded_last_ = false;
    std::mutex watch_mu;
    auto watched = clock_type::now();
    bool superseded = false;
    const float level = level_;
    auto abandon = [&]() -> bool {
      if (run_.abandon.IsSet()) return true;
      std::lock_guard watch(watch_mu);
      if (superseded) return true;
      const auto at = clock_type::now();
      if (at - watched < kWatchEvery) return false;
      watched = at;
      std::lock_guard capture(run_.capture_mu);
      if (run_.capture_stopped) return false;  // the stop has the rest of the capture
      if (auto samples = services_.capture->GetSamples()) during_.insert(during_.end(), samples->begin(), samples->end());
      if (level <= 0 || Silent(during_, level)) return false;
      run_.running_heard_end = false;  // speech came after its audio
      superseded = may_supersede && SpeechEndedAfter(during_, 0, level);
      return superseded;
    };
    run_.running_heard_end = QuietAtEnd(buffer_, level_) >= kHeardEndSeconds;
    // One that heard the speaker stop is likely the last: its words stand at a release that
    // follows, so it runs on every free processor.
    const bool likely_last = speech_ended_ || run_.running_heard_end;
    Result<Recognition> result = RecognizeSamples(buffer_, abandon, likely_last ? milliseconds(0) : tick_);
    run_.running_heard_end = false;
    // What was captured meanwhile follows the audio it heard.
    heard_ = buffer_.size();
    buffer_.insert(buffer_.end(), during_.begin(), during_.end());
    during_.clear();
    if (superseded && !run_.cancel.IsSet()) {
      logging::Info("rolling recognition superseded: the speaker stopped after its audio",
                    {{"buffer_s", buffer_seconds_}});
      recognise_now_ = true;
      superseded_last_ = true;
      return std::nullopt;
    }
    if (Abandoned(result) || run_.abandon.IsSet() || superseded) {
      logging::Info("rolling recognition abandoned at the stop");
      stopped_ = true;
      return std::nullopt;
    }
    recognised_ = heard_;
    if (!result) {
      logging::Error("transcription error", {{"error", result.error()}});
      return std::nullopt;
    }
    // Its words can stand for the final pass (a recogniser without word times answers a text
    // alone, and only a final pass makes words of that).
    has_words_ = !result->speech || !result->words.empty() || result->text.empty();
    if (run_.cancel.IsSet()) {
      // Stopped while it ran, and not abandoned: it heard the end of the speech. Words that
      // leave out some of it are no final text.
      if (has_words_ && !run_.policy.SkippedSpeech(result->words, result->pauses, buffer_seconds_)) {
        rest_.kind = LoopRest::Words::kHypothesis;
        if (result->speech) rest_.words = std::move(result->words);
        rest_.pauses = std::move(result->pauses);
        rest_.covered = heard_;
      }
      logging::Info("rolling recognition completed after the stop",
                    {{"buffer_s", buffer_seconds_}, {"took_ms", MillisSince(started_)}});
      stopped_ = true;
      return std::nullopt;
    }
    return std::move(*result);
  }

  // A full buffer: the audio up to its last pause is recognised on its own and taken whole,
  // unless the recogniser skipped speech in it (then the part is taken up to that speech, or
  // narrowed to it and recognised once more). False: the buffer is not full, or has no pause.
  bool Restart(const Recognition& whole) {
    const double restart_at = run_.policy.NeedsRestart(buffer_seconds_)
                                  ? run_.policy.RestartCut(whole.pauses, buffer_seconds_)
                                  : -1;
    if (restart_at <= 0) return false;
    double part_end = restart_at;
    CommitPolicy::RestartTake take;
    Result<Recognition> result = Fail("no recognition");
    for (bool narrowed = false;; narrowed = true) {
      const auto part = std::min(buffer_.size(), static_cast<std::size_t>(std::llround(part_end * kSampleRate)));
      result = RecognizeSamples(std::span<const float>(buffer_).first(part), [this] { return run_.cancel.IsSet(); },
                                tick_);
      if (!result) break;
      take = run_.policy.TakeRestart(result->words, result->pauses, part_end);
      if (take.retry <= 0) break;
      if (narrowed) {  // recognised alone, the narrowed part is taken whole
        take = {part_end, result->words.size()};
        break;
      }
      part_end = take.retry;
    }
    if (Abandoned(result)) {
      logging::Info("rolling recognition abandoned at the stop");
      stopped_ = true;
      return true;
    }
    if (!result) {
      logging::Error("transcription error", {{"error", result.error()}});
      return true;
    }
    result->words.resize(std::min(result->words.size(), take.words));
    const auto cut = std::min(buffer_.size(), static_cast<std::size_t>(std::llround(take.cut * kSampleRate)));
    std::vector<Word> words = run_.policy.Finish(std::move(result->words), result->pauses);
    // Checked against the recognition of the whole buffer, which heard the audio on both sides
    // of the cut, once the next recognition says what follows it.
    run_.policy.MarkRestart(words, whole.words);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
    has_hypothesis_ = false;
    recognised_ = heard_ - cut;
    logging::Info("rolling buffer restarted", {{"buffer_s", buffer_seconds_},
                                               {"took_ms", MillisSince(started_)},
                                               {"committed_words", words.size()},
                                               {"cut_s", take.cut}});
    Append(words);
    return true;
  }

  // Commits what this recognition and the last agree on and drops their audio from the buffer.
  void Commit(Recognition& result) {
    CommitStep step = run_.policy.Update(std::move(result.words), result.pauses, buffer_seconds_, result.speech);
    const auto cut = std::min(heard_, static_cast<std::size_t>(std::llround(step.cut * kSampleRate)));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
    has_hypothesis_ = has_words_;
    covered_ = heard_ - cut;
    recognised_ = covered_;
    logging::Info("rolling recognition", {{"buffer_s", buffer_seconds_},
                                          {"took_ms", MillisSince(started_)},
                                          {"committed_words", step.committed.size()},
                                          {"cut_s", step.cut},
                                          {"speech_ended", speech_ended_}});
    Append(step.committed);
  }

  // Filters newly committed words and appends them to the run's running text.
  void Append(const std::vector<Word>& committed) {
    if (committed.empty()) return;
    std::string filtered = services_.filter(JoinWords(committed));
    if (filtered.empty()) return;
    run_.AppendText(filtered);
    logging::InfoText("backend accumulated text", filtered);
  }

  // Hands what holds no committed word yet to the pipeline.
  void HandOver() {
    logging::Info(exit_message_);
    if (rest_.kind == LoopRest::Words::kNone && has_hypothesis_) {
      rest_.kind = LoopRest::Words::kPending;
      rest_.covered = covered_;
    }
    rest_.samples = std::move(buffer_);
    const std::size_t count = rest_.samples.size();
    if (run_.handover.TryPush(std::move(rest_))) {
      logging::Info("sent buffered samples to flush", {{"count", count}});
    } else {
      logging::Warn("could not send buffered samples (channel full)");
    }
    run_.loop_done.Set();
  }

  DictationRun& run_;
  const Services& services_;
  const milliseconds tick_;
  const milliseconds poll_;
  const char* exit_message_ = "transcription loop stopped";
  bool stopped_ = false;  // the loop ends after this turn

  // The audio after the last committed word: what the next recognition hears.
  std::vector<float> buffer_;
  // The last hypothesis covers the first `covered_` samples of the buffer; its uncommitted words
  // are the policy's pending ones. None before the first recognition and after a restart.
  bool has_hypothesis_ = false;
  std::size_t covered_ = 0;
  LoopRest rest_;
  // Captured while a recognition runs, watched for the speaker stopping; then a recognition
  // is due at once.
  std::vector<float> during_;
  bool recognise_now_ = false;
  // The first samples of the buffer the last recognition heard, usable words or not: the end
  // of speech after them calls for a recognition.
  std::size_t recognised_ = 0;
  bool postponed_ = false;  // a due tick waits for a quiet stretch to end or grow
  bool superseded_last_ = false;
  clock_type::time_point next_;  // when the next tick falls due

  // This turn's: the speaker's loudness, whether the speech ended, the buffer recognised (its
  // length, when, how many samples it had) and whether its recognition can stand for words.
  float level_ = -1;
  bool speech_ended_ = false;
  double buffer_seconds_ = 0;
  clock_type::time_point started_;
  std::size_t heard_ = 0;
  bool has_words_ = false;
};

}  // namespace

void RunRollingLoop(DictationRun& run, const Services& services) { RollingLoop(run, services).Run(); }

}  // namespace velto::dictation
