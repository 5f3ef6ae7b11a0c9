#include "support/human_speech.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "audio/wav.h"
#include "support/test_support.h"

namespace velto::testing {
namespace {

constexpr double kRate = 16000;

// The recordings (NOTICE.md in the speech folder): a LibriVox reader of "Sense and Sensibility",
// chapter 1, with her utterances cut apart; one speaker's spontaneous speech in three takes, cut
// at the pauses of its time-aligned transcripts; one LibriSpeech utterance.
constexpr const char* k0870 = "librivox-sense-and-sensibility-0870.wav";
constexpr const char* k0880 = "librivox-sense-and-sensibility-0880.wav";
constexpr const char* k0890 = "librivox-sense-and-sensibility-0890.wav";
constexpr const char* k0920 = "librivox-sense-and-sensibility-0920.wav";
constexpr const char* k0930 = "librivox-sense-and-sensibility-0930.wav";
constexpr const char* kAcoustic = "mfa-acoustic-corpus.wav";
constexpr const char* kCold = "mfa-cold-corpus.wav";
constexpr const char* kCold3 = "mfa-cold-corpus3.wav";
constexpr const char* kLongStop = "mfa-longstop.wav";
constexpr const char* kLibriSpeech = "librispeech-61-70968-0000.wav";

const SpeechClip austen[] = {
    {k0870, 0, 7.10,
     "And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do for "
     "them."},
    {k0880, 0, 2.99, "He was not an ill-disposed young man,"},
    {k0890, 0, 5.30, "unless to be rather cold-hearted and rather selfish is to be ill-disposed."},
    {k0920, 0, 6.05, "Had he married a more amiable woman, he might have been made still more respectable than he was;"},
    {k0930, 0, 3.29, "he might even have been made amiable himself."},
};
const SpeechClip acoustic[] = {
    {kAcoustic, 1.01, 7.59,
     "This is the acoustic corpus. I'm talking pretty fast here, there's nothing going else going on, we're just, "
     "you know, there's some speech errors, but who cares."},
    {kAcoustic, 7.97, 17.26, "This is me talking really slow and slightly lower in intensity, we're just saying some words."},
    {kAcoustic, 18.31, 25.30, "And here's some more words, words, words, words, and that should be all, thanks."},
};
const SpeechClip cold[] = {
    {kCold, 0, 12.85,
     "So this is the sick corpus, I have a cold, so I probably sound quite different than the acoustic corpus. The "
     "recording environment is also quite different,"},
    {kCold, 13.43, 17.14, "and I'm saying a bunch of different words that I did not say in the original one."},
    {kCold, 19.60, 24.78, "And here's a long pause, and I think this is probably good. Alright, thanks."},
};
const SpeechClip cold3[] = {
    {kCold3, 0.83, 5.97, "Alright, so this is the sick corpus, hopefully the recording levels are okay."},
    {kCold3, 6.47, 14.07,
     "I have a cold, so this probably sounds a lot different than the acoustic corpus, and I'm also saying a bunch "
     "of different words."},
    {kCold3, 15.34, 16.92, "I think I'm probably gonna cough here."},
    {kCold3, 17.87, 21.62, "Yeah, so that just happened, and that should be good."},
    {kCold3, 21.81, 22.75, "Alright, thanks."},
};
// The spontaneous takes whole, as recorded: the speaker starts loud and close to the microphone
// and goes on more softly.
const SpeechClip acoustic_take = {kAcoustic, 0, 26.72,
                                  "This is the acoustic corpus. I'm talking pretty fast here, there's nothing going else "
                                  "going on, we're just, you know, there's some speech errors, but who cares. This is me "
                                  "talking really slow and slightly lower in intensity, we're just saying some words. And "
                                  "here's some more words, words, words, words, and that should be all, thanks."};
const SpeechClip acoustic_opening = {kAcoustic, 0, 2.9, "This is the acoustic corpus."};
const SpeechClip cold_take = {kCold, 0, 25.71,
                              "So this is the sick corpus, I have a cold, so I probably sound quite different than the "
                              "acoustic corpus. The recording environment is also quite different, and I'm saying a bunch "
                              "of different words that I did not say in the original one. And here's a long pause, and I "
                              "think this is probably good. Alright, thanks."};
const SpeechClip cold3_take = {kCold3, 0, 24.64,
                               "Alright, so this is the sick corpus, hopefully the recording levels are okay. I have a "
                               "cold, so this probably sounds a lot different than the acoustic corpus, and I'm also "
                               "saying a bunch of different words. I think I'm probably gonna cough here. Yeah, so that "
                               "just happened, and that should be good. Alright, thanks."};
const SpeechClip librispeech = {kLibriSpeech, 0, 4.905,
                                "He began a confused complaint against the wizard who had vanished behind the curtain "
                                "on the left."};
const SpeechClip long_stop = {kLongStop, 0.95, 3.20, "This is a long stop."};

constexpr double kOwnPause = -1;

std::vector<SpokenPart> WithPauses(std::initializer_list<SpeechClip> clips, std::initializer_list<double> pauses) {
  std::vector<SpokenPart> out;
  auto pause = pauses.begin();
  for (const SpeechClip& c : clips) out.push_back({c, pause != pauses.end() ? *pause++ : 0.0});
  return out;
}

void Fade(std::vector<float>& out, std::size_t from, std::size_t to, bool in) {
  const std::size_t n = to - from;
  for (std::size_t i = 0; i < n; ++i) {
    const float gain = static_cast<float>(i) / static_cast<float>(n);
    out[from + i] *= in ? gain : 1.0f - gain;
  }
}

std::size_t At(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }

// Brown noise (white noise integrated, with a slow leak) at `db` of full scale, root mean square,
// added to the samples; the same noise every time (its own generator).
void AddBrownNoise(std::vector<float>& samples, double db) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto white = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
  };
  std::vector<double> noise(samples.size());
  double x = 0, sum = 0;
  for (double& n : noise) {
    x = 0.998 * x + 0.05 * white();
    n = x;
    sum += x * x;
  }
  if (noise.empty() || sum <= 0) return;
  const double gain = std::pow(10.0, db / 20) / std::sqrt(sum / static_cast<double>(noise.size()));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(noise[i] * gain);
}

}  // namespace

const std::vector<HumanRecording>& HumanDictations() {
  static const std::vector<HumanRecording> all = {
      {"two-speakers", "two speakers, pauses of 0.3-0.8 s",
       WithPauses({austen[0], austen[1], austen[2], austen[3], austen[4], acoustic[0], acoustic[1], acoustic[2], cold[1]},
                  {0.6, 0.4, 0.8, 0.5, 0.7, 0.5, 0.6, 0.3})},
      {"short-pauses", "two speakers, pauses of 0.2-0.3 s",
       WithPauses({cold[0], cold[1], cold[2], cold3[0], cold3[1], cold3[2], cold3[3], cold3[4], austen[0], austen[1],
                   austen[2], austen[3], austen[4]},
                  {0.25, 0.2, 0.3, 0.2, 0.3, 0.25, 0.2, 0.3, 0.2, 0.3, 0.25, 0.2})},
      {"no-pauses", "one speaker, 0.1 s between utterances",
       WithPauses({acoustic[0], acoustic[1], acoustic[2], cold[0], cold[1], cold[2], cold3[0], cold3[1], cold3[2],
                   cold3[3], cold3[4]},
                  {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1})},
      {"long", "three speakers, their own pauses and pauses of 0.4-0.8 s",
       WithPauses({austen[0], austen[1], austen[2], austen[3], austen[4], librispeech, acoustic[0], acoustic[1],
                   acoustic[2], cold[0], cold[1], cold[2]},
                  {0.5, 0.4, 0.7, 0.5, 0.8, 0.6, kOwnPause, kOwnPause, 0.5, 0.4, 0.6})},
      {"loud-then-soft", "one speaker, loud then softer, three takes as recorded",
       WithPauses({acoustic_take, cold_take, cold3_take}, {0, 0})},
      {"loud-then-soft-short", "one speaker, a loud opening then a softer take",
       WithPauses({acoustic_opening, cold_take}, {0})},
      {"noise", "two speakers over steady brown noise at -30 dB",
       WithPauses({austen[0], austen[1], austen[2], austen[3], austen[4], librispeech, long_stop},
                  {0.5, 0.4, 0.7, 0.5, 0.6, 0.5}),
       -30},
      {"fast-last-phrase", "read fast, pauses of 0.15-0.25 s, a short last phrase 0.2 s after the sentence before",
       WithPauses({austen[0], austen[1], austen[2], austen[3], austen[4], librispeech, long_stop},
                  {0.15, 0.25, 0.2, 0.15, 0.5, 0.2})},
  };
  return all;
}

const std::vector<HumanRecording>& HumanSentences() {
  static const std::vector<HumanRecording> all = {
      {"austen-0880", "read, 3.0 s", {{austen[1], 0}}},
      {"austen-0930", "read, 3.3 s", {{austen[4], 0}}},
      {"librispeech", "read, 4.9 s", {{librispeech, 0}}},
      {"long-stop", "spontaneous, 2.3 s", {{long_stop, 0}}},
      {"happened", "spontaneous, 3.8 s", {{cold3[3], 0}}},
  };
  return all;
}

std::filesystem::path HumanSpeechDir() {
  const std::filesystem::path cache = FixtureCache();
  return cache.empty() ? cache : cache / "speech";
}

Result<ComposedSpeech> ComposeSpeech(const HumanRecording& recording, const std::filesystem::path& dir) {
  std::map<std::string, std::vector<float>> files;
  ComposedSpeech out;
  out.samples.assign(At(0.3), 0.0f);
  constexpr std::size_t kFade = 80;  // 5 ms at the edges of a clip next to inserted silence
  bool continues = false;            // the previous clip runs on into this one
  for (std::size_t i = 0; i < recording.parts.size(); ++i) {
    const SpokenPart& part = recording.parts[i];
    auto it = files.find(part.clip.recording);
    if (it == files.end()) {
      auto samples = audio::ReadWAV(dir / part.clip.recording);
      if (!samples) return FailWrap(std::string("reading ") + part.clip.recording, samples.error());
      it = files.emplace(part.clip.recording, std::move(*samples)).first;
    }
    const std::vector<float>& source = it->second;
    const std::size_t from = At(part.clip.start), to = std::min(At(part.clip.end), source.size());
    if (from >= to || At(part.clip.end) > source.size() + At(0.01)) {
      return Fail(std::string("a clip outside ") + part.clip.recording);
    }
    const bool last = i + 1 == recording.parts.size();
    const bool runs_on = part.pause_after < 0 && !last &&
                         std::string(recording.parts[i + 1].clip.recording) == part.clip.recording &&
                         At(recording.parts[i + 1].clip.start) >= to;
    const std::size_t begin = out.samples.size();
    // A clip that runs on takes the recording up to the next clip's start: the speaker's own pause.
    const std::size_t until = runs_on ? At(recording.parts[i + 1].clip.start) : to;
    out.samples.insert(out.samples.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                       source.begin() + static_cast<std::ptrdiff_t>(until));
    if (!continues) Fade(out.samples, begin, begin + std::min(kFade, until - from), true);
    if (!runs_on) Fade(out.samples, out.samples.size() - std::min(kFade, until - from), out.samples.size(), false);
    out.transcript += (out.transcript.empty() ? "" : " ") + std::string(part.clip.text);
    if (last) out.speech_end = out.samples.size();
    if (!runs_on && !last) out.samples.resize(out.samples.size() + At(std::max(0.0, part.pause_after)), 0.0f);
    continues = runs_on;
  }
  out.samples.resize(out.samples.size() + At(0.5), 0.0f);
  if (recording.noise_db != 0) AddBrownNoise(out.samples, recording.noise_db);
  return out;
}

}  // namespace velto::testing
