// One session recording: the queue of captured blocks, the file, the thread writing it.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include "audio/audio_service.h"
#include "audio/wav.h"

namespace velto::audio {

struct AudioService::RecordingRun {
  BoundedQueue<std::vector<float>> queue{kRecordingQueueCapacity};
  std::optional<WAVWriter> writer;
  std::thread thread;
  Status result;  // the first failure; read after the thread has been joined
};

}  // namespace velto::audio
