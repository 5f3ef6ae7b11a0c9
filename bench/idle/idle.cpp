// Velto's idle footprint: the real velto binary under Xvfb + openbox with its main window open
// and the whisper base model loaded, left alone. Prints every process of the app (velto and
// the WebKit processes it started) with its resident memory (RSS and PSS) and its CPU use over
// the measuring window, and the totals: once as Velto draws its pages (on the processor), once
// through WebKit's compositor and the graphics stack, for comparison. Targets for Velto's own
// way: the web views together under 300 MiB, the whole app at most 650 MiB.
//
//   bench_idle [SETTLE_SECONDS=20] [MEASURE_SECONDS=30] [MODEL]
// MODEL defaults to $VELTO_FIXTURES/whisper/ggml-base.bin.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/x11_env.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::testing;
using namespace std::chrono_literals;

struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string name;
  unsigned long long cpu_ticks = 0;  // user + system
};

bool ReadProc(int pid, Proc& p) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  p.pid = pid;
  p.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return false;
  p.ppid = std::stoi(f[1]);
  p.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return true;
}

// `root` and every process below it.
std::vector<Proc> Tree(int root) {
  std::vector<Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Proc p;
    if (ReadProc(std::stoi(name), p)) all.push_back(p);
  }
  std::vector<Proc> tree;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    int pid = frontier.back();
    frontier.pop_back();
    for (const auto& p : all) {
      if (p.pid == pid) tree.push_back(p);
      if (p.ppid == pid) frontier.push_back(p.pid);
    }
  }
  return tree;
}

// kB of a "Key:   N kB" line of a /proc file.
long KiB(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Totals {
  double rss = 0, pss = 0, web_rss = 0, cpu = 0;
};

// Starts velto on `home` with `env` added, lets it settle, and prints each of its processes'
// memory and CPU use over the measuring window.
std::optional<Totals> Measure(const char* label, const fs::path& home, const fs::path& runtime,
                              std::map<std::string, std::string> env, int settle, int measure) {
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  x11env::Child velto({VELTO_EXE}, {.env = env, .quiet = true});
  const fs::path log = home / ".velto" / "logs" / "velto.log";
  const std::size_t logged = ReadAll(log).size();
  bool ready = x11env::WaitUntil(
      [&] {
        if (ReadAll(log).find("transcription service ready", logged) == std::string::npos) return false;
        for (const auto& p : Tree(velto.pid())) {
          if (p.name.find("WebKitWebProces") != std::string::npos) return true;
        }
        return false;
      },
      120s);
  if (!ready) {
    std::fprintf(stderr, "velto did not become ready:\n%s\n", ReadAll(log).c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  std::map<int, unsigned long long> before;
  for (const auto& p : Tree(velto.pid())) before[p.pid] = p.cpu_ticks;
  std::this_thread::sleep_for(std::chrono::seconds(measure));
  if (const char* keep = std::getenv("VELTO_BENCH_SMAPS")) {
    // For looking closer: every process's mappings, copied to this directory.
    for (const auto& p : Tree(velto.pid())) {
      fs::copy_file("/proc/" + std::to_string(p.pid) + "/smaps",
                    fs::path(keep) / (std::string(label) + "-" + p.name + "-" + std::to_string(p.pid)),
                    fs::copy_options::overwrite_existing);
    }
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK)) * measure;

  std::printf("\n%s\n", label);
  std::printf("%-8s %-20s %10s %10s %10s %10s %8s\n", "pid", "process", "RSS MiB", "anon", "file", "PSS MiB",
              "CPU %");
  long rss_total = 0, pss_total = 0, web_rss = 0, web_pss = 0;
  double cpu_total = 0;
  int web_processes = 0;
  for (const auto& p : Tree(velto.pid())) {
    const std::string base = "/proc/" + std::to_string(p.pid);
    long rss = KiB(base + "/status", "VmRSS");
    long pss = KiB(base + "/smaps_rollup", "Pss");
    double cpu = before.contains(p.pid) ? 100.0 * static_cast<double>(p.cpu_ticks - before[p.pid]) / ticks : 0;
    std::printf("%-8d %-20s %10.1f %10.1f %10.1f %10.1f %8.3f\n", p.pid, p.name.c_str(), MiB(rss),
                MiB(KiB(base + "/status", "RssAnon")), MiB(KiB(base + "/status", "RssFile")), MiB(pss), cpu);
    rss_total += rss;
    pss_total += pss;
    cpu_total += cpu;
    if (p.name.find("WebKitWebProces") != std::string::npos) {
      web_rss += rss;
      web_pss += pss;
      ++web_processes;
    }
  }
  std::printf("web processes: %d, together RSS %.1f MiB (PSS %.1f)\n", web_processes, MiB(web_rss), MiB(web_pss));
  std::printf("whole app: RSS %.1f MiB (PSS %.1f); idle CPU %.3f %% of one core\n", MiB(rss_total), MiB(pss_total),
              cpu_total);
  velto.Stop();
  return Totals{MiB(rss_total), MiB(pss_total), MiB(web_rss), cpu_total};
}

}  // namespace

int main(int argc, char** argv) {
  const int settle = argc > 1 ? std::atoi(argv[1]) : 20;
  const int measure = argc > 2 ? std::atoi(argv[2]) : 30;
  fs::path model = argc > 3 ? fs::path(argv[3]) : FixtureCache() / "whisper" / "ggml-base.bin";
  if (!fs::exists(model)) {
    std::fprintf(stderr, "no model at %s (run scripts/fixtures)\n", model.c_str());
    return 1;
  }
  TempDir dir;
  x11env::X11Env x({.window_manager = true, .dbus = true});
  if (!x.ok()) {
    std::fprintf(stderr, "X session: %s\n", x.error().c_str());
    return 1;
  }
  fs::path home = dir.path() / "home";
  fs::create_directories(home / ".velto");
  fs::create_directories(home / ".local/share/velto/models");
  WriteAll(home / ".velto" / "config.json", R"({"onboarding_complete": true})");
  WriteAll(home / ".velto" / "settings.json", R"({"languages": ["English"], "activeWhisperModel": "base"})");
  fs::create_symlink(fs::absolute(model), home / ".local/share/velto/models" / "ggml-base.bin");
  fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  const double model_mib = static_cast<double>(fs::file_size(model)) / (1 << 20);
  std::printf("idle after %d s, CPU over %d s; model %s (%.0f MiB)\n", settle, measure, model.filename().c_str(),
              model_mib);
  // Velto's own way of drawing the pages (on the processor, without WebKit's compositor), then
  // WebKit's default, its compositor drawing through the graphics stack, for comparison.
  auto cpu = Measure("pages drawn on the processor (Velto's default)", home, runtime, {}, settle, measure);
  auto gpu = Measure("pages composited through the graphics stack (WEBKIT_DISABLE_DMABUF_RENDERER=0)", home,
                     runtime, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, settle, measure);
  if (!cpu || !gpu) return 1;
  std::printf("\n%-40s %12s %12s\n", "", "processor", "compositor");
  std::printf("%-40s %12.1f %12.1f\n", "whole app RSS MiB", cpu->rss, gpu->rss);
  std::printf("%-40s %12.1f %12.1f\n", "whole app PSS MiB", cpu->pss, gpu->pss);
  std::printf("%-40s %12.1f %12.1f\n", "web process RSS MiB", cpu->web_rss, gpu->web_rss);
  std::printf("%-40s %12.3f %12.3f\n", "idle CPU % of one core", cpu->cpu, gpu->cpu);
  std::printf("targets (Velto's default): web views under 300 MiB: %s; whole app at most 650 MiB: %s\n",
              cpu->web_rss < 300 ? "met" : "missed", cpu->rss <= 650 ? "met" : "missed");
  return 0;
}
