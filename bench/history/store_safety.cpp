// Safety of the settings and history stores against a second writer and against kill -9.
//
//   bench_store_safety [RUNS=20] [WRITES=300] [KILLS=1000]
//
// Two processes on one directory: RUNS times, two writer processes start together on an empty
// directory and make WRITES settings changes and history additions each, while this process
// reads both files as fast as it can. Printed: reads that did not decode, writes that failed,
// writers that could not create their stores.
// Kill -9: KILLS times, a writer that acknowledges every completed settings change and history
// addition is killed at a random point. Printed: files that do not decode, acknowledged writes
// that are missing, and temporary files left behind right after the kill and after the next
// start of the stores.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "settings/settings.h"
#include "util/fs.h"
#include "util/json.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using velto::history::TranscriptionEntry;

std::string g_self;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(const std::vector<std::string>& args) {
  Child c;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::vector<std::string> all{g_self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&c.pid, g_self.c_str(), &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  c.out = pipefd[0];
  return c;
}

std::string ReadRest(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

long Field(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size() + 1);
}

// -1: absent; 0: does not decode; 1: decodes.
int SettingsState(const fs::path& file, velto::settings::Settings* out = nullptr) {
  auto text = velto::ReadFile(file);
  if (!text) return -1;
  velto::settings::Settings s;
  if (!velto::settings::DecodeSettings(*text, s)) return 0;
  if (out) *out = s;
  return 1;
}

int HistoryState(const fs::path& file, std::vector<TranscriptionEntry>* out = nullptr) {
  auto text = velto::ReadFile(file);
  if (!text) return -1;
  auto doc = velto::ParseJson(*text);
  if (!doc || !doc->is_object() || !(*doc)["entries"].is_array()) return 0;
  for (const auto& e : (*doc)["entries"]) {
    auto entry = velto::history::EntryFromJson(e);
    if (!entry) return 0;
    if (out) out->push_back(*entry);
  }
  return 1;
}

int TempFiles(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".tmp") != std::string::npos) ++n;
  }
  return n;
}

// "writer DIR N": N rounds of one settings change and one history addition.
int Writer(const fs::path& dir, long rounds) {
  auto settings = velto::settings::NewSettingsService(dir);
  auto history = velto::history::NewHistoryService(dir);
  if (!settings || !history) {
    std::printf("start-failed=1\n");
    return 1;
  }
  long writes = 0, failures = 0;
  for (long i = 0; i < rounds; ++i) {
    ++writes;
    if (!(*settings)->Update([&](velto::settings::Settings& s) {
          s.CustomWords.push_back("word" + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'w'));
          if (s.CustomWords.size() > 200) s.CustomWords.erase(s.CustomWords.begin(), s.CustomWords.begin() + 100);
        })) {
      ++failures;
    }
    TranscriptionEntry e;
    e.Original = "entry " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 1000), 'x');
    ++writes;
    if (!(*history)->Add(e)) ++failures;
    // Keeps the file small; not counted among the writes.
    if ((*history)->GetAll().size() > 150) (void)(*history)->Clear();
  }
  std::printf("writes=%ld failures=%ld\n", writes, failures);
  return 0;
}

// "ackwriter DIR": writes until killed; "i\n" on standard output once change i is in both files.
int AckWriter(const fs::path& dir) {
  auto settings = velto::settings::NewSettingsService(dir);
  auto history = velto::history::NewHistoryService(dir);
  if (!settings || !history) return 1;
  for (long i = 0;; ++i) {
    if (!(*settings)->Update([&](velto::settings::Settings& s) {
          s.DefaultCategory = "n" + std::to_string(i);
          s.CustomWords.push_back(std::string(static_cast<size_t>(i % 500), 'w'));
          if (s.CustomWords.size() > 100) s.CustomWords.erase(s.CustomWords.begin(), s.CustomWords.begin() + 50);
        })) {
      return 1;
    }
    // Cleared before the addition, so that entry i is in the file once it is acknowledged.
    if ((*history)->GetAll().size() > 100 && !(*history)->Clear()) return 1;
    TranscriptionEntry e;
    e.Original = "entry " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 2000), 'x');
    if (!(*history)->Add(e)) return 1;
    std::string ack = std::to_string(i) + "\n";
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
}

void TwoProcesses(const fs::path& base, int runs, long writes_each) {
  long reads[2] = {0, 0}, bad[2] = {0, 0}, writes = 0, failures = 0, start_failures = 0;
  for (int run = 0; run < runs; ++run) {
    fs::path dir = base / ("two-" + std::to_string(run));
    Child a = Start({"writer", dir.string(), std::to_string(writes_each)});
    Child b = Start({"writer", dir.string(), std::to_string(writes_each)});
    auto running = [&](pid_t pid) {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    while (running(a.pid) || running(b.pid)) {
      int s = SettingsState(dir / "settings.json");
      if (s >= 0) ++reads[0], bad[0] += s == 0;
      int h = HistoryState(dir / "history.json");
      if (h >= 0) ++reads[1], bad[1] += h == 0;
    }
    for (Child* c : {&a, &b}) {
      std::string said = ReadRest(c->out);
      ::close(c->out);
      ::waitpid(c->pid, nullptr, 0);
      writes += Field(said, "writes");
      failures += Field(said, "failures");
      start_failures += Field(said, "start-failed");
    }
  }
  std::printf("two processes on one directory, %d runs of %ld rounds each:\n", runs, writes_each);
  std::printf("  history.json reads that did not decode: %ld of %ld\n", bad[1], reads[1]);
  std::printf("  settings.json reads that did not decode: %ld of %ld\n", bad[0], reads[0]);
  std::printf("  writes that failed: %ld of %ld\n", failures, writes);
  std::printf("  writers that could not create their stores: %ld of %d\n", start_failures, 2 * runs);
}

void Kills(const fs::path& base, int kills) {
  fs::path dir = base / "kill";
  std::mt19937 rng(20260519);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  int corrupt = 0, lost = 0, left_after_kill = 0, left_after_start = 0, unready = 0;
  for (int k = 0; k < kills; ++k) {
    Child w = Start({"ackwriter", dir.string()});
    // Wait for the first acknowledgement, run on for a random time, kill.
    pollfd p{w.out, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) ++unready;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(w.pid, SIGKILL);
    ::waitpid(w.pid, nullptr, 0);
    std::string acks = ReadRest(w.out);
    ::close(w.out);
    long last = -1;
    for (size_t at = 0; at < acks.size();) {
      size_t nl = acks.find('\n', at);
      if (nl == std::string::npos) break;
      last = std::atol(acks.c_str() + at);
      at = nl + 1;
    }
    velto::settings::Settings s;
    std::vector<TranscriptionEntry> entries;
    bool settings_ok = SettingsState(dir / "settings.json", &s) == 1;
    bool history_ok = HistoryState(dir / "history.json", &entries) == 1;
    if (!settings_ok || !history_ok) ++corrupt;
    if (last >= 0 && settings_ok && history_ok) {
      long in_settings = s.DefaultCategory.size() > 1 ? std::atol(s.DefaultCategory.c_str() + 1) : -1;
      long in_history = -1;
      for (const auto& e : entries) in_history = std::max(in_history, std::atol(e.Original.c_str() + 6));
      // An empty history is the next round's clearing (it comes after that round's settings
      // change), not a loss.
      bool cleared_after = entries.empty() && in_settings > last;
      if (in_settings < last || (in_history < last && !cleared_after)) {
        if (++lost <= 3) {
          std::printf("  round %d: acknowledged %ld, settings hold %ld, history holds %ld\n", k, last, in_settings,
                      in_history);
        }
      }
    }
    if (TempFiles(dir) > 0) ++left_after_kill;
    // The next start of the stores (as the next Velto would).
    {
      auto settings = velto::settings::NewSettingsService(dir);
      auto history = velto::history::NewHistoryService(dir);
    }
    if (TempFiles(dir) > 0) ++left_after_start;
  }
  std::printf("kill -9 of a single writer, %d rounds:\n", kills);
  std::printf("  rounds with a file that did not decode: %d\n", corrupt);
  std::printf("  rounds that lost an acknowledged write: %d\n", lost);
  std::printf("  rounds with a temporary file left right after the kill: %d\n", left_after_kill);
  std::printf("  rounds with a temporary file left after the next start: %d\n", left_after_start);
  if (unready > 0) std::printf("  rounds whose writer never acknowledged a write: %d\n", unready);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::string(argv[1]) == "writer") return Writer(argv[2], argc >= 4 ? std::atol(argv[3]) : 300);
  if (argc >= 3 && std::string(argv[1]) == "ackwriter") return AckWriter(argv[2]);
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  long writes = argc > 2 ? std::atol(argv[2]) : 300;
  int kills = argc > 3 ? std::atoi(argv[3]) : 1000;
  auto base = velto::MakeTempDir("velto-bench-store-safety-");
  if (!base) {
    std::fprintf(stderr, "%s\n", base.error().what());
    return 1;
  }
  // The stores log every start; only the figures go to standard output.
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
  TwoProcesses(*base, runs, writes);
  std::fflush(stdout);
  Kills(*base, kills);
  std::error_code ec;
  fs::remove_all(*base, ec);
  return 0;
}
