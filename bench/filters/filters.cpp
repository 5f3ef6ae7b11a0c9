// Throughput of the transcript filters and the custom-word correction over a long transcript.
// Usage: bench_filters [words] [rounds]
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transcription/filters.h"

namespace {

std::string MakeTranscript(size_t words) {
  static const char* const pool[] = {
      "so",     "um,",    "I",        "I",       "I",      "think",   "the",     "the",
      "the",    "cubernetes", "cluster", "uh",   "needs",  "more",    "memory.", "Hmm",
      "we",     "should", "ask",      "rupert",  "about",  "it",      "  ",      "th",
      "th",     "th",     "thanks",   "bob",     "for",    "the",     "notes ,", "really ?",
      "déjà",   "vu",     "naïve",    "café",    "erm",    "okay\n\n", "next",   "item",
  };
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) text.push_back(' ');
    text += pool[(i * 7 + i / 3) % std::size(pool)];
  }
  return text;
}

template <class F>
void Measure(const char* name, const std::string& text, int rounds, F&& f) {
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) sink += f(text).size();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(text.size()) * rounds / (1024.0 * 1024.0);
  std::printf("%-28s %8.2f MB/s  %10.0f words/s  %8.3f ms/round  (out %zu bytes)\n", name, mb / seconds,
              static_cast<double>(std::count(text.begin(), text.end(), ' ') + 1) * rounds / seconds,
              seconds * 1000.0 / rounds, sink / static_cast<size_t>(rounds));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t words = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string text = MakeTranscript(words);
  std::printf("transcript: %zu words, %zu bytes, %d rounds\n", words, text.size(), rounds);

  using namespace velto::transcription;
  Measure("filter (both switches)", text, rounds,
          [](const std::string& t) { return FilterTranscriptionOutput(t, {true, true}); });
  Measure("filter (white space only)", text, rounds,
          [](const std::string& t) { return FilterTranscriptionOutput(t, {false, false}); });
  const std::vector<std::string> custom = {"Kubernetes", "Robert", "Bob", "Velto", "PostgreSQL",
                                           "Node.js",    "Disney+", "Anna", "Grafana", "Prometheus"};
  Measure("custom words (10, 0.4)", text, rounds,
          [&](const std::string& t) { return ApplyCustomWords(t, custom, 0.4); });
  return 0;
}
