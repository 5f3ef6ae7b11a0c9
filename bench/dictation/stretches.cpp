// The dictation's cuts on human speech, offline: every human dictation (tests/support/human_speech.h)
// is cut into stretches and recognised as the rolling loop does when it keeps up with the speaker
// (the audio added 50 ms at a time, each stretch recognised as soon as it is closed, the rest
// recognised as the release does), without the real-time pace, so that its outcome depends on the
// cuts and the recogniser alone. Each stretch is heard after the stretches closed before it, as
// the loop hears it. It prints every stretch (where it begins, how long it is, whether it was cut
// through speech or recognised again, and its words), then per dictation the word error rate of
// the text and of one plain whisper pass over the same audio, the runs of three or more of the
// pass's words the text lacks, and the sentence breaks and fragments the pass does not have,
// each at a cut or inside a stretch.
//
//   bench_stretches [NAME]      (HOME must hold the models, as Velto finds them; a sentence by its NAME)
// The cut rules can be varied for a comparison by the environment: PAUSE, LEAST, LONGEST, KEEP,
// LATER_PAUSE (seconds, dictation/quiet.h), CONTEXT (seconds of stretches heard before a stretch), NOLOUD=1 (the voice-activity model alone says where speech is),
// NOCONTEXT=1 (each stretch heard on its own, without the stretches before it).
#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dictation/commit_policy.h"
#include "dictation/quiet.h"
#include "dictation/stretch.h"
#include "one_pass.h"
#include "support/human_speech.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "transcription/pauses.h"
#include "transcription/recognition_service.h"

using namespace velto;

// The recognition service as the dictation's recogniser.
class Rec : public dictation::Recogniser {
 public:
  transcription::RecognitionService service;
  Result<transcription::Recognition> RecognizeWords(std::span<const float> s, dictation::WordsRequest r) override {
    return service.Recognize(s, transcription::RecognitionRequest{.prompt = r.prompt, .words = true, .abandon = {}, .within = r.within, .loud = r.loud});
  }
  std::optional<std::vector<transcription::Span>> SpeechIn(std::span<const float> s) override {
    auto spans = service.SpeechIn(s);
    if (!spans) return std::vector<transcription::Span>{{0.0, 1e9}};
    return *spans;
  }
};

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  Rec rec;
  if (auto st = rec.service.InitializeModel("base"); !st) { std::fprintf(stderr, "init: %s\n", st.error().message().c_str()); return 1; }
  (void)rec.service.SetLanguage("English");
  bench::OnePass pass(testing::FixtureCache() / "whisper/ggml-base.bin",
                      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  if (!pass.Loaded()) {
    std::fprintf(stderr, "no whisper base weights in the fixture cache (run scripts/fixtures)\n");
    return 1;
  }
  dictation::CutRules rules;
  if (const char* k = std::getenv("KEEP")) rules.keep = std::atof(k);
  if (const char* k = std::getenv("PAUSE")) rules.pause = std::atof(k);
  if (const char* k = std::getenv("LONGEST")) rules.longest = std::atof(k);
  if (const char* k = std::getenv("LEAST")) rules.least = std::atof(k);
  if (const char* k = std::getenv("LATER_PAUSE")) rules.later_pause = std::atof(k);
  double total_d = 0, total_p = 0;
  std::vector<testing::HumanRecording> recordings = testing::HumanDictations();
  recordings.insert(recordings.end(), testing::HumanSentences().begin(), testing::HumanSentences().end());
  for (const auto& recording : recordings) {
    if (!only && &recording - recordings.data() >= static_cast<std::ptrdiff_t>(testing::HumanDictations().size())) continue;  // sentences: by name only
    if (only && std::string(only) != recording.name) continue;
    auto composed = testing::ComposeSpeech(recording);
    if (!composed) {
      std::fprintf(stderr, "%s: %s\n", recording.name, composed.error().message().c_str());
      return 1;
    }
    const auto& all = composed->samples;
    std::vector<float> buffer, recent;
    float level = -1;
    dictation::CommitPolicy policy;
    std::string text;
    bool after_cut = false;
    std::size_t passed = 0;
    const std::size_t chunk = 800;
    // The stretches closed last, heard again before the next (as the loop keeps them).
    std::deque<std::pair<std::vector<float>, std::size_t>> said;
    std::vector<float> context;
    std::size_t context_words = 0;
    // As the loop keeps them: the stretches closed last, at most CONTEXT seconds (10) of them, at least one.
    const std::size_t most = static_cast<std::size_t>(16000 * (std::getenv("CONTEXT") ? std::atof(std::getenv("CONTEXT")) : 10.0));
    std::vector<dictation::ContextPart> parts;
    std::vector<std::size_t> bounds;  // how many words were committed after each stretch
    auto close = [&](const dictation::Cut& cut) {
      std::vector<std::size_t> lengths;
      for (const auto& s : said) lengths.push_back(s.first.size());
      const std::size_t kept = dictation::StretchesHeardAgain(lengths, most);
      context.clear();
      context_words = 0;
      parts.clear();
      for (auto it = said.end() - static_cast<std::ptrdiff_t>(kept); it != said.end(); ++it) {
        context.insert(context.end(), it->first.begin(), it->first.end());
        context_words += it->second;
        parts.push_back({it->first.size(), it->second});
      }
      dictation::StretchRequest req;
      req.after_cut = after_cut;
      req.loud = std::getenv("NOLOUD") ? 0 : level;
      if (!std::getenv("NOCONTEXT")) req.context = {context, context_words, parts};
      auto r = dictation::RecogniseStretch(rec, policy, std::span<const float>(buffer).first(cut.close), req);
      std::string w = dictation::JoinWords(r.words);
      std::printf("  [%5.2f +%5.2f%s%s ctx %.1f] %s\n", passed / 16000.0, cut.close / 16000.0, cut.forced ? " forced" : "", r.again ? " again" : "", dictation::FitContext(req.context, cut.close).samples.size() / 16000.0, w.c_str());
      bounds.push_back(policy.Count());
      said.emplace_back(std::vector<float>(buffer.begin(), buffer.begin() + cut.next), r.words.size());
      if (said.size() > 20) said.pop_front();
      buffer.erase(buffer.begin(), buffer.begin() + cut.next);
      passed += cut.next;
      after_cut = cut.forced && cut.next < cut.close;
    };
    for (std::size_t at = 0; at < composed->speech_end; at += chunk) {
      const std::size_t to = std::min(composed->speech_end, at + chunk);
      buffer.insert(buffer.end(), all.begin() + at, all.begin() + to);
      recent.insert(recent.end(), all.begin() + at, all.begin() + to);
      if (recent.size() > 160000) recent.erase(recent.begin(), recent.end() - 160000);
      if (recent.size() >= 16000) level = transcription::QuietLevel(recent);
      if (level <= 0) continue;
      while (auto cut = dictation::FindCut(buffer, level, rules)) close(*cut);
    }
    // the release: the rest
    while (!buffer.empty()) {
      auto cut = dictation::FindCut(buffer, level, rules, true).value_or(dictation::Cut{buffer.size(), buffer.size()});
      const bool last = cut.close >= buffer.size() || cut.next == 0;
      close(cut);
      if (last) break;
    }
    text = policy.CommittedText();
    const std::string one = pass.Run(std::vector<float>(all.begin(), all.begin() + composed->speech_end));
    const double wd = testing::WordErrorRate(composed->transcript, text), wp = testing::WordErrorRate(composed->transcript, one);
    total_d += wd; total_p += wp;
    // Each break the pass does not have, at a cut (its words on both sides of one) or inside a stretch.
    std::vector<std::string> breaks = testing::ExtraSentenceBreaks(one, text);
    for (std::string& b : breaks) {
      const std::size_t at = text.find(b);
      if (at == std::string::npos) continue;
      const auto word = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), ' '));
      b += std::find(bounds.begin(), bounds.end(), word + 1) != bounds.end() ? " (at a cut)" : " (inside a stretch)";
    }
    std::printf("%s: WER %.3f one pass %.3f  lost: %s  breaks: %s\n", recording.name, wd, wp,
                testing::ListOrNone(testing::MissingRuns(one, text)).c_str(), testing::ListOrNone(breaks).c_str());
    if (wd > wp) std::printf("  text: %s\n  pass: %s\n", text.c_str(), one.c_str());
    std::fflush(stdout);
  }
  std::printf("sum WER %.3f one pass %.3f\n", total_d, total_p);
}
