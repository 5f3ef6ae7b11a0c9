// The whole dictation with everything real but the speaker: Xvfb + openbox + a D-Bus session,
// PulseAudio with a null sink whose monitor is the default source, the real velto binary with a
// temporary HOME (onboarding complete, the real whisper base weights), a GTK window whose entry
// holds the focus. The hold-to-talk hotkey goes down through XTest (xdotool), an espeak-ng
// sentence is played into the sink, the hotkey goes up; then the entry holds the pasted words,
// history.json holds the entry and the recording WAV exists.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <thread>

#include "shell/x11_session.h"
#include "support/pulse_env.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "util/json.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two sentences: the pause between them lets the rolling loop commit the first one while the
// second is spoken, so the polish gets the committed words and the final pass the rest.
constexpr const char* kSentence =
    "Please call me back when you have finished reading the letter. We can talk about the plans for the "
    "weekend when you are home.";
// espeak-ng's voice through whisper base: one pass over these 24 words gets every one; the
// dictation may slip on a word or two (bench_dictation measures the margin on a whole corpus).
constexpr double kMaxWordErrorRate = 0.15;

// The last "TEXT:" line the entry window printed.
std::string EntryText(const fs::path& output) {
  std::istringstream in(ReadAll(output));
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.rfind("TEXT:", 0) == 0) last = line.substr(5);
  }
  return last;
}

struct Xdo {
  std::map<std::string, std::string> env;
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env, out);
  }
};

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = FixtureCache() / "whisper" / "ggml-base.bin";
    if (FixtureCache().empty() || !fs::exists(weights_)) {
      GTEST_SKIP() << "the whisper base weights are missing (run scripts/fixtures): nothing to recognise with";
    }
  }

  // Runs one dictation; `with_llm`: the language-model server and the small chat model are
  // installed where Velto looks for them.
  void Dictate(bool with_llm) {
    TempDir dir;
    X11Session x(dir.path());
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    PulseEnv pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    fs::path wav = dir.path() / "speech.wav";
    std::string err;
    ASSERT_TRUE(MakeSpeechWav(kSentence, wav, 16000, &err)) << err;

    fs::path home = dir.path() / "home";
    fs::path data = home / ".local/share";
    fs::create_directories(home / ".velto");
    fs::create_directories(data / "velto" / "models");
    WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
    // "formal" needs the language model: without one the polish fails and the words go the plain way.
    // The user chose the base model: start-up loads it by its own file name.
    WriteAll(home / ".velto" / "settings.json",
             R"({"languages": ["English"], "activePresetOverride": "formal", "activeWhisperModel": "base"})");
    fs::create_symlink(weights_, data / "velto" / "models" / "ggml-base.bin");
    if (with_llm) {
      fs::path model = FixtureCache() / "llm" / "SmolLM2-135M-Instruct.Q4_1.gguf";
      if (!fs::exists(model) || !fs::exists("/usr/bin/llama-server")) {
        GTEST_SKIP() << "llama-server or the SmolLM2 fixture is missing";
      }
      fs::path llm = data / "velto" / "llm";
      fs::create_directories(llm / "llama-b7718");
      fs::create_symlink(model, llm / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
      fs::create_symlink("/usr/bin/llama-server", llm / "llama-b7718" / "llama-server");
    }

    auto env = x.Env();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = data.string();
    env["XDG_RUNTIME_DIR"] = pulse.runtime_dir().string();
    Xdo xdo{env};

    Child entry = Spawn({VELTO_ENTRY_EXE}, env, dir.path() / "entry.out");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(entry.output).find("READY") != std::string::npos; }, 60s));
    Child velto = Spawn({VELTO_EXE}, env, dir.path() / "velto.out");
    auto velto_out = [&] { return ReadAll(velto.output); };
    auto logged = [&](const std::string& s) { return velto_out().find(s) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return logged("msg=\"transcription service ready\""); }, 120s)) << velto_out();
    ASSERT_TRUE(WaitFor([&] { return logged("msg=\"global hotkeys registered successfully\""); }, 60s))
        << velto_out();

    // The entry takes the focus back from Velto's main window.
    std::string id;
    ASSERT_TRUE(WaitFor([&] {
      id.clear();
      return xdo.Run({"search", "--name", "velto e2e entry"}, &id) == 0 && !id.empty();
    }, 30s));
    id = id.substr(0, id.find('\n'));
    ASSERT_TRUE(WaitFor([&] {
      xdo.Run({"windowactivate", "--sync", id});
      std::string active;
      return xdo.Run({"getactivewindow"}, &active) == 0 && active.substr(0, active.find('\n')) == id;
    }, 30s));

    ASSERT_EQ(xdo.Run({"keydown", "ctrl+shift+space"}), 0);
    ASSERT_TRUE(WaitFor([&] { return logged("transcription loop started"); }, 30s)) << velto_out();
    ASSERT_TRUE(pulse.StartPlayback(wav));
    ASSERT_TRUE(pulse.WaitPlayback());
    // Released as soon as the sentence has been played: its last word is still on its way
    // through the sink and reaches the capture during the tail after the release.
    ASSERT_EQ(xdo.Run({"keyup", "space"}), 0);
    ASSERT_EQ(xdo.Run({"keyup", "shift"}), 0);
    ASSERT_EQ(xdo.Run({"keyup", "ctrl"}), 0);

    ASSERT_TRUE(WaitFor([&] { return !EntryText(entry.output).empty(); }, 180s))
        << velto_out() << ReadAll(entry.output);
    std::string pasted = EntryText(entry.output);
    std::printf("pasted: %s\n", pasted.c_str());

    // The history entry and the recording.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(home / ".velto" / "history.json"); }, 30s));
    auto doc = ParseJson(ReadAll(home / ".velto" / "history.json"));
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["entries"].size(), 1u) << doc->dump();
    const Json& e = (*doc)["entries"][0];
    // The recognised words (the unpolished text of the entry).
    std::string recognised = e["original"].get<std::string>();
    double wer = WordErrorRate(kSentence, recognised);
    std::printf("recognised: %s\nword error rate: %.3f\n", recognised.c_str(), wer);
    EXPECT_LE(wer, kMaxWordErrorRate) << recognised;
    EXPECT_EQ(RepeatedPhrases(kSentence, recognised), 0) << "a phrase written twice: " << recognised;
    EXPECT_EQ(NonSpeechTokens(recognised), 0) << recognised;
    // Pasted unpolished, the text is the recognised words; polished, it is the language model's
    // (the small test model may well repeat itself) and the branches below check it.
    if (e["polished"] == "") {
      EXPECT_EQ(RepeatedPhrases(kSentence, pasted), 0) << pasted;
      EXPECT_EQ(NonSpeechTokens(pasted), 0) << pasted;
    }
    std::string audio_path = e["audioPath"].get<std::string>();
    EXPECT_EQ(fs::path(audio_path).parent_path(), home / ".velto" / "recordings");
    ASSERT_TRUE(fs::exists(audio_path));
    EXPECT_GT(fs::file_size(audio_path), 16000u * 2u * 3u);  // more than 3 s of 16-bit audio
    EXPECT_EQ(e["appBundleID"], "Velto-e2e-entry") << e.dump();  // the window class of the entry

    std::string out = velto_out();
    for (const char* m : {"backend accumulated text", "appended remaining text", "received buffered samples",
                          "timeout waiting for loop buffer", "analytics", "post-processing error",
                          "processing remaining audio", "sent buffered samples", "transcription loop stopped", "StopTranscription called", "transcription loop started"}) {
      std::istringstream lines(out);
      std::string l;
      while (std::getline(lines, l)) {
        if (l.find(m) != std::string::npos) std::printf("%s\n", l.c_str());
      }
    }
    // Nothing of what was said is logged at Info or above: neither the output nor velto.log
    // holds a content word of the sentence (the records carry textLength instead).
    const std::string log_file = ReadAll(home / ".velto" / "logs" / "velto.log");
    EXPECT_NE(log_file.find("msg=\"appended remaining text\" textLength="), std::string::npos) << log_file;
    for (const std::string& said : {out, log_file}) {
      const auto logged_words = NormalizedWords(said);
      for (const char* word : {"letter", "finished", "reading", "weekend", "plans", "talk"}) {
        EXPECT_EQ(std::count(logged_words.begin(), logged_words.end(), word), 0) << word << " is in the log";
      }
    }
    EXPECT_NE(out.find("msg=\"recording saved\""), std::string::npos);
    // The whole text is polished, whether or not the rolling loop committed words before the
    // release.
    if (!with_llm) {
      // Polishing needs the language model: until it is installed the dictation goes the plain
      // way, without trying a refinement that can only fail.
      EXPECT_EQ(out.find("msg=analytics "), std::string::npos) << out;
      EXPECT_EQ(out.find("msg=\"post-processing error\""), std::string::npos) << out;
      EXPECT_NE(out.find("msg=\"transcription pasted (no polish)\""), std::string::npos) << out;
      EXPECT_EQ(e["polished"], "");
      EXPECT_EQ(e["original"], pasted);
    } else if (out.find("msg=\"polished text pasted\"") != std::string::npos) {
      EXPECT_NE(out.find("msg=analytics "), std::string::npos);
      // A one-line entry keeps the first line of a pasted text.
      std::string polished = e["polished"].get<std::string>();
      EXPECT_EQ(polished.substr(0, polished.find('\n')), pasted) << e.dump();
      std::printf("polished by the language model\n");
    } else {
      // The tiny model may run to its token limit ("response truncated"): the plain words instead.
      EXPECT_NE(out.find("msg=analytics "), std::string::npos);
      EXPECT_NE(out.find("msg=\"post-processing error\""), std::string::npos) << out;
      EXPECT_EQ(e["original"], pasted);
      std::printf("the language model's answer was refused; plain words pasted\n");
    }

    kill(velto.pid, SIGTERM);
    EXPECT_EQ(WaitExit(velto, 60s), 0) << velto_out();
    Kill(entry);
  }

  fs::path weights_;
};

// One test, two dictations one after the other: without a language model (the plain words are
// pasted), then with llama-server and the small chat model.
TEST_F(DictationEndToEnd, HotkeySpeechAndPasteWithoutThenWithLanguageModel) {
  {
    SCOPED_TRACE("without a language model");
    Dictate(false);
  }
  if (HasFatalFailure()) return;
  SCOPED_TRACE("with llama-server and SmolLM2");
  Dictate(true);
}

}  // namespace
}  // namespace velto::testing
