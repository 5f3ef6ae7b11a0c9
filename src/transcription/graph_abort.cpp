#include "transcription/graph_abort.h"

#include <dlfcn.h>
#include <ggml-backend.h>

#include <atomic>

namespace velto::transcription {
namespace {

// The check of the recognition running on this thread; none outside a GraphAbortScope.
thread_local bool (*t_check)(void*) = nullptr;
thread_local void* t_data = nullptr;

std::atomic<std::uint64_t> g_graphs{0};
std::atomic<std::uint64_t> g_aborted{0};

using SchedCompute = ggml_status (*)(ggml_backend_sched_t, ggml_cgraph*);

// ggml's own function: the next definition after this program's.
SchedCompute NextCompute() {
  static const SchedCompute next =
      reinterpret_cast<SchedCompute>(dlsym(RTLD_NEXT, "ggml_backend_sched_graph_compute"));
  return next;
}

// Gives every back end of the scheduler that can stop between nodes (the processor back end)
// the check, or takes it away (check null): a back end keeps the last one it was given.
void SetBackendChecks(ggml_backend_sched_t sched, bool (*check)(void*), void* data) {
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto set = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
    if (set != nullptr) set(backend, check, data);
  }
}

}  // namespace

GraphAbortScope::GraphAbortScope(bool (*check)(void*), void* data)
    : previous_check_(t_check), previous_data_(t_data) {
  t_check = check;
  t_data = data;
}

GraphAbortScope::~GraphAbortScope() {
  t_check = previous_check_;
  t_data = previous_data_;
}

bool GraphAbortAvailable() {
  return NextCompute() != nullptr &&
         dlsym(RTLD_DEFAULT, "ggml_backend_sched_graph_compute") ==
             reinterpret_cast<void*>(&ggml_backend_sched_graph_compute);
}

GraphAbortCounts GraphAbortCountsSoFar() { return {g_graphs.load(), g_aborted.load()}; }

}  // namespace velto::transcription

// whisper.cpp's graphs come here (see graph_abort.h). The check is taken away again afterwards, so
// that no back end keeps a pointer into a recognition that has ended.
__attribute__((visibility("default"))) ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched,
                                                                                    ggml_cgraph* graph) {
  using namespace velto::transcription;
  const SchedCompute next = NextCompute();
  if (next == nullptr) return GGML_STATUS_FAILED;  // no ggml below: cannot happen once linked
  g_graphs.fetch_add(1, std::memory_order_relaxed);
  if (t_check == nullptr) return next(sched, graph);
  SetBackendChecks(sched, t_check, t_data);
  const ggml_status status = next(sched, graph);
  SetBackendChecks(sched, nullptr, nullptr);
  if (status == GGML_STATUS_ABORTED) g_aborted.fetch_add(1, std::memory_order_relaxed);
  return status;
}
