#include "dictation/stop.h"

#include <algorithm>
#include <format>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "logging/log.h"
#include "transcription/pauses.h"

namespace velto::dictation {
namespace {

using clock_type = std::chrono::steady_clock;

// How often the capture is drained during the tail.
constexpr milliseconds kTailPoll{20};
// How long after the release the capture may still bring what was said before it.
constexpr milliseconds kTailLatency{150};

// What counts as quiet in the audio of a stop: judged against its own loud frames and against
// the loop's judgement of the speaker, whichever is stricter.
float LevelFor(const DictationRun& run, std::span<const float> samples) {
  const float own = transcription::QuietLevel(samples);
  const float loop = run.quiet_level;
  return loop > 0 ? std::min(own, loop) : own;
}

// The final pass over what the loop had not committed.
class FinalPass {
 public:
  FinalPass(DictationRun& run, const Services& services) : run_(run), services_(services) {}

  FinalPassResult Finish(LoopRest rest) {
    run_.recogniser_ready.Wait();
    std::vector<float> samples = std::move(rest.samples);
    const std::size_t heard = samples.size();
    const double covered_seconds = static_cast<double>(rest.covered) / kSampleRate;
    const bool whole = rest.kind == LoopRest::Words::kHypothesis ||
                       (rest.kind == LoopRest::Words::kPending && !run_.policy.PendingSkipsSpeech());
    if (whole && HeardTheEnd(samples, rest.covered, LevelFor(run_, samples)) &&
        !SpeechAfter(samples, covered_seconds)) {
      // The loop's last recognition heard the speaker stop and only silence came after it: its
      // words are what a final pass would find, unless the capture tail holds speech after all.
      std::vector<float> tail = run_.tail.Wait();
      samples.insert(samples.end(), tail.begin(), tail.end());
      if (tail.empty() || SilentFrom(samples, heard, covered_seconds)) {
        std::vector<Word> words = rest.kind == LoopRest::Words::kPending ? run_.policy.TakePending()
                                                                         : run_.policy.Finish(std::move(rest.words), rest.pauses);
        logging::Info("the last rolling recognition heard the end of the speech: no final pass",
                      {{"words", words.size()}});
        FinalPassResult out;
        if (std::string text = JoinWords(words); !text.empty()) out.text = services_.filter(text);
        return out;
      }
      logging::Info("speech in the capture tail: recognising the rest again", {{"count", tail.size()}});
      return Recognise(run_.policy, samples);
    }
    // The key went up while a word was said or as it ended: what was heard up to the release is
    // recognised at once, with a copy of the commit policy, while the tail is captured. It gives
    // way as soon as sound comes in the tail, and stands when the whole tail is silent.
    const float level = LevelFor(run_, samples);
    std::vector<float> heard_samples = samples;  // with the tail as it comes in
    long long spent_ms = 0;
    if (QuietAtEnd(samples, level) < kFinishedAtReleaseSeconds) {
      CommitPolicy policy = run_.policy;
      FinalPassResult out = Recognise(policy, samples, TailSounds(level, heard, heard_samples));
      if (!out.abandoned) {
        WithTail(samples);
        if (SilentAfter(samples, heard)) {
          run_.policy = std::move(policy);
          return out;
        }
        return Again(samples, heard, out.duration_ms);
      }
      spent_ms = out.duration_ms;
    }
    // The speaker has finished once the audio, with the tail so far, ends in quiet: what was heard
    // until then is recognised while the rest of the tail is captured, and stands when that rest
    // is silent. A tail that never falls quiet is waited for and recognised with the rest.
    bool finished = QuietAtEnd(heard_samples, level) >= kFinishedAtReleaseSeconds;
    while (!finished) {
      std::optional<std::vector<float>> piece = run_.tail_pieces.Pop();
      if (!piece) break;  // the whole tail is in
      heard_samples.insert(heard_samples.end(), piece->begin(), piece->end());
      finished = QuietAtEnd(heard_samples, level) >= kFinishedAtReleaseSeconds;
    }
    if (!finished) {
      std::vector<float> tail = run_.tail.Wait();
      samples.insert(samples.end(), tail.begin(), tail.end());
      FinalPassResult out = Recognise(run_.policy, samples);
      out.duration_ms += spent_ms;
      return out;
    }
    const std::size_t recognised = heard_samples.size();
    CommitPolicy policy = run_.policy;
    FinalPassResult out = Recognise(policy, heard_samples, SoundInTail(level, recognised - heard));
    WithTail(samples);
    if (!out.abandoned && SilentAfter(samples, recognised)) {
      run_.policy = std::move(policy);
      out.duration_ms += spent_ms;
      return out;
    }
    return Again(samples, heard, out.duration_ms + spent_ms);
  }

 private:
  // Whether the voice-activity model, where there is one, hears speech going on after `seconds`
  // into the samples: loudness alone misses soft words.
  bool SpeechAfter(std::span<const float> samples, double seconds) {
    // The voice-activity model looks at the last second before that point and what follows.
    const double from = std::max(0.0, seconds - 1.0);
    const auto first = std::min(samples.size(), static_cast<std::size_t>(from * kSampleRate));
    const auto spans = services_.recogniser->SpeechIn(samples.subspan(first));
    if (!spans) return false;
    return std::any_of(spans->begin(), spans->end(), [&](const transcription::Span& s) {
      return from + s.end > seconds + kSpeechOverhangSeconds;
    });
  }

  // Whether `samples` are silent from sample `from` on: quiet by loudness, and no speech after
  // `voice_from` seconds for the voice-activity model.
  bool SilentFrom(std::span<const float> samples, std::size_t from, double voice_from) {
    return QuietFrom(samples, from, LevelFor(run_, samples)) && !SpeechAfter(samples, voice_from);
  }

  // Appends the whole capture tail, once it is in, to `samples`.
  void WithTail(std::vector<float>& samples) {
    std::vector<float> tail = run_.tail.Wait();
    samples.insert(samples.end(), tail.begin(), tail.end());
  }

  // Whether `samples` are silent after their first `recognised`: a recognition of those stands.
  bool SilentAfter(std::span<const float> samples, std::size_t recognised) {
    return samples.size() <= recognised ||
           SilentFrom(samples, recognised, static_cast<double>(recognised) / kSampleRate);
  }

  // The recognition of all the samples, the tail with them, after one that did not stand (and
  // took `spent_ms`); `heard` of them came before the tail.
  FinalPassResult Again(const std::vector<float>& samples, std::size_t heard, long long spent_ms) {
    logging::Info("speech in the capture tail: recognising the rest again", {{"count", samples.size() - heard}});
    FinalPassResult again = Recognise(run_.policy, samples);
    again.duration_ms += spent_ms;
    return again;
  }

  // Asked while the recognition that starts at the release goes on: takes the pieces of the tail
  // that came meanwhile onto `heard_samples` (which hold the first `heard` samples already), and
  // is true (give way) as soon as they hold a frame louder than `level`.
  std::function<bool()> TailSounds(float level, std::size_t heard, std::vector<float>& heard_samples) {
    struct Verdict {
      std::mutex mu;
      bool sound = false;  // guarded by mu, as heard_samples while the recognition runs
    };
    auto verdict = std::make_shared<Verdict>();
    return [this, verdict, level, heard, &heard_samples] {
      std::lock_guard lock(verdict->mu);
      if (verdict->sound) return true;
      // Asked between the steps of the recognition: the tail is judged again only when a piece
      // of it came.
      bool came = false;
      while (std::optional<std::vector<float>> piece = run_.tail_pieces.TryPop()) {
        heard_samples.insert(heard_samples.end(), piece->begin(), piece->end());
        came = true;
      }
      if (came) verdict->sound = !Silent(std::span<const float>(heard_samples).subspan(heard), level);
      return verdict->sound;
    };
  }

  // Asked while the recognition that runs during the tail goes on: true (give way) once the
  // tail is in and holds a frame louder than `level` after its first `heard` samples.
  std::function<bool()> SoundInTail(float level, std::size_t heard) {
    struct Verdict {
      std::mutex mu;
      std::optional<bool> sound;  // guarded by mu; known once the tail is in
    };
    auto verdict = std::make_shared<Verdict>();
    return [this, verdict, level, heard] {
      std::lock_guard lock(verdict->mu);
      if (!verdict->sound) {
        std::optional<std::vector<float>> tail = run_.tail.TryGet();
        if (!tail) return false;
        verdict->sound = !Silent(std::span<const float>(*tail).subspan(std::min(heard, tail->size())), level);
      }
      return *verdict->sound;
    };
  }

  // One recognition of `samples` with `policy`'s committed text as prompt; its words, filtered.
  // `abandon` may make it give way (the result is then marked abandoned).
  FinalPassResult Recognise(CommitPolicy& policy, const std::vector<float>& samples,
                            std::function<bool()> abandon = nullptr) {
    const auto start = clock_type::now();
    FinalPassResult out;
    if (!samples.empty()) {
      logging::Info("processing remaining audio samples in background", {{"count", samples.size()}});
      Result<Recognition> r = Fail("recognition fault");
      try {
        r = services_.recogniser->RecognizeWords(samples, {.prompt = policy.Prompt(), .abandon = std::move(abandon)});
      } catch (const std::exception& e) {
        r = Fail(std::format("recognition fault: {}", e.what()));
      }
      if (!r && r.error().Is(ErrorKind::kCancelled)) {
        logging::Info("final recognition gave way: sound in the capture tail");
        out.abandoned = true;
      } else if (!r) {
        logging::Error("final transcription error", {{"error", r.error()}});
      } else {
        out.language = r->language;
        // Every word of the final pass, less a repeat of the committed ones; a recogniser
        // without word times answers its text alone.
        std::string text = r->words.empty() ? r->text : JoinWords(policy.Finish(std::move(r->words), r->pauses));
        if (!text.empty()) out.text = services_.filter(text);
      }
    }
    out.duration_ms = MillisSince(start);
    return out;
  }

  DictationRun& run_;
  const Services& services_;
};

}  // namespace

std::vector<float> DrainAtStop(DictationRun& run, Capture& capture) {
  std::vector<float> samples;
  std::lock_guard lock(run.capture_mu);
  run.capture_stopped = true;
  if (auto s = capture.GetSamples()) samples = std::move(*s);
  const float level = run.quiet_level;
  if (!run.running_heard_end || level <= 0 || !Silent(samples, level)) run.abandon.Set();
  return samples;
}

std::vector<float> EndCapture(DictationRun& run, Capture& capture, milliseconds tail_length,
                              std::chrono::steady_clock::time_point stop_time) {
  std::vector<float> tail;
  // The capture is drained as the tail comes, and each piece handed on at once: the final pass
  // starts as soon as the speaker has finished.
  auto drain = [&] {
    std::optional<std::vector<float>> piece = capture.GetSamples();
    if (!piece || piece->empty()) return;
    tail.insert(tail.end(), piece->begin(), piece->end());
    if (!run.tail_pieces.TryPush(std::move(*piece))) run.tail_pieces.Close();  // then the whole tail is waited for
  };
  // The speaker has finished once the tail, past what the capture may still bring of what was
  // said before the release, ends in quiet (or is quiet throughout): the tail ends there.
  const float level = run.quiet_level;
  auto finished = [&](clock_type::time_point now) {
    if (level <= 0 || now - stop_time < std::min(kTailLatency, tail_length)) return false;
    const double seconds = static_cast<double>(tail.size()) / kSampleRate;
    const double quiet = QuietAtEnd(tail, level, 0.01);
    return quiet >= kFinishedAtReleaseSeconds || (seconds > 0 && quiet >= seconds - 0.01);
  };
  try {
    // Words said right up to the release reach the capture a moment later.
    const auto until = stop_time + tail_length;
    for (auto now = clock_type::now(); now < until && !finished(now); now = clock_type::now()) {
      if (run.tail_cut.WaitFor(std::min(kTailPoll, std::chrono::ceil<milliseconds>(until - now)))) break;
      drain();
    }
    drain();
  } catch (...) {
    run.tail_pieces.Close();
    throw;
  }
  run.tail_pieces.Close();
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
  // The loop ends at once: the stop abandoned its running recognition, which lets go between
  // two steps of its computation, unless it heard the end of the speech (its words are then the
  // text, and waiting for them is waiting for the text).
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
  return FinalPass(run, services).Finish(std::move(rest));
}

}  // namespace velto::dictation
