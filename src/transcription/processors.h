// How many processors a recognition may use: those this process may run on (its affinity) that
// other programs do not keep busy. The recogniser's threads wait for each other after every step
// of its computation, so one thread that has to share its processor with another program holds
// all of them up: a recognition with more threads than free processors is many times slower than
// one with fewer.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::transcription {

// The processors this process may run on, by number.
std::vector<int> AllowedProcessors();

// Busy and total time of some processors, in the clock ticks of /proc/stat.
struct ProcessorTimes {
  double busy = 0;   // everything but idle and waiting for input/output (stolen time included)
  double total = 0;
};
// The times of the processors in `processors` from the text of /proc/stat; none when it names
// none of them.
std::optional<ProcessorTimes> ParseProcessorTimes(std::string_view proc_stat, const std::vector<int>& processors);

struct ProcessorLoadSources {
  std::function<std::vector<int>()> allowed;          // default: AllowedProcessors
  std::function<std::optional<std::string>()> stat;   // default: /proc/stat
  std::function<double()> own_seconds;                // this process's processor time (user + system)
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
  double ticks_per_second = 0;                        // default: sysconf(_SC_CLK_TCK)
};

// Measures how much of the allowed processors' time other programs took over the last second or
// so, and answers how many allowed processors are free. Thread-safe.
class ProcessorLoad {
 public:
  // The shortest time over which the load is measured; asked again sooner, the last answer stands.
  static constexpr std::chrono::milliseconds kMinWindow{200};
  // The load is measured over at least this long when the measurements so far reach back so far.
  static constexpr std::chrono::milliseconds kWindow{1000};
  // The share of a processor's time other programs must take for it to count as busy. A thread
  // that has to share its processor holds every other thread up, while one thread fewer costs
  // only its share of the work; measured on four processors, a recognition on all four beside a
  // program taking half of one was still faster than on three, beside one taking all of one it
  // was more than half as slow again.
  static constexpr double kBusyShare = 0.65;

  explicit ProcessorLoad(ProcessorLoadSources sources = {});

  // Processors allowed to this process, less those other programs kept busy lately (over kWindow
  // where the measurements reach back so far, since the first otherwise; a processor counts as
  // busy from kBusyShare of it); at least 1. The first call (and the first after the allowed
  // processors changed) measures over kMinWindow, which it waits.
  int Free();
  // The allowed processors.
  int Allowed();

 private:
  struct Point {
    std::chrono::steady_clock::time_point at;
    ProcessorTimes times;
    double own = 0;
    std::vector<int> allowed;  // the processors the times are of
  };
  std::optional<Point> Take(const std::vector<int>& allowed);

  ProcessorLoadSources sources_;
  std::mutex mu_;                // a leaf
  std::deque<Point> points_;     // guarded by mu_; the measurements of the last kWindow and one before
  int last_free_ = 0;            // guarded by mu_; 0 before the first answer
};

}  // namespace velto::transcription
