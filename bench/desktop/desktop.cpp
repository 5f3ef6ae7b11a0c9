// The wait for the text as the user has it, through the real desktop path: the velto binary
// under Xvfb (openbox, a D-Bus session) with a PulseAudio null sink as the microphone, the
// hold-to-talk hotkey pressed and released through XTest (xdotool), a GTK entry as the target.
// Each utterance (espeak-ng; short sentences, a medium paragraph, a long one) is played into the
// sink while the key is held, and the key goes up as the speech ends or half a second later.
// Per dictation it prints the time from the release to the text in the entry, one whisper pass
// over Velto's own recording of it with every processor this process may use (what the simplest
// one-pass app costs here), their ratio, and the word error rates of both against what was said.
// Run it under taskset to measure a machine with fewer processors; with --busy half the
// processors are kept busy by spinning processes, and the one pass runs on the others.
//
// With --human the utterances are human speech instead (tests/support/human_speech.h: the
// dictations of 30-90 s, released as the last word ends, and five sentences of 2-5 s, released as
// the last word ends, 0.3 s and 0.5 s after). For every dictation it also prints, as words, the
// runs of three or more consecutive words of the one pass that the pasted text lacks, the
// phrases it wrote more often than they were said, and where it ends a sentence the one pass
// goes on with (or writes a fragment with an ellipsis).
//
// With --flowing HOLD[,HOLD...] each human dictation is played from its start, the key goes down a
// second into it and up HOLD seconds later while the speech goes on (the null sink's microphone
// delivers late at its default latency): it prints how long the key was held and how much audio
// the recording holds.
//
//   bench_desktop [--velto PATH] [--human | --flowing HOLD[,...]] [--only KIND-OR-NAME[,...]] [--rounds N] [--busy]
//                 [--log FILE] [MODEL]
// KIND is short, medium or long (espeak-ng), dictation or sentence (--human); NAME a human
// recording's name.
// PATH defaults to the velto built beside this program (another build's binary measures that
// build, e.g. an older one: its models directory must lie beside it). MODEL defaults to
// $VELTO_FIXTURES/whisper/ggml-base.bin. --rounds repeats the short sentences (default 1); --log
// keeps Velto's output.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "busy.h"
#include "one_pass.h"
#include "shell/x11_session.h"
#include "support/human_speech.h"
#include "support/pulse_env.h"
#include "support/test_support.h"
#include "support/wer.h"
#include "transcription/whisper_engine.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using namespace velto;
using namespace velto::testing;

struct Utterance {
  std::string kind;  // "short", "medium", "long"; with --human "dictation", "sentence"
  std::string text;
  std::string name = "";  // a human recording's name
  std::vector<double> releases{0.0, 0.5};  // seconds after the speech at which the key goes up
};

const std::vector<Utterance>& Utterances() {
  static const std::vector<Utterance> all = {
      {"short", "Please call me back when you are free."},
      {"short", "I will be a few minutes late for the meeting."},
      {"short", "Can you send me the slides from yesterday?"},
      {"short", "Thanks, that looks great to me."},
      {"short", "Let us meet at the station at noon."},
      {"short", "The report is almost finished."},
      {"medium",
       "Could you please move the budget meeting to Wednesday afternoon, because half of the team is travelling on "
       "Tuesday. I will send the updated slides to everyone tonight, and we can review the hiring plan after the "
       "numbers."},
      {"medium",
       "The library in our town opens early on Saturdays. Many people come to read the newspapers, children "
       "borrow picture books, and students sit at the long tables by the windows to prepare for their exams. The "
       "staff are friendly and always ready to help."},
      {"long",
       "The old bridge in the middle of the city was built many generations ago, when the river was still used to "
       "carry wood and grain to the markets. For a long time it was the only way to cross the water, and the people "
       "who lived on the other side had to pay a small fee every time they walked over it. Later, when the railway "
       "arrived, the city grew quickly and new bridges were built further down the river. The old bridge became "
       "quiet, and for many years nobody took care of it. The stones began to crack, and some people wanted to "
       "tear it down. In the end a group of people from the street collected money to repair it, and today it is "
       "one of the most popular places in the city. In the summer there are concerts on the bridge, and in the "
       "evening couples walk slowly across it to watch the sun go down behind the hills."},
  };
  return all;
}

double Ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The entry window's reports: its text after each change, and when (steady clock).
struct EntryState {
  std::string text;
  std::optional<clock_type::time_point> at;
};
EntryState ReadEntry(const std::string& output) {
  std::istringstream in(output.substr(output.rfind("TEXT:") == std::string::npos ? 0 : output.rfind("TEXT:")));
  EntryState state;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TEXT:", 0) == 0) {
      state.text = line.substr(5);
      state.at.reset();
    } else if (line.rfind("AT:", 0) == 0) {
      state.at = clock_type::time_point(std::chrono::microseconds(std::stoll(line.substr(3))));
    }
  }
  return state;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A file another process writes, read as it grows: the benchmark polls its children's output
// every few milliseconds and must not take processors from the dictation it times by reading
// the whole file each time.
class GrowingFile {
 public:
  explicit GrowingFile(fs::path path) : path_(std::move(path)) {}
  // Everything written so far.
  const std::string& Text() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(text_.size()));
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text_.append(buf, static_cast<std::size_t>(in.gcount()));
    return text_;
  }

 private:
  fs::path path_;
  std::string text_;
};

struct Row {
  std::string kind, name;
  double seconds = 0;
  double release = 0;  // seconds after the speech at which the key went up
  // --flowing: how long the key was held while the speech went on, and how much audio the
  // recording holds (what the microphone brought of it); -1 otherwise.
  double held = -1, recorded = -1;
  double release_to_text = -1;
  double one_pass = 0;
  double wer_dictation = 0, wer_pass = 0;
  std::string text, pass_text;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path velto = VELTO_EXE;
  std::vector<std::string> only;
  int rounds = 1;
  fs::path keep_log;
  const char* cache = std::getenv("VELTO_FIXTURES");
  fs::path model = fs::path(cache ? cache : "") / "whisper" / "ggml-base.bin";
  bool human = false;
  std::vector<double> holds;  // --flowing
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--human") {
      human = true;
    } else if (a == "--flowing" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string h; std::getline(list, h, ',');) holds.push_back(std::atof(h.c_str()));
      human = true;
    } else if (a == "--velto" && i + 1 < argc) {
      velto = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string n; std::getline(names, n, ',');) only.push_back(n);
    } else if (a == "--log" && i + 1 < argc) {
      keep_log = argv[++i];
    } else if (a == "--busy") {
      busy = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      model = a;
    }
  }
  if (!fs::exists(model) || !fs::exists(velto)) {
    std::fprintf(stderr, "%s or %s not found (run scripts/fixtures, build velto)\n", model.c_str(), velto.c_str());
    return 1;
  }
  const int processors = transcription::LogicalProcessorCount();
  // A one pass on more threads than there are free processors waits for its own threads.
  std::optional<bench::BusyProcessors> spinners;
  if (busy) spinners.emplace(processors / 2);
  const int pass_threads = std::max(1, processors - (spinners ? static_cast<int>(spinners->count()) : 0));
  bench::OnePass pass(model, pass_threads);
  if (!pass.Loaded()) {
    std::fprintf(stderr, "the one pass could not load %s\n", model.c_str());
    return 1;
  }

  TempDir dir;
  // The utterances, in the order they are dictated, and their recordings.
  std::vector<Utterance> plan;
  std::vector<fs::path> wavs;
  std::vector<double> lengths;
  auto wanted = [&](const Utterance& u) {
    return only.empty() || std::find(only.begin(), only.end(), u.kind) != only.end() ||
           (!u.name.empty() && std::find(only.begin(), only.end(), u.name) != only.end());
  };
  if (human) {
    // The recording as played ends with the last word: "at end" is the release as it ends.
    auto add = [&](const HumanRecording& r, const char* kind, std::vector<double> releases) -> bool {
      Utterance u{kind, "", r.name, std::move(releases)};
      if (!wanted(u)) return true;
      auto composed = ComposeSpeech(r);
      if (!composed) {
        std::fprintf(stderr, "%s: %s (run scripts/fixtures)\n", r.name, composed.error().message().c_str());
        return false;
      }
      u.text = composed->transcript;
      wavs.push_back(dir.path() / ("utterance" + std::to_string(plan.size()) + ".wav"));
      auto writer = audio::NewWAVWriter(wavs.back(), 16000);
      if (!writer || !writer->WriteSamples(std::span(composed->samples).first(composed->speech_end)) ||
          !writer->Close()) {
        std::fprintf(stderr, "could not write %s\n", wavs.back().c_str());
        return false;
      }
      lengths.push_back(static_cast<double>(composed->speech_end) / 16000.0);
      plan.push_back(std::move(u));
      return true;
    };
    for (int r = 0; r < rounds; ++r) {
      if (r == 0) {
        for (const auto& d : HumanDictations()) {
          if (!add(d, holds.empty() ? "dictation" : "flowing", holds.empty() ? std::vector<double>{0.0} : holds)) {
            return 1;
          }
        }
      }
      if (!holds.empty()) continue;
      for (const auto& s : HumanSentences()) {
        if (!add(s, "sentence", {0.0, 0.3, 0.5})) return 1;
      }
    }
  } else {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& u : Utterances()) {
        if (!wanted(u)) continue;
        if (r > 0 && u.kind != "short") continue;
        plan.push_back(u);
      }
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
      wavs.push_back(dir.path() / ("utterance" + std::to_string(i) + ".wav"));
      std::string err;
      if (!MakeSpeechWav(plan[i].text, wavs.back(), 16000, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
      lengths.push_back(static_cast<double>(fs::file_size(wavs.back()) - 44) / 32000.0);
    }
  }
  if (plan.empty()) {
    std::fprintf(stderr, "nothing to dictate\n");
    return 1;
  }

  X11Session x(dir.path());
  PulseEnv pulse;
  if (!x.ok() || !pulse.ok()) {
    std::fprintf(stderr, "Xvfb or PulseAudio did not start: %s\n", pulse.error().c_str());
    return 1;
  }
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".local/share";
  fs::create_directories(home / ".velto");
  fs::create_directories(data / "velto" / "models");
  WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
  WriteAll(home / ".velto" / "settings.json", R"({"languages": ["English"], "activeWhisperModel": "base"})");
  fs::create_symlink(fs::absolute(model), data / "velto" / "models" / "ggml-base.bin");
  auto env = x.Env();
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = data.string();
  env["XDG_RUNTIME_DIR"] = pulse.runtime_dir().string();
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out;
    RunCommand(args, env, &out);
    return out;
  };

  Child entry = Spawn({VELTO_ENTRY_EXE}, env, dir.path() / "entry.out");
  Child app = Spawn({velto.string()}, env, dir.path() / "velto.out");
  GrowingFile velto_out(dir.path() / "velto.out"), entry_out(dir.path() / "entry.out");
  auto log = [&]() -> const std::string& { return velto_out.Text(); };
  auto entry_state = [&] { return ReadEntry(entry_out.Text()); };
  // The times are the entry's own (it writes when its text changed), not when the benchmark looks:
  // it looks every 10 ms, seldom enough to leave the processors to the recognition it times.
  auto wait_for = [&](const std::function<bool()>& pred, std::chrono::seconds limit) {
    for (auto until = clock_type::now() + limit; clock_type::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n%s\n", what, log().c_str());
    kill(app.pid, SIGTERM);
    WaitExit(app, 30s);
    Kill(entry);
    return 1;
  };
  if (!wait_for([&] { return entry_out.Text().find("READY") != std::string::npos; }, 60s)) {
    return fail("the entry window did not start");
  }
  if (!wait_for([&] { return log().find("msg=\"global hotkeys registered successfully\"") != std::string::npos &&
                             log().find("msg=\"transcription service ready\"") != std::string::npos; },
                120s)) {
    return fail("velto did not get ready");
  }
  std::this_thread::sleep_for(3s);  // the start-up's own work (a speed measurement) ends
  std::string id = xdo({"search", "--name", "velto e2e entry"});
  id = id.substr(0, id.find('\n'));
  if (!wait_for([&] {
        xdo({"windowactivate", "--sync", id});
        const std::string active = xdo({"getactivewindow"});
        return active.substr(0, active.find('\n')) == id;
      }, 30s)) {
    return fail("the entry did not take the focus");
  }

  // One dictation of wav; the row without the one pass.
  auto dictate = [&](const fs::path& wav, double release, Row& row) -> bool {
    if (!entry_state().text.empty()) {
      xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
      if (!wait_for([&] { return entry_state().text.empty(); }, 10s)) return false;
    }
    const int started = Count(log(), "transcription loop started");
    const int saved = Count(log(), "msg=\"recording saved\"");
    xdo({"keydown", "ctrl+shift+space"});
    if (!wait_for([&] { return Count(log(), "transcription loop started") > started; }, 30s)) return false;
    pulse.StartPlayback(wav);
    pulse.WaitPlayback();
    if (release > 0) std::this_thread::sleep_for(std::chrono::duration<double>(release));
    const auto released = clock_type::now();
    xdo({"keyup", "space"});
    xdo({"keyup", "shift"});
    xdo({"keyup", "ctrl"});
    if (!wait_for([&] { return !entry_state().text.empty() && entry_state().at; }, 180s)) {
      return false;
    }
    const EntryState state = entry_state();
    row.release_to_text = Ms(*state.at - released);
    row.text = state.text;
    // The dictation's end: its recording is saved; then a moment for the overlay to go.
    wait_for([&] { return Count(log(), "msg=\"recording saved\"") > saved; }, 30s);
    std::this_thread::sleep_for(1s);
    return true;
  };
  // --flowing: the speech is already going on when the key goes down (a second into the
  // recording) and goes on after the key goes up `hold` seconds later; the playback is stopped
  // once the text is in.
  auto dictate_flowing = [&](const fs::path& wav, double hold, Row& row) -> bool {
    if (!entry_state().text.empty()) {
      xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
      if (!wait_for([&] { return entry_state().text.empty(); }, 10s)) return false;
    }
    const int saved = Count(log(), "msg=\"recording saved\"");
    pulse.StartPlayback(wav);
    std::this_thread::sleep_for(1s);
    const auto pressed = clock_type::now();
    xdo({"keydown", "ctrl+shift+space"});
    std::this_thread::sleep_until(pressed + std::chrono::duration<double>(hold));
    const auto released = clock_type::now();
    xdo({"keyup", "space"});
    xdo({"keyup", "shift"});
    xdo({"keyup", "ctrl"});
    const bool pasted = wait_for([&] { return !entry_state().text.empty() && entry_state().at; }, 180s);
    pulse.StopPlayback();
    if (!pasted) return false;
    const EntryState state = entry_state();
    row.release_to_text = Ms(*state.at - released);
    row.held = std::chrono::duration<double>(released - pressed).count();
    row.text = state.text;
    wait_for([&] { return Count(log(), "msg=\"recording saved\"") > saved; }, 30s);
    std::this_thread::sleep_for(1s);
    return true;
  };
  // The newest history entry's recording.
  auto recording = [&]() -> std::optional<std::vector<float>> {
    auto doc = ParseJson(ReadAll(home / ".velto" / "history.json"));
    if (!doc || !(*doc)["entries"].is_array() || (*doc)["entries"].empty()) return std::nullopt;
    std::string newest;
    std::string when;
    for (const auto& e : (*doc)["entries"]) {
      const std::string t = e.value("timestamp", "");
      if (newest.empty() || t > when) {
        newest = e.value("audioPath", "");
        when = t;
      }
    }
    auto samples = audio::ReadWAV(newest);
    if (!samples) return std::nullopt;
    return *samples;
  };

  std::printf("velto %s, model %s, %d processors%s (one pass on %d threads)\n", velto.c_str(),
              model.filename().c_str(), processors, busy ? ", half of them kept busy" : "", pass_threads);
  // Not counted: the first dictation after the start.
  Row warm;
  if (!dictate(human ? wavs.back() : wavs.front(), 0.0, warm)) return fail("the first dictation did not paste");

  std::printf("%-7s %6s %-8s | %9s %9s %6s | %8s %8s\n", "kind", "audio", "release", "rel>text", "one pass", "ratio",
              "WER dict", "WER pass");
  // Each dictation's one pass is timed right after it, while Velto is idle, so that the two are
  // timed at the same speed of the machine (it drifts by a third over minutes). Velto measures
  // what other programs take of the processors over the last second: the next dictation waits
  // until the pass has left that window.
  constexpr auto kAfterPass = 2500ms;
  std::vector<Row> rows;
  std::vector<std::size_t> of;  // each row's utterance
  std::size_t total = 0;
  for (const auto& u : plan) total += u.releases.size();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (double release : plan[i].releases) {
      Row row;
      row.kind = plan[i].kind;
      row.name = plan[i].name;
      row.seconds = lengths[i];
      row.release = release;
      if (row.kind == "flowing") {
        if (!dictate_flowing(wavs[i], release, row)) return fail("a dictation did not paste");
      } else if (!dictate(wavs[i], release, row)) {
        return fail("a dictation did not paste");
      }
      auto samples = recording();
      if (!samples) return fail("no recording in the history");
      if (row.kind == "flowing") row.recorded = static_cast<double>(samples->size()) / 16000.0;
      pass.Run(*samples);  // once to warm up, then timed
      const auto pass_start = clock_type::now();
      row.pass_text = pass.Run(*samples);
      row.one_pass = Ms(clock_type::now() - pass_start);
      std::this_thread::sleep_for(kAfterPass);
      rows.push_back(row);
      of.push_back(i);
      std::fprintf(stderr, "dictated %zu of %zu\n", rows.size(), total);
    }
  }
  kill(app.pid, SIGTERM);
  WaitExit(app, 60s);
  Kill(entry);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    Row& row = rows[k];
    const std::string& said = plan[of[k]].text;
    {
      const std::string& pass_text = row.pass_text;
      row.wer_dictation = WordErrorRate(said, row.text);
      row.wer_pass = WordErrorRate(said, pass_text);
      char release[16] = "at end";
      if (row.release > 0) std::snprintf(release, sizeof release, "+%.1f s", row.release);
      if (row.held >= 0) std::snprintf(release, sizeof release, "held %.1f", row.held);
      std::printf("%-7s %5.1fs %-8s | %8.0f %9.0f %6.2f | %8.3f %8.3f%s%s\n", row.kind.c_str(), row.seconds, release,
                  row.release_to_text, row.one_pass, row.release_to_text / row.one_pass, row.wer_dictation,
                  row.wer_pass, row.name.empty() ? "" : "  ", row.name.c_str());
      const auto lost = MissingRuns(pass_text, row.text);
      const auto repeated = RepeatedPhraseList(said, row.text);
      if (row.wer_dictation > row.wer_pass || !lost.empty() || !repeated.empty()) {
        std::printf("    dictation: %s\n    one pass:  %s\n", row.text.c_str(), pass_text.c_str());
      }
      std::printf("    lost (3+ consecutive one-pass words missing): %s\n    repeated: %s\n",
                  ListOrNone(lost).c_str(), ListOrNone(repeated).c_str());
      std::printf("    sentence breaks and fragments one pass does not have: %s\n",
                  ListOrNone(ExtraSentenceBreaks(pass_text, row.text)).c_str());
      if (row.held >= 0) {
        std::printf("    key held %.2f s while the speech went on; the recording holds %.2f s (%.2f s missing)\n",
                    row.held, row.recorded, std::max(0.0, row.held - row.recorded));
      }
      std::fflush(stdout);
    }
  }
  for (const char* kind : {"short", "medium", "long", "dictation", "sentence"}) {
    for (double release : {0.0, 0.3, 0.5}) {
      double worst = 0, sum = 0;
      int n = 0;
      for (const auto& r : rows) {
        if (r.kind != kind || std::abs(r.release - release) > 1e-9) continue;
        worst = std::max(worst, r.release_to_text / r.one_pass);
        sum += r.release_to_text / r.one_pass;
        ++n;
      }
      if (n == 0) continue;
      char when[16] = "at end";
      if (release > 0) std::snprintf(when, sizeof when, "+%.1f s", release);
      std::printf("%-9s released %-6s: release->text / one pass %.2f on average, at most %.2f (%d dictations)\n",
                  kind, when, sum / n, worst, n);
    }
  }
  int with_lost = 0, breaks = 0;
  double worst_above = -1, most_missing = 0;
  for (const auto& r : rows) {
    with_lost += !MissingRuns(r.pass_text, r.text).empty();
    breaks += static_cast<int>(ExtraSentenceBreaks(r.pass_text, r.text).size());
    worst_above = std::max(worst_above, r.wer_dictation - r.wer_pass);
    if (r.held >= 0) most_missing = std::max(most_missing, r.held - r.recorded);
  }
  std::printf("lost runs of the one pass in %d of %zu dictations; WER above one pass at most %+.3f; "
              "sentence breaks and fragments one pass does not have: %d\n",
              with_lost, rows.size(), worst_above, breaks);
  if (!holds.empty()) {
    std::printf("speech going on through the release: at most %.2f s of the key's hold missing from a recording\n",
                most_missing);
  }
  if (!keep_log.empty()) WriteAll(keep_log, log());
  return 0;
}
