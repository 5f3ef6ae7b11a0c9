// A deterministic mutation runner for the fuzz targets (each defines LLVMFuzzerTestOneInput, so
// the same target links with libFuzzer where clang is at hand).
//
//   fuzz_<target> [--runs N] [--seconds S] [--seed N] [--max-len BYTES] [--timeout S]
//                 [--artifacts DIR] CORPUS_DIR|FILE...
//
// Every seed (the files of the corpus directories, in name order) runs once; then mutated
// seeds run until N runs or S seconds are done. The mutations follow only from the seed, so a
// run is repeated exactly by giving the same seed and corpus. An input that crashes the target
// or runs longer than the time-out is written to DIR (default: the working directory) as
// crash-<n> or timeout-<n> before the process ends with the signal. Ends with one line:
// "<target>: seeds=.. runs=.. seconds=.. runs/s=.. seed=.. ok".
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VELTO_FUZZ_DEATH_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The input being run, for the signal handlers (which may only use what is safe there).
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
char g_crash_path[4096];
char g_timeout_path[4096];

void Save(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (g_input != nullptr && done < g_input_size) {
    ssize_t n = ::write(fd, g_input + done, g_input_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: input saved to ";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
  (void)!::write(STDERR_FILENO, path, std::strlen(path));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void OnCrash(int sig) {
  Save(g_crash_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTimeout(int) {
  Save(g_timeout_path);
  const char note[] = "fuzz: input ran past the time-out\n";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
  ::signal(SIGALRM, SIG_DFL);
  ::raise(SIGALRM);
}

#ifdef VELTO_FUZZ_DEATH_CALLBACK
void OnSanitizerDeath() { Save(g_crash_path); }
#endif

// Tokens that steer mutations of the text formats towards their structure.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u0000", "\\ud800", "null", "true", "false", "-0", "1e400",
    "18446744073709551616", "-9223372036854775809", "0.4", "\"id\":", "\"callId\":", "\"args\":", "\"entries\":",
    "\"version\":", "\"timestamp\":", "\"2026-02-30T00:00:00Z\"", "\"2026-03-01T23:59:59.123456789+14:00\"",
    "\"languages\":", "\"customWords\":", "\"categoryPromptSettings\":", "\"customPrompts\":",
    "\"appPresetAssignments\":", "\"wordCorrectionThreshold\":", "\xff", "\xc3\xa9", "\xed\xa0\x80",
    "RIFF", "WAVE", "fmt ", "data", "LIST", "\xff\xff\xff\xff", "ustar", "../", "/", "././@LongLink",
};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  Bytes Mutate(const std::vector<Bytes>& corpus, std::size_t max_len) {
    Bytes b = corpus[Below(corpus.size())];
    const int steps = 1 + static_cast<int>(Below(8));
    for (int i = 0; i < steps; ++i) Step(b, corpus);
    if (b.size() > max_len) b.resize(max_len);
    return b;
  }

 private:
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(rng_()); }

  void Step(Bytes& b, const std::vector<Bytes>& corpus) {
    switch (Below(11)) {
      case 0:  // flip a bit
        if (!b.empty()) b[Below(b.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
        break;
      case 1:  // a random byte
        if (!b.empty()) b[Below(b.size())] = Byte();
        break;
      case 2: {  // an interesting byte value
        static const std::uint8_t kValues[] = {0, 1, 0x7f, 0x80, 0xff, '0', '9', '"', '\\', '[', '{'};
        if (!b.empty()) b[Below(b.size())] = kValues[Below(sizeof kValues)];
        break;
      }
      case 3: {  // insert random bytes
        std::size_t at = Below(b.size() + 1), n = 1 + Below(8);
        Bytes ins(n);
        for (auto& c : ins) c = Byte();
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 4: {  // erase a range
        if (b.empty()) break;
        std::size_t at = Below(b.size()), n = 1 + Below(std::min<std::size_t>(b.size() - at, 64));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // repeat a range
        if (b.empty()) break;
        std::size_t at = Below(b.size()), n = 1 + Below(std::min<std::size_t>(b.size() - at, 64));
        Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::size_t times = 1 + Below(Below(2) ? 4 : 200);
        std::size_t to = Below(b.size() + 1);
        for (std::size_t t = 0; t < times; ++t) b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
        break;
      }
      case 6: {  // insert a token
        const char* tok = kTokens[Below(std::size(kTokens))];
        std::size_t at = Below(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), tok, tok + std::strlen(tok));
        break;
      }
      case 7: {  // splice with another input
        const Bytes& other = corpus[Below(corpus.size())];
        if (other.empty()) break;
        std::size_t from = Below(other.size()), n = 1 + Below(other.size() - from);
        std::size_t at = Below(b.size() + 1);
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 8: {  // a little-endian 32-bit field: zero, small, large, off by one
        if (b.size() < 4) break;
        std::size_t at = Below(b.size() - 3);
        std::uint32_t v = 0;
        std::memcpy(&v, &b[at], 4);
        static const std::uint32_t kFields[] = {0, 1, 2, 44, 0x7fffffffu, 0x80000000u, 0xffffffffu};
        v = Below(2) ? kFields[Below(std::size(kFields))] : v + static_cast<std::uint32_t>(Below(5)) - 2;
        std::memcpy(&b[at], &v, 4);
        break;
      }
      case 9: {  // a decimal number made longer or signed
        std::size_t at = Below(b.size() + 1);
        std::string num = std::to_string(static_cast<std::int64_t>(rng_()));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), num.begin(), num.end());
        break;
      }
      default:  // truncate
        if (!b.empty()) b.resize(Below(b.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
};

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RunOne(const Bytes& input, int timeout_s) {
  g_input = input.data();
  g_input_size = input.size();
  if (timeout_s > 0) ::alarm(static_cast<unsigned>(timeout_s));
  LLVMFuzzerTestOneInput(input.data(), input.size());
  if (timeout_s > 0) ::alarm(0);
}

int Usage() {
  std::fprintf(stderr,
               "usage: fuzz_TARGET [--runs N] [--seconds S] [--seed N] [--max-len BYTES] [--timeout S] "
               "[--artifacts DIR] CORPUS_DIR|FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = 0;
  double seconds = 0;
  std::uint64_t seed = 1;
  std::size_t max_len = 1 << 16;
  int timeout_s = 10;
  fs::path artifacts = ".";
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--runs" && (v = value())) runs = std::atoll(v);
    else if (a == "--seconds" && (v = value())) seconds = std::atof(v);
    else if (a == "--seed" && (v = value())) seed = std::strtoull(v, nullptr, 10);
    else if (a == "--max-len" && (v = value())) max_len = static_cast<std::size_t>(std::atoll(v));
    else if (a == "--timeout" && (v = value())) timeout_s = std::atoi(v);
    else if (a == "--artifacts" && (v = value())) artifacts = v;
    else if (!a.starts_with("--")) inputs.push_back(a);
    else return Usage();
  }
  if (inputs.empty()) return Usage();
  const std::string name = fs::path(argv[0]).filename().string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%s-%llu", artifacts.c_str(), name.c_str(),
                static_cast<unsigned long long>(seed));
  std::snprintf(g_timeout_path, sizeof g_timeout_path, "%s/timeout-%s-%llu", artifacts.c_str(), name.c_str(),
                static_cast<unsigned long long>(seed));
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, OnCrash);
  ::signal(SIGALRM, OnTimeout);
#ifdef VELTO_FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(OnSanitizerDeath);
#endif

  std::vector<Bytes> corpus;
  for (const auto& in : inputs) {
    std::vector<fs::path> files;
    if (fs::is_directory(in)) {
      for (const auto& e : fs::directory_iterator(in)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(in);
    }
    for (const auto& f : files) corpus.push_back(ReadBytes(f));
  }
  if (corpus.empty()) corpus.push_back({});

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  long long done = 0;
  for (const auto& seed_input : corpus) {
    RunOne(seed_input, timeout_s);
    ++done;
  }
  Mutator mutator(seed);
  while ((runs > 0 && done < runs) || (seconds > 0 && elapsed() < seconds)) {
    RunOne(mutator.Mutate(corpus, max_len), timeout_s);
    ++done;
  }
  const double took = elapsed();
  std::printf("%s: seeds=%zu runs=%lld seconds=%.1f runs/s=%.0f seed=%llu ok\n", name.c_str(), corpus.size(), done,
              took, took > 0 ? static_cast<double>(done) / took : 0.0, static_cast<unsigned long long>(seed));
  return 0;
}
