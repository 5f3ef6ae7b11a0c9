// The catalog operations of the recognition service: listing, downloads and switching, and the
// fetch of the voice-activity model.
#include <algorithm>
#include <fstream>

#include "logging/log.h"
#include "transcription/recognition_service.h"
#include "util/download.h"

namespace velto::transcription {
namespace fs = std::filesystem;

namespace {

DownloadOptions StallOptions(std::chrono::milliseconds stall) {
  DownloadOptions options;
  options.stall_timeout = stall;
  return options;
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

const ModelInfo* FindModel(const std::vector<ModelInfo>& models, std::string_view name) {
  auto it = std::find_if(models.begin(), models.end(),
                         [&](const ModelInfo& m) { return m.Name == name; });
  return it == models.end() ? nullptr : &*it;
}

}  // namespace

fs::path RecognitionService::VadModelPath() const {
  return GetModelPath(kVadModelName, places_);
}

bool RecognitionService::EnsureVadModel() {
  const fs::path path = VadModelPath();
  if (CheckFile(path) != FileCheck::kMissing) return true;
  logging::Info("VAD model not found, downloading", {{"path", path}});
  // Through the temporary name and with the stall time-out, like every model: a download that
  // breaks off leaves nothing under the final name.
  auto st = DownloadFile(VadModelUrl(options_.model_hub), path, {},
                         StallOptions(options_.download_stall_timeout));
  if (!st) {
    logging::Warn("failed to download VAD model, VAD will be disabled", {{"error", st.error()}});
    return false;
  }
  logging::Info("VAD model downloaded", {{"path", path}});
  return true;
}

std::vector<ModelInfo> RecognitionService::ListModels() {
  std::string current;
  {
    std::shared_lock lock(model_mu_);
    current = current_model_name_;
  }
  std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  for (auto& m : models) {
    m.IsDownloaded = CheckFile(GetModelPath(m.Name, places_)) == FileCheck::kExists;
    m.IsActive = m.Name == current;
  }
  return models;
}

bool RecognitionService::IsModelDownloaded(std::string_view name) {
  const std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  if (FindModel(models, name) == nullptr) return false;
  return CheckFile(GetModelPath(name, places_)) == FileCheck::kExists;
}

Status RecognitionService::DownloadModel(std::string_view name, const std::function<bool()>& cancelled) {
  const std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  const ModelInfo* info = FindModel(models, name);
  if (info == nullptr || info->Url.empty()) return Fail(ErrorKind::kInvalidInput, "unsupported model: " + std::string(name));
  const std::string file = info->FileName.empty() ? ModelFileName(name) : info->FileName;
  const fs::path dest = GetModelPath(name, places_);
  if (CheckFile(dest) == FileCheck::kExists) {
    return Fail("model " + std::string(name) + " already exists");
  }
  logging::Info("downloading model", {{"model", name}, {"url", info->Url}});
  const std::string model(name);
  DownloadOptions options = StallOptions(options_.download_stall_timeout);
  options.cancelled = cancelled;
  auto st = DownloadFile(
      info->Url, dest,
      [this, &model, &file](double percent) {
        Post("model-download-progress",
             Json{{"model", model}, {"progress", percent}, {"filename", file}});
      },
      options);
  if (!st) return FailWrap("failed to download model", st.error());
  logging::Info("model downloaded successfully", {{"model", name}, {"path", dest}});
  Post("model-download-complete", Json{{"model", model}, {"filename", file}, {"path", dest.string()}});
  return Ok();
}

Status RecognitionService::InitializeModel(std::string_view name) {
  std::lock_guard load(load_mu_);
  if (name.empty()) return InitializeLocked(name);
  const std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  if (FindModel(models, name) == nullptr) return Fail(ErrorKind::kInvalidInput, "unsupported model: " + std::string(name));
  {
    std::unique_lock lock(model_mu_);
    model_path_ = GetModelPath(name, places_);
  }
  return InitializeLocked(name);
}

bool RecognitionService::RoomForSecondModel(const fs::path& path) {
  std::optional<std::uint64_t> available =
      options_.available_memory ? options_.available_memory() : AvailableMemory();
  if (!available) return true;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return true;
  // The weights, the buffers a context adds, and room for everything else.
  return *available >= size + size / 2 + (std::uint64_t{512} << 20);
}

Status RecognitionService::SwitchModel(std::string_view name) {
  const std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  if (FindModel(models, name) == nullptr) return Fail(ErrorKind::kInvalidInput, "unsupported model: " + std::string(name));
  const fs::path path = GetModelPath(name, places_);
  if (CheckFile(path) == FileCheck::kMissing) {
    return Fail(ErrorKind::kNotFound, "model " + std::string(name) + " is not downloaded");
  }

  auto is_current = [&] {
    return name == current_model_name_ && ((model_ && context_) || released_);
  };
  {
    std::shared_lock read(model_mu_);
    if (is_current()) return Ok();
  }
  // The voice-activity model is fetched before any lock is taken, so a slow download never
  // holds up a recognition, another load or the close.
  const bool vad_available = EnsureVadModel();

  std::lock_guard load(load_mu_);
  std::string from;
  bool has_model = false;
  fs::path old_path;
  {
    std::shared_lock read(model_mu_);
    if (is_current()) return Ok();
    from = current_model_name_;
    has_model = model_ != nullptr;
    old_path = model_path_;
  }
  logging::Info("switching model", {{"from", from}, {"to", name}});

  // The new model is loaded first, beside the working one, which recognitions go on using and
  // which stays when the new one does not load. When memory does not allow two at once, the
  // working one goes first (recognitions wait for the switch) and comes back on failure.
  std::unique_lock lock(model_mu_, std::defer_lock);
  const bool side_by_side = !has_model || RoomForSecondModel(path);
  if (!side_by_side) {
    lock.lock();
    logging::Info("releasing the current model before loading the next", {{"model", from}});
    DropModel();
  }
  auto loaded = LoadModelFile(path);
  if (!loaded) {
    if (!side_by_side) {
      if (auto back = LoadModelFile(old_path)) {
        PutInPlace(std::move(*back), vad_available);
        logging::Info("previous model loaded again", {{"model", from}});
      } else {
        logging::Error("failed to load the previous model again", {{"model", from}, {"error", back.error()}});
      }
    }
    return FailWrap("failed to initialize new model " + std::string(name), loaded.error());
  }
  if (!lock.owns_lock()) lock.lock();
  DropModel();
  logging::Info("whisper transcription service closed");
  // The idle unload policy stays in force for the new model.
  if (IsTimedPolicy(unload_timeout_)) StartIdleCheckerLocked();
  current_model_name_ = std::string(name);
  model_path_ = path;
  PutInPlace(std::move(*loaded), vad_available);
  lock.unlock();
  StartWarmUp();
  logging::Info("successfully switched model", {{"model", name}});
  Post("model-switched", Json{{"model", std::string(name)}});
  return Ok();
}

}  // namespace velto::transcription
