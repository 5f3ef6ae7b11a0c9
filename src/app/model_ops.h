// Speech models: the catalog, the recommendation for the configured languages, the selection
// mode, downloading and switching.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core.h"
#include "app/dictation.h"
#include "transcription/languages.h"
#include "transcription/model_catalog.h"
#include "util/error.h"

namespace velto::app {

class ModelOps : public AppPart {
 public:
  ModelOps(AppCore& core, Dictation& dictation) : AppPart(core), dictation_(dictation) {}

  // Bound operations.
  // The catalog with downloaded and active flags.
  std::vector<transcription::ModelInfo> GetModels();
  // The recogniser's language codes; ["en"] while no model is loaded.
  std::vector<std::string> GetLanguages();
  // The model suited to the configured languages (["English"] when there are none).
  transcription::ModelRecommendation GetModelRecommendation();
  // Stores automatic selection of the recommended model; loads and downloads nothing.
  Status ApplyAutoModelSelection();
  // Whether to offer the recommended model: no selection made yet and another model active.
  std::pair<bool, transcription::ModelRecommendation> NeedsModelMigration();
  // Stores the selection mode unchanged.
  Status SetModelSelectionMode(std::string mode);
  // Starts the download in the background and answers "Download started" at once; a failure
  // reaches the pages as "model-download-error". A model already downloading starts nothing new.
  std::string DownloadModel(std::string model_name);
  // Stops a running dictation, then loads the model; the choice and the unload policy are kept.
  std::string SwitchModel(std::string model_name);

 private:
  Dictation& dictation_;

  std::mutex downloads_mu_;  // guards downloading_; a leaf lock
  std::set<std::string> downloading_;  // models whose download runs
};

}  // namespace velto::app
