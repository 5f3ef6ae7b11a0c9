#include "dictation/loop.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <span>
#include <utility>

#include "dictation/stretch.h"
#include "logging/log.h"
#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

using clock_type = std::chrono::steady_clock;

// Audio that ends in this much quiet after speech: the speaker may have stopped, and the open
// stretch is recognised at once (a release that follows needs no recognition after it).
constexpr double kStoppedSeconds = 0.2;
// How often the capture is looked at while a recognition runs.
constexpr milliseconds kWatchEvery{50};
// The speaker's loudness is judged on this much of the latest audio.
constexpr std::size_t kLevelSamples = 10 * kSampleRate;
// The audio is taken into the open stretch this much at a time, at fixed places of the dictation
// (50 ms), and the speaker's loudness and the cuts are judged after each step: where a stretch
// ends depends on the audio alone, not on how it arrived or how far behind the recognitions are.
constexpr std::size_t kStepSamples = kSampleRate / 20;
// A closed stretch is heard again before the stretches that begin at most this long after it.
// More of the dictation heard before a stretch brings its words nearer to what one pass writes,
// but each second of it is written again (18 s made the loop fall behind at 4 processors).
constexpr std::size_t kContextSamples = 10 * kSampleRate;

// Each turn: Drain (wait for the next poll, take the capture), Admit what it brought step by
// step, then Close a stretch when the audio says the speaker paused (or speech went on too long
// without a pause), else at a tick Roll: recognise the open stretch for the live text. A closed
// stretch is recognised on every free processor (the speaker may be about to let go), and runs
// on after the stop; the open stretch's recognition keeps the tick's pace on fewer, and gives
// way at the stop, as soon as a stretch can be closed, or when the speaker stops. Ticks fall due
// at start + k * tick; missed ones are dropped.
class RollingLoop {
 public:
  RollingLoop(DictationRun& run, const Services& services)
      : run_(run),
        services_(services),
        rules_(services.timings.cuts),
        tick_(services.timings.tick),
        poll_(std::min(services.timings.poll, services.timings.tick)) {}

  void Run() {
    logging::Info("transcription loop started (stretches closed where the speaker pauses)");
    services_.recogniser->ResetPromptContext();
    next_ = clock_type::now() + tick_;
    while (!stopped_ && Drain()) {
      // Until the recogniser is ready the audio only waits.
      if (!run_.recogniser_ready.IsSet()) continue;
      std::optional<Cut> cut = Admit();
      if (cut && clock_type::now() >= failed_until_) {
        Close(*cut);
        again_ = true;  // a second stretch may be closed at once
        continue;
      }
      if (!heard_tried_ && Stopped()) {
        Hear();
        continue;
      }
      const auto now = clock_type::now();
      if (now < next_) continue;
      while (next_ <= now) next_ += tick_;
      Roll();
    }
    HandOver();
  }

 private:
  // Waits for the next poll (not after a closed stretch) and appends what the capture holds.
  // False: the loop ends (stopped, or the stop has the capture).
  bool Drain() {
    const bool at_once = std::exchange(again_, false);
    const bool cancelled = at_once ? run_.cancel.IsSet() : run_.cancel.WaitFor(poll_);
    if (cancelled) return false;
    std::lock_guard capture(run_.capture_mu);
    if (run_.capture_stopped) return false;
    if (auto samples = services_.capture->GetSamples()) Add(*samples);
    return true;
  }

  // Captured samples wait to be admitted into the open stretch.
  void Add(const std::vector<float>& samples) {
    if (heard_tried_ && level_ > 0 && !Silent(samples, level_)) {
      heard_.reset();  // speech after what it heard
      heard_tried_ = false;
    }
    waiting_.insert(waiting_.end(), samples.begin(), samples.end());
  }

  // Takes the waiting audio into the open stretch a step at a time until a stretch can be closed
  // (its cut), or less than a step waits. After each step the speaker's loudness is judged (the
  // QuietLevel of the latest 10 s of audio, once a second was heard). No audio is left out: the
  // quiet before the speech belongs to the stretch.
  std::optional<Cut> Admit() {
    std::size_t taken = 0;
    std::optional<Cut> cut = FindCut(buffer_, level_, rules_);  // one that could not be closed yet
    while (!cut && waiting_.size() - taken >= kStepSamples) {
      const auto from = waiting_.begin() + static_cast<std::ptrdiff_t>(taken);
      const auto to = from + static_cast<std::ptrdiff_t>(kStepSamples);
      buffer_.insert(buffer_.end(), from, to);
      recent_.insert(recent_.end(), from, to);
      taken += kStepSamples;
      if (recent_.size() > kLevelSamples) {
        recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(kLevelSamples));
      }
      // The level follows the speaker both ways: one who starts loud and goes on softly has the
      // soft words heard as speech once the loud ones are 10 s past.
      if (recent_.size() >= kMinRecognitionSamples) {
        level_ = transcription::QuietLevel(recent_);
        run_.quiet_level = level_;
      }
      cut = FindCut(buffer_, level_, rules_);
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(taken));
    return cut;
  }

  // Whether the buffer ends in kStoppedSeconds of quiet after speech.
  bool Stopped() const { return EndsInPause(buffer_); }
  bool EndsInPause(std::span<const float> audio) const {
    return level_ > 0 && audio.size() >= kMinRecognitionSamples / 2 && QuietAtEnd(audio, level_) >= kStoppedSeconds &&
           !Silent(audio, level_);
  }

  // The speaker may have stopped: the open stretch is recognised at once on every free processor.
  // It runs on after the stop, and gives way when speech comes after its audio. Its words stand
  // for the closed stretch (or the final pass) as long as nothing but quiet follows.
  void Hear() {
    heard_tried_ = true;
    const auto started = clock_type::now();
    auto watched = started;
    auto abandon = [&]() -> bool {
      // After the stop the loop no longer sees the capture: the stop tells of sound after it.
      if (run_.abandon.IsSet() || run_.sound_at_stop.IsSet()) return true;
      if (!Watch(watched)) return false;
      std::lock_guard lock(during_mu_);
      return !Silent(during_, level_);
    };
    // The audio up to the quiet kept after the speech, as a stretch closed at this pause ends.
    std::size_t covered = buffer_.size();
    if (const auto quiet = TrailingQuiet(buffer_, level_)) {
      const auto kept = static_cast<std::size_t>(std::lround((quiet->start + rules_.keep) * 100)) * (kSampleRate / 100);
      covered = std::min(covered, kept);
    }
    StretchRequest request;
    request.abandon = abandon;
    request.loud = level_;
    request.context = Context();
    Result<Recognition> r =
        HearStretch(*services_.recogniser, run_.policy, std::span<const float>(buffer_).first(covered), request);
    TakeDuring();  // speech in it forgets the recognition
    if (!r) {
      if (!r.error().Is(ErrorKind::kCancelled)) {
        logging::Error("transcription error", {{"error", r.error()}});
      } else if (run_.sound_at_stop.IsSet()) {
        logging::Info("the recognition as the speaker stopped gave way: speech came up to the release");
      }
      return;
    }
    if (!heard_tried_) return;
    heard_ = std::move(*r);
    heard_samples_ = covered;
    logging::Info("recognised as the speaker stopped", {{"buffer_s", static_cast<double>(covered) / kSampleRate},
                                                        {"took_ms", MillisSince(started)}});
  }

  // Asked while a recognition runs: takes what the capture brought meanwhile (into during_).
  // True when it brought something.
  bool Watch(clock_type::time_point& watched) {
    const auto at = clock_type::now();
    if (at - watched < kWatchEvery) return false;
    watched = at;
    std::lock_guard capture(run_.capture_mu);
    if (run_.capture_stopped) return false;  // the stop has the rest of the capture
    auto samples = services_.capture->GetSamples();
    if (!samples) return false;
    std::lock_guard during(during_mu_);
    during_.insert(during_.end(), samples->begin(), samples->end());
    return true;
  }

  // What was captured during a recognition follows the audio it heard.
  void TakeDuring() {
    std::vector<float> during;
    {
      std::lock_guard lock(during_mu_);
      during.swap(during_);
    }
    Add(during);
  }

  // Recognises the stretch before the cut on its own and commits its words; the buffer then
  // goes on after the cut. Abandoned (a next dictation started), the buffer stays whole; failed,
  // it stays whole until the next tick.
  void Close(const Cut& cut) {
    const auto started = clock_type::now();
    const double stretch_seconds = static_cast<double>(cut.close) / kSampleRate;
    auto watched = started;
    StretchRequest request;
    // A stretch cut through speech that goes on is recognised at the tick's pace on few
    // processors; the user who lets go meanwhile would wait for it: it gives way at the stop, and
    // the final pass recognises it on every free processor.
    request.abandon = [this, &watched, forced = cut.forced] {
      if (run_.abandon.IsSet() || (forced && run_.cancel.IsSet())) return true;
      Watch(watched);
      return false;
    };
    // A stretch closed at a pause is likely the dictation's last: every free processor.
    request.within = cut.forced ? tick_ : milliseconds(0);
    request.after_cut = after_cut_;
    request.loud = level_;
    request.context = Context();
    // What the loop recognised as the speaker stopped is this stretch when nothing loud follows.
    if (heard_ && !cut.forced && Silent(std::span<const float>(buffer_).subspan(std::min(cut.close, heard_samples_)), level_)) {
      request.heard = std::move(heard_);
    }
    heard_.reset();
    heard_tried_ = false;
    StretchResult result =
        RecogniseStretch(*services_.recogniser, run_.policy, std::span<const float>(buffer_).first(cut.close), request);
    if (result.outcome == StretchResult::Outcome::kAbandoned) {
      logging::Info(run_.abandon.IsSet() ? "stretch recognition abandoned: a new dictation started"
                                         : "stretch recognition gave way to the stop: the final pass hears it");
      TakeDuring();
      stopped_ = true;
      return;
    }
    if (result.outcome == StretchResult::Outcome::kFailed) {
      TakeDuring();
      failed_until_ = next_;
      return;
    }
    const double from_seconds = static_cast<double>(passed_) / kSampleRate;
    Remember(std::span<const float>(buffer_).first(cut.next), result.words.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut.next));
    passed_ += cut.next;
    after_cut_ = cut.forced && cut.next < cut.close;
    TakeDuring();
    logging::Info("stretch closed", {{"from_s", from_seconds},
                                     {"stretch_s", stretch_seconds},
                                     {"took_ms", MillisSince(started)},
                                     {"committed_words", result.words.size()},
                                     {"forced", cut.forced},
                                     {"again_in_parts", result.again}});
    Append(result.words);
  }

  // Recognises the open stretch for the live text (the recogniser tells the pages what it
  // writes); nothing is committed. It gives way at the stop, once a stretch can be closed, and
  // when the speaker stops: the open stretch is then recognised at once on every free processor.
  void Roll() {
    if (heard_tried_ || buffer_.size() < kMinRecognitionSamples || level_ <= 0 || Silent(buffer_, level_)) return;
    if (clock_type::now() < failed_until_) return;
    const auto started = clock_type::now();
    auto watched = started;
    std::vector<float> heard;  // the buffer with what came meanwhile, to look for a pause in
    auto abandon = [&]() -> bool {
      if (run_.abandon.IsSet() || run_.cancel.IsSet()) return true;
      if (!Watch(watched)) return false;
      {
        std::lock_guard lock(during_mu_);
        heard.assign(buffer_.begin(), buffer_.end());
        heard.insert(heard.end(), waiting_.begin(), waiting_.end());
        heard.insert(heard.end(), during_.begin(), during_.end());
      }
      // What the next turn will have admitted: whole steps.
      const std::span<const float> next_turn =
          std::span<const float>(heard).first(buffer_.size() + (heard.size() - buffer_.size()) / kStepSamples * kStepSamples);
      return FindCut(next_turn, level_, rules_).has_value() || EndsInPause(next_turn);
    };
    Result<Recognition> r = Fail("no recognition");
    try {
      r = services_.recogniser->RecognizeWords(
          buffer_, {.prompt = run_.policy.Prompt(), .abandon = abandon, .within = tick_, .loud = level_});
    } catch (const std::exception& e) {
      r = Fail(std::string("recognition fault: ") + e.what());
    }
    const double buffer_seconds = static_cast<double>(buffer_.size()) / kSampleRate;
    TakeDuring();
    if (!r && r.error().Is(ErrorKind::kCancelled)) {
      logging::Info("rolling recognition gave way", {{"buffer_s", buffer_seconds}});
      again_ = true;  // what it gave way to comes at once
      return;
    }
    if (!r) {
      logging::Error("transcription error", {{"error", r.error()}});
      return;
    }
    logging::Info("rolling recognition", {{"buffer_s", buffer_seconds}, {"took_ms", MillisSince(started)}});
  }

  // The run's running text: every committed word, filtered (a stretch may change how the last
  // word before it is written).
  void Append(const std::vector<Word>& committed) {
    if (committed.empty()) return;
    run_.SetText(services_.filter(run_.policy.CommittedText()));
    logging::InfoText("backend accumulated text", JoinWords(committed));
  }

  // Keeps a closed stretch's audio as the context of the stretches after it: the stretches that
  // begin at most kContextSamples (10 s) before the open one (at least the last).
  void Remember(std::span<const float> stretch, std::size_t words) {
    said_.push_back({std::vector<float>(stretch.begin(), stretch.end()), words});
    std::vector<std::size_t> lengths;
    for (const Said& s : said_) lengths.push_back(s.samples.size());
    const std::size_t kept = StretchesHeardAgain(lengths, kContextSamples);
    said_.erase(said_.begin(), said_.end() - static_cast<std::ptrdiff_t>(kept));
    context_.clear();
    context_words_ = 0;
    context_parts_.clear();
    for (const Said& s : said_) {
      context_.insert(context_.end(), s.samples.begin(), s.samples.end());
      context_words_ += s.words;
      context_parts_.push_back({s.samples.size(), s.words});
    }
  }
  StretchContext Context() const { return {context_, context_words_, context_parts_}; }

  // Hands the open stretch to the pipeline.
  void HandOver() {
    logging::Info("transcription loop stopped");
    TakeDuring();
    buffer_.insert(buffer_.end(), waiting_.begin(), waiting_.end());
    LoopRest rest{std::move(buffer_), after_cut_, std::move(heard_), heard_samples_, std::move(context_), context_words_,
                  std::move(context_parts_)};
    const std::size_t count = rest.samples.size();
    if (run_.handover.TryPush(std::move(rest))) {
      logging::Info("sent buffered samples to flush", {{"count", count}});
    } else {
      logging::Warn("could not send buffered samples (channel full)");
    }
    run_.loop_done.Set();
  }

  DictationRun& run_;
  const Services& services_;
  const CutRules rules_;
  const milliseconds tick_;
  const milliseconds poll_;
  bool stopped_ = false;  // the loop ends after this turn
  bool again_ = false;    // the next turn does not wait for the poll

  // The audio after the last closed stretch: the open stretch, and captured audio not yet
  // admitted into it.
  std::vector<float> buffer_;
  std::vector<float> waiting_;
  std::size_t passed_ = 0;  // samples of the dictation before it
  bool after_cut_ = false;  // it begins in the overlap of a cut through speech
  // The recognition of its first heard_samples_ as the speaker stopped, while nothing loud came
  // after them; tried once until speech comes again.
  std::optional<Recognition> heard_;
  std::size_t heard_samples_ = 0;
  bool heard_tried_ = false;
  // The stretches closed last, heard again before the next (Remember): their audio, and how many
  // committed words each gave.
  struct Said {
    std::vector<float> samples;
    std::size_t words = 0;
  };
  std::deque<Said> said_;
  std::vector<float> context_;  // their audio, in order
  std::size_t context_words_ = 0;
  std::vector<ContextPart> context_parts_;
  // The latest audio, for the speaker's loudness, and that loudness's quiet level.
  std::vector<float> recent_;
  float level_ = -1;
  // Captured while a recognition runs; appended to the buffer after it.
  std::mutex during_mu_;  // a leaf; guards during_ (the recognition's abandon check and the loop)
  std::vector<float> during_;
  clock_type::time_point next_;          // when the next tick falls due
  clock_type::time_point failed_until_;  // a failed recognition is not tried again before
};

}  // namespace

void RunRollingLoop(DictationRun& run, const Services& services) { RollingLoop(run, services).Run(); }

}  // namespace velto::dictation
