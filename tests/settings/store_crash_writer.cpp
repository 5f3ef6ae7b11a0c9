// Writes settings and history in a loop until it is killed. Used by the crash-safety test:
// the parent kills it at random points and checks that both files still decode.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "history/history.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  auto settings = velto::settings::NewSettingsService(argv[1]);
  auto history = velto::history::NewHistoryService(argv[1]);
  if (!settings || !history) return 1;
  velto::history::TranscriptionEntry first;
  first.Original = "ready";
  if (!(*history)->Add(first)) return 1;
  // Tell the parent that both files exist, then write until killed.
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 1;
  std::string long_text(4000, 'x');
  for (long i = 0;; ++i) {
    auto st = (*settings)->Update([&](velto::settings::Settings& s) {
      s.CustomWords.push_back("word" + std::to_string(i) + long_text.substr(0, static_cast<size_t>(i % 300)));
      if (s.CustomWords.size() > 200) s.CustomWords.erase(s.CustomWords.begin(), s.CustomWords.begin() + 100);
      s.CategoryPromptSettings["app:x" + std::to_string(i % 20)].SelectedPersonality = "formal";
    });
    if (!st) return 1;
    velto::history::TranscriptionEntry e;
    e.Original = "entry " + std::to_string(i) + " " + long_text.substr(0, static_cast<size_t>(i % 1000));
    e.Duration = static_cast<double>(i) / 3;
    if (!(*history)->Add(e)) return 1;
    if ((*history)->GetAll().size() > 150 && !(*history)->Clear()) return 1;
  }
}
