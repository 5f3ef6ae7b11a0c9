// Error rates of two long texts: CalculateWER on two 200,000-character texts (a reference and a
// hypothesis with known edits), its time and the process's peak resident memory before and
// after. The expected rates are known exactly, so a wrong figure is visible next to the cost.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/error_rate.h"

namespace {

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  constexpr std::size_t kLength = 200000;
  constexpr std::size_t kEdits = 2000;
  std::mt19937 rng(3);
  std::string ref;
  std::vector<std::size_t> starts;
  while (ref.size() < kLength) {
    if (!ref.empty()) ref += ' ';
    starts.push_back(ref.size());
    std::size_t len = 2 + rng() % 8;
    for (std::size_t i = 0; i < len; ++i) ref += static_cast<char>('a' + rng() % 26);
  }
  ref.resize(kLength);
  if (ref.back() == ' ') ref.back() = 'q';
  // One letter of kEdits different words becomes a digit: exactly kEdits character and word
  // substitutions.
  std::string hyp = ref;
  std::size_t step = (starts.size() - 1) / kEdits;
  for (std::size_t e = 0; e < kEdits; ++e) hyp[starts[e * step]] = '7';
  const std::size_t words = velto::app::NormalizeAndTokenize(ref).size();

  long before = PeakRssKiB();
  auto t0 = std::chrono::steady_clock::now();
  velto::app::WERResult r = velto::app::CalculateWER(ref, hyp);
  auto t1 = std::chrono::steady_clock::now();
  long after = PeakRssKiB();

  double expected_cer = static_cast<double>(kEdits) / kLength;
  double expected_wer = static_cast<double>(kEdits) / static_cast<double>(words);
  std::printf("CalculateWER, two texts of %zu characters (%zu words), %zu edits\n", kLength, words, kEdits);
  std::printf("  wer %.6f (expected %.6f)  cer %.6f (expected %.6f)  %s\n", r.wer, expected_wer, r.cer,
              expected_cer, r.wer == expected_wer && r.cer == expected_cer ? "correct" : "WRONG");
  std::printf("  time %.2f s\n", std::chrono::duration<double>(t1 - t0).count());
  std::printf("  peak RSS before %ld KiB, after %ld KiB (grew by %ld KiB)\n", before, after, after - before);
  std::printf("  a full distance table of the characters would take %.0f GiB\n",
              static_cast<double>(kLength + 1) * (kLength + 1) * sizeof(std::size_t) / (1u << 30));
  return r.wer == expected_wer && r.cer == expected_cer ? 0 : 1;
}
