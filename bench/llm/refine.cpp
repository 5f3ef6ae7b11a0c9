// Latency of one refinement request through the service against the same completion request
// sent straight to the server. Runs the build root's llama-server with the small SmolLM2
// model of the fixture cache ($VELTO_FIXTURES/llm); the ratio should be close to 1.
//
//   bench_llm_refine [iterations]
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "llm/answer.h"
#include "llm/language.h"
#include "llm/service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kLauncher[] =
    "#!/bin/bash\n"
    "args=()\n"
    "for a in \"$@\"; do\n"
    "  if [ \"$a\" = \"--mlock\" ]; then args+=(--load-mode mmap+mlock); else args+=(\"$a\"); fi\n"
    "done\n"
    "exec /usr/bin/llama-server \"${args[@]}\"\n";

class Settings : public velto::llm::SettingsProvider {
 public:
  std::string GetActiveOverridePersonality() override { return "custom"; }
  velto::llm::PromptLookup GetCustomPersonalityPrompt(const std::string&, const std::string&) override {
    return {"Repeat the text exactly.", true};
  }
  velto::llm::PromptLookup GetCustomPrompt(const std::string&) override { return {}; }
  std::string GetSelectedPersonality(const std::string&) override { return ""; }
  bool HasAppContext(const std::string&) override { return false; }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* fixtures = std::getenv("VELTO_FIXTURES");
  fs::path model = fs::path(fixtures ? fixtures : "") / "llm" / "SmolLM2-135M-Instruct.Q4_1.gguf";
  if (!fixtures || !fs::exists(model) || !fs::exists("/usr/bin/llama-server")) {
    std::fprintf(stderr, "needs /usr/bin/llama-server and $VELTO_FIXTURES/llm/SmolLM2-135M-Instruct.Q4_1.gguf\n");
    return 1;
  }
  char tmpl[] = "/tmp/velto-bench-llm-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;

  velto::llm::LlmConfig config;
  config.llm_dir = root / "llm";
  config.port = 18000 + static_cast<int>(getpid() % 10000);
  config.min_server_bytes = 0;
  config.health_timeout = std::chrono::seconds(120);
  config.request_timeout = std::chrono::seconds(120);
  fs::create_directories(config.llm_dir / velto::llm::kServerDirName);
  fs::create_symlink(model, config.llm_dir / velto::llm::kModelFileName);
  fs::path exe = config.llm_dir / velto::llm::kServerDirName / velto::llm::kServerExeName;
  std::ofstream(exe) << kLauncher;
  fs::permissions(exe, fs::perms(0755), fs::perm_options::replace);

  int status = 0;
  {
    velto::llm::LLMService service(config);
    service.SetSettingsProvider(std::make_shared<Settings>());
    if (auto started = service.EnsureServerRunning(); !started) {
      std::fprintf(stderr, "server did not start: %s\n", started.error().message().c_str());
      status = 1;
    } else {
      const std::string text = "Hello world.";
      velto::llm::FormatContext context;
      context.DetectedLanguage = velto::llm::DetectLanguage(text);
      nlohmann::json request = {
          {"cache_prompt", true}, {"enable_thinking", false}, {"id_slot", 0}, {"min_p", 0.0},
          {"n_predict", velto::llm::PredictLimit(text.size())}, {"presence_penalty", 0.0},
          {"prompt", service.BuildSmartPrompt(text, context)}, {"stop", {"<|im_end|>"}},
          {"temperature", 0.7}, {"top_k", 20}, {"top_p", 0.8}};
      const std::string body = request.dump();
      httplib::Client direct("127.0.0.1", config.port);
      direct.set_read_timeout(120, 0);

      (void)service.Format(text, {});  // warm the cache
      std::vector<double> through, straight, overhead;
      int failures = 0;
      for (int i = 0; i < iterations; ++i) {
        auto t0 = Clock::now();
        auto result = service.Format(text, {});
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (result) {
          through.push_back(ms);
          overhead.push_back(ms - result->Timings.PromptMs - result->Timings.PredictMs);
        } else {
          ++failures;
        }
        t0 = Clock::now();
        auto answer = direct.Post("/completion", body, "application/json");
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Answers cut at the token limit take longer and are errors through the service;
        // they are left out on both sides so the two medians cover the same kind of answer.
        if (answer && answer->status == 200) {
          auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
          if (parsed.is_object() && parsed.value("stop_type", "") != "limit") straight.push_back(ms);
        }
      }
      double a = Median(through), b = Median(straight);
      std::printf("refinement through the service: median %.1f ms over %zu requests (%d failed)\n", a,
                  through.size(), failures);
      std::printf("same request straight to server: median %.1f ms over %zu requests (answers cut at the limit left out)\n", b,
                  straight.size());
      std::printf("ratio service/direct: %.2f\n", b > 0 ? a / b : 0.0);
      std::printf("time outside the model (detection, prompt, HTTP): median %.1f ms\n", Median(overhead));
    }
    (void)service.Stop();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
