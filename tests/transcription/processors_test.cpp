// How many processors a recognition takes: the load of the processors as /proc/stat gives it,
// the free ones, the share a recognition the user does not wait for leaves to the desktop, and
// the threads that keep a recognition's pace on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "transcription/processors.h"
#include "transcription/recognition_service.h"

namespace velto::transcription {
namespace {

using namespace std::chrono_literals;

// The times of four processors (user nice system idle iowait irq softirq steal ...).
std::string Stat(const std::vector<std::vector<unsigned long long>>& cpus) {
  std::string out = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    out += "cpu" + std::to_string(i);
    for (auto v : cpus[i]) out += " " + std::to_string(v);
    out += "\n";
  }
  return out + "intr 1 2 3\nctxt 99\n";
}

TEST(ProcessorsTest, ProcStatTimesOfTheAllowedProcessors) {
  const std::string text = Stat({{100, 0, 50, 800, 50, 0, 0, 0, 0, 0},
                                 {10, 5, 5, 970, 0, 5, 5, 0, 0, 0},
                                 {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
                                 {300, 0, 0, 600, 0, 0, 0, 100, 0, 0}});
  struct Case {
    const char* name;
    std::vector<int> processors;
    std::optional<ProcessorTimes> times;
  };
  const Case cases[] = {
      // Busy: everything but idle and input/output wait; stolen time counts as busy.
      {"one", {0}, ProcessorTimes{150, 1000}},
      {"two", {1, 3}, ProcessorTimes{30 + 400, 2000}},
      {"idle", {2}, ProcessorTimes{0, 1000}},
      {"none of them", {7}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseProcessorTimes(text, c.processors);
    ASSERT_EQ(t.has_value(), c.times.has_value());
    if (!t) continue;
    EXPECT_DOUBLE_EQ(t->busy, c.times->busy);
    EXPECT_DOUBLE_EQ(t->total, c.times->total);
  }
  // Old kernels write fewer columns; a line that is not a processor's is skipped.
  auto old = ParseProcessorTimes("cpu0 10 0 10 80\ncpufreq 1 2\n", {0});
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->busy, 20);
  EXPECT_FALSE(ParseProcessorTimes("", {0}));
}

// A machine whose clock and /proc/stat the test moves: four allowed processors, 100 ticks a
// second; `others` of them busy with other programs and `own` with this process.
struct Machine {
  std::chrono::steady_clock::time_point now{};
  double busy_ticks = 0;
  double own_seconds = 0;
  std::vector<std::chrono::milliseconds> slept;
  void Pass(std::chrono::milliseconds d, double others, double own) {
    const double s = std::chrono::duration<double>(d).count();
    now += d;
    busy_ticks += (others + own) * s * 100;
    own_seconds += own * s;
  }
  ProcessorLoadSources Sources(double others_while_measuring = 0) {
    return {.allowed = [] { return std::vector<int>{0, 1, 2, 3}; },
            .stat = [this] {
              // The sum over the allowed processors is what counts: the busy ticks on the first.
              const auto busy = static_cast<unsigned long long>(std::llround(busy_ticks));
              return std::optional<std::string>(Stat({{busy, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
                                                      {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
                                                      {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
                                                      {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0}}));
            },
            .own_seconds = [this] { return own_seconds; },
            .clock = [this] { return now; },
            .sleep = [this, others_while_measuring](std::chrono::milliseconds d) {
              slept.push_back(d);
              Pass(d, others_while_measuring, 0);
            },
            .ticks_per_second = 100};
  }
};

TEST(ProcessorsTest, FreeProcessorsAreThoseOtherProgramsLeave) {
  struct Case {
    const char* name;
    double others;  // processors other programs keep busy
    double own;     // processors this process keeps busy (its own recognitions)
    int free;
  };
  const Case cases[] = {
      {"idle", 0, 0, 4},
      {"this process's own work is no one else's", 0, 3, 4},
      {"two busy", 2, 1, 2},
      {"a little work elsewhere leaves every processor", 0.3, 0, 4},
      {"half a processor's work elsewhere leaves every processor", 0.5, 0, 4},
      {"two thirds of one count as one", 0.7, 0, 3},
      {"one and two thirds count as two", 1.7, 0, 2},
      {"one and a half count as one", 1.5, 0, 3},
      {"all busy: one is still used", 4, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    ProcessorLoad load(m.Sources(c.others));
    // The first answer is measured over the shortest window, which it waits.
    EXPECT_EQ(load.Free(), c.free);
    EXPECT_EQ(m.slept, std::vector<std::chrono::milliseconds>{ProcessorLoad::kMinWindow});
    // Later ones over the time since the last.
    m.Pass(1s, c.others, c.own);
    EXPECT_EQ(load.Free(), c.free);
    EXPECT_EQ(m.slept.size(), 1u);
    EXPECT_EQ(load.Allowed(), 4);
  }
  // Asked again within the shortest window, the last answer stands; then the load since counts,
  // over a second where the measurements reach back so far: a moment's work elsewhere (a
  // program starting) takes no processor away, lasting work does.
  Machine m;
  ProcessorLoad load(m.Sources(0));
  EXPECT_EQ(load.Free(), 4);
  m.Pass(50ms, 3, 0);
  EXPECT_EQ(load.Free(), 4);
  m.Pass(1500ms, 0, 2);
  EXPECT_EQ(load.Free(), 4);
  m.Pass(200ms, 2, 2);
  EXPECT_EQ(load.Free(), 4) << "a fifth of a second of two processors";
  m.Pass(2s, 3, 1);
  EXPECT_EQ(load.Free(), 1);
  m.Pass(2s, 0, 1);
  EXPECT_EQ(load.Free(), 4) << "the work elsewhere has ended";
}

TEST(ProcessorsTest, ThreadsOfARecognitionTheUserDoesNotWaitFor) {
  // All but a quarter of the free processors, at least one, at most eight.
  const std::pair<int, int> shared[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {6, 4}, {8, 6}, {16, 8}, {64, 8}};
  for (auto [free, threads] : shared) EXPECT_EQ(SharedThreads(free), threads) << free << " free";
  // The fewest that recognise a window within the time given, from what recognitions cost.
  RecognitionSpeed speed;
  EXPECT_EQ(speed.ThreadsWithin(1500ms, 6), 6) << "nothing measured yet";
  speed.Note(0.5, 4);  // a window costs 2 processor-seconds
  EXPECT_EQ(speed.ThreadsWithin(1500ms, 6), 2);
  EXPECT_EQ(speed.ThreadsWithin(2000ms, 6), 1);
  EXPECT_EQ(speed.ThreadsWithin(300ms, 6), 6) << "none can: as many as allowed";
  EXPECT_EQ(speed.ThreadsWithin(0ms, 6), 6);
  // The newest recognitions weigh most.
  speed.Note(2.0, 4);
  EXPECT_GT(*speed.WindowCost(), 2.0);
  EXPECT_LT(*speed.WindowCost(), 8.0);
}

}  // namespace
}  // namespace velto::transcription
