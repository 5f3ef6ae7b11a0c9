#include "app/model_state.h"

#include <algorithm>
#include <utility>

#include "app/core.h"
#include "transcription/model_catalog.h"

namespace velto::app {

void SpeechModelState::BeginLoad(std::string model) {
  std::lock_guard lock(mu_);
  loading_ = std::move(model);
}

void SpeechModelState::EndLoad() {
  std::lock_guard lock(mu_);
  loading_.clear();
}

void SpeechModelState::Failed(ModelLoadFailure failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

void SpeechModelState::Loaded() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

std::string SpeechModelState::Loading() const {
  std::lock_guard lock(mu_);
  return loading_;
}

std::optional<ModelLoadFailure> SpeechModelState::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

ModelPicture LookAtModels(AppCore& core) {
  RecognitionPort& recognition = *core.Deps().recognition;
  ModelPicture p;
  for (const auto& m : transcription::GetSupportedModels()) {
    if (recognition.ModelFilePresent(m.Name)) p.installed.push_back(m.Name);
  }
  p.loading = core.ModelState().Loading();
  p.failure = core.ModelState().Failure();
  // A file the user has taken away since no longer explains anything.
  if (p.failure && std::ranges::find(p.installed, p.failure->model) == p.installed.end()) p.failure.reset();
  using Kind = ModelPicture::Kind;
  if (core.InitializationDone() && recognition.IsInitialized()) {
    p.kind = Kind::kLoaded;
  } else if (!p.loading.empty()) {
    p.kind = Kind::kLoading;
  } else if (p.failure) {
    p.kind = Kind::kFailed;
  } else {
    p.kind = p.installed.empty() ? Kind::kNoneInstalled : Kind::kNotLoaded;
  }
  return p;
}

NoModelNotice DescribeMissingModel(const ModelPicture& picture) {
  switch (picture.kind) {
    case ModelPicture::Kind::kLoaded:
    case ModelPicture::Kind::kLoading:
      break;
    case ModelPicture::Kind::kNoneInstalled:
      return {"no speech model installed", "No speech model is installed. Download one in Settings, AI Models.",
              "No speech model yet", "Get one in Settings \u2192 AI Models"};
    case ModelPicture::Kind::kFailed:
      return {"the speech model " + picture.failure->model + " failed to load: " + picture.failure->error,
              "The speech model " + picture.failure->model +
                  " could not be loaded. Choose or download one in Settings, AI Models.",
              "Speech model did not load", "See Settings \u2192 AI Models"};
    case ModelPicture::Kind::kNotLoaded:
      return {"no speech model loaded", "No speech model is loaded. Choose one in Settings, AI Models.",
              "No speech model loaded", "Choose one in Settings \u2192 AI Models"};
  }
  return {"the speech model is still loading",
          "Transcription service is still initializing. Please wait a moment and try again.",
          "Speech model loading\u2026", "Try again in a moment"};
}

}  // namespace velto::app
