// One plain whisper.cpp pass over a recording, what the simplest one-pass app does: the library's
// defaults for greedy decoding, English, on the threads given. The benchmarks' reference.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <whisper.h>

#include "transcription/whisper_engine.h"

namespace velto::bench {

class OnePass {
 public:
  OnePass(const std::filesystem::path& model, int threads) : threads_(threads) {
    ggml_backend_load_all();
    ctx_ = whisper_init_from_file_with_params(model.c_str(), whisper_context_default_params());
  }
  ~OnePass() {
    if (ctx_ != nullptr) whisper_free(ctx_);
  }
  OnePass(const OnePass&) = delete;
  OnePass& operator=(const OnePass&) = delete;

  bool Loaded() const { return ctx_ != nullptr; }
  int Threads() const { return threads_; }
  void SetThreads(int threads) { threads_ = threads; }
  // The text; "(failed)" when the library failed.
  std::string Run(const std::vector<float>& samples) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = threads_;
    p.language = "en";
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    // On the thread where the recognitions of Velto's code compute, as they would in an app that
    // does nothing else (a second thread computing with the library slows both).
    int rc = -1;
    transcription::RunLibraryComputation(
        [&] { rc = whisper_full(ctx_, p, samples.data(), static_cast<int>(samples.size())); });
    if (rc != 0) return "(failed)";
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx_); ++i) text += whisper_full_get_segment_text(ctx_, i);
    return text;
  }

 private:
  int threads_;
  whisper_context* ctx_ = nullptr;
};

}  // namespace velto::bench
