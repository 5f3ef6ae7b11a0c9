// Costs of the settings and history stores: the in-memory copy that the rolling transcription
// takes for every window, one setter (a whole-file rewrite), and one history change as the
// history grows (every change rewrites the whole file).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "history/history.h"
#include "settings/settings.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosPer(Clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main() {
  auto dir = velto::MakeTempDir("velto-bench-stores-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().what());
    return 1;
  }
  {
    auto store = velto::settings::NewSettingsService(*dir / "s");
    if (!store) return 1;
    auto& s = **store;
    (void)s.Update([](velto::settings::Settings& rec) {
      for (int i = 0; i < 200; ++i) rec.CustomWords.push_back("word" + std::to_string(i));
      for (int i = 0; i < 20; ++i) {
        auto& c = rec.CategoryPromptSettings["app:org.example.App" + std::to_string(i)];
        c.SelectedPersonality = "custom";
        c.CustomPrompts["custom"] = std::string(300, 'p');
      }
    });
    constexpr int kCopies = 20000;
    auto t0 = Clock::now();
    size_t sink = 0;
    for (int i = 0; i < kCopies; ++i) sink += s.GetSettings().CustomWords.size();
    auto t1 = Clock::now();
    constexpr int kWrites = 500;
    for (int i = 0; i < kWrites; ++i) (void)s.SetDefaultCategory(i % 2 ? "notes" : "email");
    auto t2 = Clock::now();
    std::printf("settings (200 custom words, 20 app prompts, %ju bytes): GetSettings %.2f us, setter %.1f us  [%zu]\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(s.settings_path())),
                MicrosPer(t1 - t0, kCopies), MicrosPer(t2 - t1, kWrites), sink);
  }
  {
    auto store = velto::history::NewHistoryService(*dir / "h");
    if (!store) return 1;
    auto& h = **store;
    const std::string text(400, 'w');  // about 60 words of dictation
    int have = 0;
    for (int target : {100, 1000, 5000}) {
      for (; have < target - 10; ++have) {
        velto::history::TranscriptionEntry e;
        e.Original = text;
        e.Polished = text;
        (void)h.Add(e);
      }
      auto t0 = Clock::now();
      for (int i = 0; i < 10; ++i, ++have) {
        velto::history::TranscriptionEntry e;
        e.Original = text;
        e.Polished = text;
        (void)h.Add(e);
      }
      auto t1 = Clock::now();
      auto all = h.GetAll();
      auto t2 = Clock::now();
      std::printf("history with %d entries (%ju bytes): Add %.2f ms, GetAll %.2f ms\n", have,
                  static_cast<std::uintmax_t>(std::filesystem::file_size(h.file_path())),
                  MicrosPer(t1 - t0, 10) / 1000.0, MicrosPer(t2 - t1, 1) / 1000.0);
      if (all.empty()) return 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return 0;
}
