// Writes settings and history in a loop. Used by the crash-safety tests: the parent kills it at
// random points, or runs two of them on one directory, and checks that both files always decode.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  // DATA_DIR: write until killed, ending at the first failure.
  // DATA_DIR ROUNDS: write ROUNDS times, going on after failures, then print "failures=N".
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const long rounds = argc == 3 ? std::atol(argv[2]) : -1;
  auto settings = velto::settings::NewSettingsService(argv[1]);
  auto history = velto::history::NewHistoryService(argv[1]);
  if (!settings || !history) return 1;
  long failures = 0;
  auto check = [&](const velto::Status& st) {
    if (st) return true;
    ++failures;
    return rounds >= 0;
  };
  velto::history::TranscriptionEntry first;
  first.Original = "ready";
  if (!check((*history)->Add(first))) return 1;
  // Tell the parent that both files exist, then write until killed.
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 1;
  std::string long_text(4000, 'x');
  for (long i = 0; rounds < 0 || i < rounds; ++i) {
    auto st = (*settings)->Update([&](velto::settings::Settings& s) {
      s.CustomWords.push_back("word" + std::to_string(i) + long_text.substr(0, static_cast<size_t>(i % 300)));
      if (s.CustomWords.size() > 200) s.CustomWords.erase(s.CustomWords.begin(), s.CustomWords.begin() + 100);
      s.CategoryPromptSettings["app:x" + std::to_string(i % 20)].SelectedPersonality = "formal";
    });
    if (!check(st)) return 1;
    velto::history::TranscriptionEntry e;
    e.Original = "entry " + std::to_string(i) + " " + long_text.substr(0, static_cast<size_t>(i % 1000));
    e.Duration = static_cast<double>(i) / 3;
    if (!check((*history)->Add(e))) return 1;
    if ((*history)->GetAll().size() > 150 && !check((*history)->Clear())) return 1;
  }
  std::printf("failures=%ld\n", failures);
  return 0;
}
