// Velto's processes against faults and quitting, through velto-web-harness (the real App on a
// home of the test's own): quitting during slow downloads, the language-model server after Velto
// is killed, and a dictation without a microphone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/operations_generated.h"
#include "support/harness_bridge.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to `limit` for the harness to end: its exit status, or -1 (it is then killed).
int WaitHarness(Harness& h, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(h.pid, &status, WNOHANG) == h.pid; }, limit);
  if (!ended) {
    ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, &status, 0);
  }
  h.pid = -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ended: no such process, or one that has exited and waits to be reaped by whoever adopted it.
bool Dead(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

// The processes whose command line holds all of `words` (not this test's own).
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadAll(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    bool all = !cmdline.empty();
    for (const auto& w : words) all = all && cmdline.find(w) != std::string::npos;
    const pid_t pid = std::stoi(name);
    if (all && pid != ::getpid() && !Dead(pid)) found.push_back(pid);
  }
  return found;
}

// The files below `dir` whose names end with one of `suffixes`.
std::vector<fs::path> FilesEndingWith(const fs::path& dir, const std::vector<std::string>& suffixes) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    for (const auto& s : suffixes) {
      if (it->path().string().ends_with(s)) found.push_back(it->path());
    }
  }
  return found;
}

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

uintmax_t SizeOf(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Quit during a speech-model download and a language-model download from a server that sends
// slowly: the process ends at once (not when gigabytes have arrived), the partial files are
// gone, and the next start offers both downloads again.
TEST(ProcessesThroughHarness, QuittingDuringDownloadsEndsVeltoAtOnce) {
  // Sends any file slowly: 64 KiB every 50 ms of a declared 1 GiB, for as long as it is read.
  auto server = std::make_unique<httplib::Server>();
  std::atomic<uintmax_t> sent{0};
  server->Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                             [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(50ms);
                               static const std::string chunk(64 << 10, 'w');
                               const std::size_t n = std::min(length, chunk.size());
                               sent += n;
                               return sink.write(chunk.data(), n);
                             });
  });
  LoopbackServer downloads(std::move(server));
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".local" / "share" / "velto";
  const std::vector<std::string> args = {"--home", home.string(), "--download-base", downloads.Url("")};

  Harness harness = StartHarness(VELTO_HARNESS_EXE, args, dir.path() / "harness.out");
  ASSERT_FALSE(harness.url.empty()) << ReadAll(harness.output);
  Bridge bridge(harness.url);
  EXPECT_EQ(bridge.Call(app::op::kDownloadModel, Json::array({"tiny"})), "Download started");
  EXPECT_EQ(bridge.Call(app::op::kDownloadLLM), "Download started");
  const fs::path model_part = data / "models" / "ggml-tiny.bin.downloading";
  ASSERT_TRUE(WaitFor([&] {
    return SizeOf(model_part) > 0 && !FilesEndingWith(data / "llm", {".downloading"}).empty();
  }, 60s)) << ReadAll(harness.output);

  ::kill(harness.pid, SIGTERM);
  const auto asked = std::chrono::steady_clock::now();
  const int status = WaitHarness(harness, 30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("Quit during two downloads: the harness ended %.2f s after SIGTERM\n", seconds);
  EXPECT_EQ(status, 0) << ReadAll(dir.path() / "harness.out");
  EXPECT_LT(seconds, 5.0);
  // Nothing half-downloaded is left to be taken for a model.
  EXPECT_EQ(FilesEndingWith(data, {".downloading", ".unverified", ".bin", ".gguf"}), std::vector<fs::path>{});

  // The next start offers both again.
  Harness again = StartHarness(VELTO_HARNESS_EXE, args, dir.path() / "again.out");
  ASSERT_FALSE(again.url.empty()) << ReadAll(again.output);
  Bridge next(again.url);
  Json models = next.Call(app::op::kGetModels);
  ASSERT_TRUE(models.is_array()) << ReadAll(again.output);
  for (const auto& m : models) EXPECT_FALSE(m["isDownloaded"].get<bool>()) << m["name"];
  Json llm = next.Call(app::op::kGetLLMStatus);
  EXPECT_EQ(llm["modelInstalled"], false) << llm.dump();
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(WaitHarness(again, 30s), 0) << ReadAll(again.output);
}

// Asks for a polished text until the tiny model ends its answer by itself (it may run to the
// token limit now and then); the last answer.
std::string Polish(Bridge& bridge) {
  Json answer;
  for (int attempt = 0; attempt < 5; ++attempt) {
    answer = bridge.Call(app::op::kPolishTranscription, Json::array({"Hello world."}));
    if (!answer.is_string() || !answer.get<std::string>().starts_with("Error polishing text: response truncated")) break;
  }
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

// Velto killed with SIGKILL while its language-model server runs: the server ends with it, the
// next Velto starts its own and polishes, and after a normal quit no server of ours is left.
TEST(ProcessesThroughHarness, TheLanguageModelServerEndsWithVelto) {
  const fs::path model = FixtureCache() / "llm" / "SmolLM2-135M-Instruct.Q4_1.gguf";
  if (!fs::exists("/usr/bin/llama-server") || !fs::exists(model)) {
    GTEST_SKIP() << "llama-server or the SmolLM2 fixture is missing (run scripts/fixtures)";
  }
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path llm = home / ".local" / "share" / "velto" / "llm";
  fs::create_directories(llm / "llama-b7718");
  fs::create_directories(home / ".velto");
  fs::create_symlink(model, llm / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  fs::create_symlink("/usr/bin/llama-server", llm / "llama-b7718" / "llama-server");
  // A custom instruction under the override, short and plain, so the tiny model stops by itself.
  WriteAll(home / ".velto" / "settings.json",
           R"({"activePresetOverride": "custom", "categoryPromptSettings": {"override": )"
           R"({"selectedPersonality": "custom", "customPrompts": {"custom": "Repeat the text exactly."}}}})");
  // A port of this test's own: nothing else's server is ever taken for ours.
  const int port = FreePort();
  // The product's time limits assume processors to spare, which a test machine may not have.
  const std::vector<std::string> args = {"--home", home.string(), "--llm-port", std::to_string(port), "--llm-timeout",
                                         "120"};
  const std::vector<std::string> ours = {"llama-server", "--port " + std::to_string(port)};

  Harness first = StartHarness(VELTO_HARNESS_EXE, args, dir.path() / "first.out");
  ASSERT_FALSE(first.url.empty()) << ReadAll(first.output);
  Bridge bridge(first.url);
  std::string polished = Polish(bridge);
  EXPECT_FALSE(polished.starts_with("Error polishing text")) << polished;
  EXPECT_FALSE(polished.starts_with("LLM not installed")) << polished;
  const std::vector<pid_t> started = ProcessesWith(ours);
  ASSERT_EQ(started.size(), 1u) << ReadAll(first.output);
  const pid_t server = started.front();

  ::kill(first.pid, SIGKILL);
  ::waitpid(first.pid, nullptr, 0);
  first.pid = -1;
  EXPECT_TRUE(WaitFor([&] { return Dead(server); }, 10s)) << "the server outlived Velto";
  EXPECT_TRUE(WaitFor([&] { return ProcessesWith(ours).empty(); }, 10s));

  Harness second = StartHarness(VELTO_HARNESS_EXE, args, dir.path() / "second.out");
  ASSERT_FALSE(second.url.empty()) << ReadAll(second.output);
  Bridge again(second.url);
  polished = Polish(again);
  EXPECT_FALSE(polished.starts_with("Error polishing text")) << polished << "\n" << ReadAll(second.output);
  const std::vector<pid_t> next = ProcessesWith(ours);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next.front(), server);
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(WaitHarness(second, 30s), 0) << ReadAll(second.output);
  EXPECT_TRUE(WaitFor([&] { return ProcessesWith(ours).empty(); }, 10s)) << "a server of ours is left running";
  EXPECT_FALSE(fs::exists(home / ".velto" / "llm-server.pid"));

  // Whatever happened above, nothing of this test keeps running.
  for (pid_t left : ProcessesWith(ours)) ::kill(left, SIGKILL);
}

// Without a microphone the first-run permissions say so and a dictation does not start; once
// one is connected both are as usual.
TEST(ProcessesThroughHarness, WithoutAMicrophoneADictationDoesNotStart) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path models = home / ".local" / "share" / "velto" / "models";
  fs::create_directories(models);
  fs::create_directories(home / ".velto");
  fs::copy_file(SharedFixture("whisper/for-tests-ggml-tiny.bin"), models / "ggml-tiny.bin");
  fs::copy_file(SharedFixture("whisper/for-tests-silero-v6.2.0-ggml.bin"), models / "ggml-silero-v6.2.0.bin");
  WriteAll(home / ".velto" / "settings.json", R"({"activeWhisperModel": "tiny", "activePresetOverride": "original"})");

  Harness harness = StartHarness(VELTO_HARNESS_EXE, {"--home", home.string()}, dir.path() / "harness.out");
  ASSERT_FALSE(harness.url.empty()) << ReadAll(harness.output);
  Bridge bridge(harness.url);
  ASSERT_TRUE(WaitFor([&] { return bridge.Call(app::op::kIsReady) == Json(true); }, 120s)) << ReadAll(harness.output);

  ASSERT_EQ(bridge.Control(Json{{"microphone", false}}), 200);
  EXPECT_EQ(bridge.Call(app::op::kGetPermissionsState)["microphone"], "not_found");
  EXPECT_EQ(bridge.Call(app::op::kStartTranscription, Json::array({"English"})),
            "No microphone found. Connect a microphone, or check that it is on and selected in your sound settings.");
  EXPECT_EQ(bridge.Call(app::op::kIsTranscribing), false);

  ASSERT_EQ(bridge.Control(Json{{"microphone", true}}), 200);
  EXPECT_EQ(bridge.Call(app::op::kGetPermissionsState)["microphone"], "granted");
  EXPECT_EQ(bridge.Call(app::op::kStartTranscription, Json::array({"English"})), "Transcription started");
  EXPECT_EQ(bridge.Call(app::op::kStopTranscription), "Transcription stopped");
  ::kill(harness.pid, SIGTERM);
  EXPECT_EQ(WaitHarness(harness, 60s), 0) << ReadAll(harness.output);
}

}  // namespace
}  // namespace velto::testing
