// The catalog operations of the recognition service: listing, downloads and switching, and the
// fetch of the voice-activity model.
#include <algorithm>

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
    logging::Error("failed to download VAD model, VAD will be disabled", {{"error", st.error()}});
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

Status RecognitionService::DownloadModel(std::string_view name) {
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
  auto st = DownloadFile(
      info->Url, dest,
      [this, &model, &file](double percent) {
        Post("model-download-progress",
             Json{{"model", model}, {"progress", percent}, {"filename", file}});
      },
      StallOptions(options_.download_stall_timeout));
  if (!st) return FailWrap("failed to download model", st.error());
  logging::Info("model downloaded successfully", {{"model", name}, {"path", dest}});
  Post("model-download-complete", Json{{"model", model}, {"filename", file}, {"path", dest.string()}});
  return Ok();
}

Status RecognitionService::InitializeModel(std::string_view name) {
  if (name.empty()) return Initialize(name);
  const std::vector<ModelInfo> models = GetSupportedModels(options_.model_hub);
  if (FindModel(models, name) == nullptr) return Fail(ErrorKind::kInvalidInput, "unsupported model: " + std::string(name));
  {
    std::unique_lock lock(model_mu_);
    model_path_ = GetModelPath(name, places_);
  }
  return Initialize(name);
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
  // The voice-activity model is fetched before the model lock is taken, so a slow download
  // never holds up a recognition.
  const bool vad_available = EnsureVadModel();

  std::unique_lock lock(model_mu_);
  if (is_current()) return Ok();
  logging::Info("switching model", {{"from", current_model_name_}, {"to", name}});
  DropModel();
  logging::Info("whisper transcription service closed");
  // The idle unload policy stays in force for the new model.
  if (IsTimedPolicy(unload_timeout_)) StartIdleCheckerLocked();
  current_model_name_ = std::string(name);
  model_path_ = path;
  logging::Info("starting transcription service initialization");
  if (auto st = InitializeSteps(lock, /*switching=*/true, vad_available); !st) {
    return FailWrap("failed to initialize new model " + std::string(name), st.error());
  }
  logging::Info("successfully switched model", {{"model", name}});
  Post("model-switched", Json{{"model", std::string(name)}});
  return Ok();
}

}  // namespace velto::transcription
