#include "app/model_ops.h"

#include <algorithm>
#include <utility>

#include "logging/log.h"

namespace velto::app {

std::vector<transcription::ModelInfo> ModelOps::GetModels() { return core_.Deps().recognition->ListModels(); }

std::vector<std::string> ModelOps::GetLanguages() { return core_.Deps().recognition->GetLanguages(); }

transcription::ModelRecommendation ModelOps::GetModelRecommendation() {
  std::vector<std::string> languages;
  if (auto store = core_.AwaitSettings()) languages = store->GetLanguages();
  if (languages.empty()) languages = {"English"};
  return transcription::RecommendModel(languages);
}

Status ModelOps::ApplyAutoModelSelection() {
  transcription::ModelRecommendation rec = GetModelRecommendation();
  auto store = core_.AwaitSettings();
  if (!store) return Ok();
  // One change of the record under the store's lock: a setter running meanwhile is not undone.
  auto saved = store->Update([&](settings::Settings& s) {
    s.ModelSelectionMode = "auto";
    s.AutoRecommendedModel = rec.ModelName;
    s.ActiveWhisperModel = rec.ModelName;
  });
  if (!saved) return FailWrap("failed to save model settings", saved.error());
  return Ok();
}

std::pair<bool, transcription::ModelRecommendation> ModelOps::NeedsModelMigration() {
  transcription::ModelRecommendation rec = GetModelRecommendation();
  auto store = core_.AwaitSettings();
  if (!store || !store->GetSettings().ModelSelectionMode.empty()) return {false, rec};
  std::vector<transcription::ModelInfo> models = GetModels();
  auto active = std::find_if(models.begin(), models.end(), [](const auto& m) { return m.IsActive; });
  return {active == models.end() || active->Name != rec.ModelName, rec};
}

Status ModelOps::SetModelSelectionMode(std::string mode) {
  auto store = core_.AwaitSettings();
  if (!store) return Fail("settings service not initialized");
  return store->Update([&](settings::Settings& s) { s.ModelSelectionMode = std::move(mode); });
}

std::string ModelOps::DownloadModel(std::string model_name) {
  {
    std::lock_guard lock(downloads_mu_);
    if (!downloading_.insert(model_name).second) {
      // Its progress, completion or failure events answer this caller too.
      logging::Info("model download already running", {{"model", model_name}});
      return "Download started";
    }
  }
  core_.StartWorker([this, model_name] {
    // Quitting ends the download (its partial file is removed); the next start offers it again.
    Status downloaded = core_.Deps().recognition->DownloadModel(model_name, [this] { return core_.Quitting(); });
    {
      std::lock_guard lock(downloads_mu_);
      downloading_.erase(model_name);
    }
    if (!downloaded && downloaded.error().Is(ErrorKind::kCancelled)) {
      logging::Info("model download cancelled", {{"model", model_name}});
    } else if (!downloaded) {
      logging::Error("failed to download model", {{"error", downloaded.error()}});
      Json data = Json::object();
      data["model"] = model_name;
      data["error"] = downloaded.error().message();
      core_.Emit("model-download-error", data);
    }
  });
  return "Download started";
}

std::string ModelOps::SwitchModel(std::string model_name) {
  if (dictation_.IsTranscribing()) dictation_.StopTranscription();
  RecognitionPort& recognition = *core_.Deps().recognition;
  {
    std::lock_guard choice(core_.ModelChoiceMutex());
    if (auto switched = recognition.SwitchModel(model_name); !switched) {
      return "Failed to switch model: " + switched.error().message();
    }
    core_.MarkInitializationDone();
  }
  if (auto store = core_.AwaitSettings()) {
    // The choice survives a restart (start-up loads the stored model), and the unload policy,
    // which the switch leaves behind with the old model, holds for the new one. Under the
    // settings lock, so that a save changing the policy meanwhile hands over its own after this.
    std::lock_guard settings_lock(core_.HotkeySettingsMutex());
    std::string unload_timeout;
    auto saved = store->Update([&](settings::Settings& s) {
      s.ActiveWhisperModel = model_name;
      unload_timeout = s.ModelUnloadTimeout;
    });
    if (!saved) {
      logging::Warn("failed to store the active model", {{"model", model_name}, {"error", saved.error()}});
    }
    recognition.SetUnloadTimeout(unload_timeout);
  }
  return "Switched to model: " + model_name;
}

}  // namespace velto::app
