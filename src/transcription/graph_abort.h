// Stopping a recognition between two steps of its computation.
//
// whisper.cpp asks its abort callback only between the graphs it computes, and its encoder is one
// graph that takes seconds on a slow processor: a recognition abandoned inside it would run on to
// its end and hold the processors meanwhile. ggml's processor back end asks a callback of its own
// between any two nodes of a graph, but whisper.cpp never gives it one. Every graph whisper.cpp
// computes goes through ggml_backend_sched_graph_compute; graph_abort.cpp defines that function in
// this program as well, so the dynamic linker binds whisper.cpp's calls to it (a program's own
// definitions come before its libraries'): it hands the check of the recognition running on the
// calling thread to the scheduler's back ends, then calls ggml's own function.
#pragma once

#include <cstdint>

namespace velto::transcription {

// While it lives, the graphs computed on this thread ask `check(data)` between their nodes and
// stop when it answers true (the computation then fails as aborted). `check` is called from a
// computing thread while the others wait for it: it must answer quickly.
class GraphAbortScope {
 public:
  GraphAbortScope(bool (*check)(void*), void* data);
  ~GraphAbortScope();
  GraphAbortScope(const GraphAbortScope&) = delete;
  GraphAbortScope& operator=(const GraphAbortScope&) = delete;

 private:
  bool (*previous_check_)(void*);
  void* previous_data_;
};

// Whether the recogniser's graphs pass through this program (see above), so that a check can
// stop them between nodes. False where the library is linked so that they cannot, e.g. when ggml
// is linked into whisper.cpp itself; recognitions then stop between graphs only.
bool GraphAbortAvailable();

// Graphs computed through this program so far, and how many of them a check stopped.
struct GraphAbortCounts {
  std::uint64_t graphs = 0;
  std::uint64_t aborted = 0;
};
GraphAbortCounts GraphAbortCountsSoFar();

}  // namespace velto::transcription
