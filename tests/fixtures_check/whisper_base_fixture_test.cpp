// Checks the real whisper weights that scripts/fixtures converts into the fixture cache: the file
// loads in whisper.cpp, its vocabulary round-trips text, its language tokens detect English, and
// it transcribes a synthesized English sentence.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/speech.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";

// The sentence with a second of silence on both sides, as a real recording would have.
std::vector<float> Speak(const fs::path& dir, const std::string& text) {
  std::vector<float> spoken = velto::testing::SpeakSamples(text, dir);
  if (spoken.empty()) return spoken;
  std::vector<float> padded(16000, 0.0f);
  padded.insert(padded.end(), spoken.begin(), spoken.end());
  padded.insert(padded.end(), 16000, 0.0f);
  return padded;
}

std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

class WhisperBaseFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cache = velto::testing::FixtureCache();
    model_ = cache.empty() ? fs::path() : cache / "whisper" / "ggml-base.bin";
    if (model_.empty() || !fs::exists(model_)) {
      GTEST_SKIP() << "whisper base fixture not found (" << (model_.empty() ? "VELTO_FIXTURES unset" : model_.string())
                   << "); run ./scripts/in-root scripts/fixtures";
    }
    ggml_backend_load_all();
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    ctx_ = whisper_init_from_file_with_params(model_.c_str(), cparams);
    ASSERT_NE(ctx_, nullptr) << "whisper.cpp refused " << model_;
  }

  void TearDown() override {
    if (ctx_ != nullptr) whisper_free(ctx_);
  }

  // Transcribes the samples; `language` may be "auto". Returns the joined segment texts.
  std::string Transcribe(const std::vector<float>& samples, const char* language) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.no_context = true;
    params.n_threads = 2;
    params.language = language;
    if (whisper_full(ctx_, params, samples.data(), static_cast<int>(samples.size())) != 0) return "<failed>";
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx_); ++i) text += whisper_full_get_segment_text(ctx_, i);
    return text;
  }

  fs::path model_;
  whisper_context* ctx_ = nullptr;
};

TEST_F(WhisperBaseFixtureTest, LoadsAsMultilingualBaseModel) {
  EXPECT_EQ(whisper_is_multilingual(ctx_), 1);
  EXPECT_EQ(whisper_model_n_vocab(ctx_), 51865);
  EXPECT_EQ(whisper_model_n_audio_layer(ctx_), 6);
  EXPECT_EQ(whisper_model_n_text_layer(ctx_), 6);
  EXPECT_EQ(whisper_model_n_mels(ctx_), 80);
  EXPECT_EQ(whisper_model_ftype(ctx_), 1);

  // The byte-level vocabulary: text survives tokenizing and joining the tokens back, including
  // bytes outside ASCII, and common words are single tokens as in the original vocabulary.
  for (const std::string text : {" the quick brown fox", " Grüße aus Köln, 東京", " hello\tworld!"}) {
    std::vector<whisper_token> tokens(64);
    const int n = whisper_tokenize(ctx_, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
    ASSERT_GT(n, 0) << text;
    std::string joined;
    for (int i = 0; i < n; ++i) joined += whisper_token_to_str(ctx_, tokens[static_cast<size_t>(i)]);
    EXPECT_EQ(joined, text);
  }
  std::vector<whisper_token> tokens(8);
  EXPECT_EQ(whisper_tokenize(ctx_, " the", tokens.data(), static_cast<int>(tokens.size())), 1);
}

TEST_F(WhisperBaseFixtureTest, TranscribesSpokenSentenceAndDetectsEnglish) {
  velto::testing::TempDir dir;
  const std::vector<float> samples = Speak(dir.path(), kSentence);
  ASSERT_GT(samples.size(), 32000u) << "espeak-ng or sox failed to produce speech";

  const std::string text = Transcribe(samples, "en");
  const std::set<std::string> heard = Words(text);
  int matched = 0;
  for (const auto& word : Words(kSentence)) matched += heard.count(word) ? 1 : 0;
  // Eight distinct words; a synthetic voice may cost one or two of them.
  EXPECT_GE(matched, 6) << "heard: " << text;

  const std::string detected = Transcribe(samples, "auto");
  EXPECT_EQ(whisper_full_lang_id(ctx_), whisper_lang_id("en")) << "heard: " << detected;
}

}  // namespace
