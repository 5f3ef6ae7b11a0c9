#include "transcription/processors.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace velto::transcription {

std::vector<int> AllowedProcessors() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) out.push_back(i);
    }
  }
  if (out.empty()) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::optional<ProcessorTimes> ParseProcessorTimes(std::string_view proc_stat, const std::vector<int>& processors) {
  ProcessorTimes out;
  bool found = false;
  while (!proc_stat.empty()) {
    const auto eol = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, eol);
    proc_stat.remove_prefix(eol == std::string_view::npos ? proc_stat.size() : eol + 1);
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; the line "cpu " is
    // the sum of all.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int number = -1;
    auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (ec != std::errc() || std::find(processors.begin(), processors.end(), number) == processors.end()) continue;
    line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    double fields[8] = {};
    int n = 0;
    while (n < 8) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      unsigned long long v = 0;
      auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), v);
      if (err != std::errc()) break;
      fields[n++] = static_cast<double>(v);
      line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    if (n < 4) continue;
    double total = 0;
    for (double f : fields) total += f;  // guest time is already part of user time
    out.total += total;
    out.busy += total - fields[3] - fields[4];
    found = true;
  }
  if (!found) return std::nullopt;
  return out;
}

namespace {

std::optional<std::string> ReadProcStat() {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double OwnProcessorSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

ProcessorLoad::ProcessorLoad(ProcessorLoadSources sources) : sources_(std::move(sources)) {
  if (!sources_.allowed) sources_.allowed = AllowedProcessors;
  if (!sources_.stat) sources_.stat = ReadProcStat;
  if (!sources_.own_seconds) sources_.own_seconds = OwnProcessorSeconds;
  if (!sources_.clock) sources_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!sources_.sleep) sources_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (sources_.ticks_per_second <= 0) {
    const long ticks = sysconf(_SC_CLK_TCK);
    sources_.ticks_per_second = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  }
}

std::optional<ProcessorLoad::Point> ProcessorLoad::Take(const std::vector<int>& allowed) {
  auto text = sources_.stat();
  if (!text) return std::nullopt;
  auto times = ParseProcessorTimes(*text, allowed);
  if (!times) return std::nullopt;
  return Point{sources_.clock(), *times, sources_.own_seconds(), allowed};
}

int ProcessorLoad::Allowed() { return std::max(1, static_cast<int>(sources_.allowed().size())); }

int ProcessorLoad::Free() {
  const std::vector<int> allowed = sources_.allowed();
  const int count = std::max(1, static_cast<int>(allowed.size()));
  std::unique_lock lock(mu_);
  auto recent = [&] {
    return !points_.empty() && last_free_ > 0 && sources_.clock() - points_.back().at < kMinWindow;
  };
  if (recent()) return std::min(last_free_, count);
  if (points_.empty() || points_.back().allowed != allowed) {
    // Nothing measured yet: the load is measured over the shortest window now. Guessing every
    // processor free could put a recognition on processors that other programs keep busy.
    points_.clear();
    last_free_ = 0;
    std::optional<Point> first = Take(allowed);
    if (!first) return count;  // nothing to measure with: every allowed processor
    points_.push_back(*first);
    lock.unlock();
    sources_.sleep(kMinWindow);
    lock.lock();
    if (recent()) return std::min(last_free_, count);  // measured meanwhile by another call
    if (points_.empty()) return count;
  }
  std::optional<Point> now = Take(allowed);
  if (!now) return count;
  // Measured since the newest point at least kWindow old (a moment's work elsewhere, such as a
  // program starting, is spread over it), or else since the oldest one.
  const Point* base = &points_.front();
  for (const Point& p : points_) {
    if (now->at - p.at >= kWindow) base = &p;
  }
  const double wall = std::chrono::duration<double>(now->at - base->at).count();
  int free = count;
  if (wall > 0) {
    const double busy = (now->times.busy - base->times.busy) / sources_.ticks_per_second;
    const double own = now->own - base->own;
    const double others = std::max(0.0, (busy - own) / wall);
    free = std::clamp(count - static_cast<int>(std::floor(others + 1.0 - kBusyShare)), 1, count);
  }
  // Kept: the newest point at least kWindow old, and those after it.
  while (points_.size() > 1 && now->at - points_[1].at >= kWindow) points_.pop_front();
  points_.push_back(*now);
  last_free_ = free;
  return free;
}

}  // namespace velto::transcription
