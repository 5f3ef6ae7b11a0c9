// Speech models: the catalog, the recommendation for the configured languages, the selection
// mode, downloading and switching; the start-up's load, where the speech model stands, and the
// model directory (watched, and opened for the user).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/core.h"
#include "app/dictation.h"
#include "transcription/languages.h"
#include "transcription/model_catalog.h"
#include "util/dir_watch.h"
#include "util/error.h"
#include "util/json.h"

namespace velto::app {

// Where the speech model stands, for the pages: "speech-model:status" carries it whenever it
// changes.
struct SpeechModelStatus {
  // "loaded", "loading", "failed" (no model loaded: the file of failedModel did not load),
  // "none-installed" or "not-loaded" (models are installed, none is loaded).
  std::string state;
  std::string activeModel;   // the model loaded; empty when none is
  std::string chosenModel;   // the model of the settings; empty while none was chosen
  bool chosenInstalled = false;
  std::string loadingModel;  // "loading": the model being loaded
  // The last model file that did not load while it is still there (also when another model was
  // loaded in its place), its path and the error.
  std::string failedModel;
  std::string failedPath;
  std::string error;
  // The best installed model for the user's languages other than the failed one; empty when
  // there is none.
  std::string suggestedModel;
  // The user's model directory; the files there are named "ggml-<model>.bin".
  std::string modelsDir;
  // The loaded model was loaded by itself when its file was put in the model directory while
  // no model was loaded; empty otherwise.
  std::string foundModel;
};
// The fields in the order above, with their names as keys.
Json ToJson(const SpeechModelStatus& status);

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
  // Whether to offer the recommended model: no selection made yet, another model active (or
  // none), and the recommended one on disk or its download server answering.
  std::pair<bool, transcription::ModelRecommendation> NeedsModelMigration();
  // Stores the selection mode unchanged.
  Status SetModelSelectionMode(std::string mode);
  // Starts the download in the background and answers "Download started" at once; a failure
  // reaches the pages as "model-download-error". A model already downloading starts nothing new.
  std::string DownloadModel(std::string model_name);
  // Stops a running dictation, then loads the model; the choice and the unload policy are kept.
  std::string SwitchModel(std::string model_name);
  SpeechModelStatus GetSpeechModelStatus();
  // Opens the user's model directory (made when missing) with the desktop's opener.
  Status OpenModelsFolder();

  // Start-up: loads the chosen model when its file is there, else (or when it does not load) the
  // best installed model for the user's languages, trying the installed models in turn; a
  // switch made before leaves its model alone. Then emits "speech-model:status".
  void LoadAtStartup(const std::shared_ptr<settings::SettingsService>& store);
  // Watches the model directory: files that appear or go emit "speech-model:status", and while
  // no model is loaded (and none is loading) a model file put there is loaded as start-up would
  // (the failed model's file is left to the user's "Try Again"). Stopped at shut-down (and by
  // the destructor).
  void WatchModelDirectory();
  void StopWatching();

 private:
  // Tells the pages where the speech model stands now.
  void StatusChanged();
  // The model directory changed: tells the pages, and loads a model put there while none is
  // loaded.
  void ModelFilesChanged();
  // Loads the model the user chose when its file is there, else the installed models best
  // first for the user's languages, until one loads; `skip` is not tried. The caller holds
  // AppCore::ModelChoiceMutex. Answers the model loaded, empty when none did.
  std::string LoadInstalled(const std::shared_ptr<settings::SettingsService>& store, const std::string& skip);

  Dictation& dictation_;

  std::mutex watch_mu_;  // guards watcher_; a leaf lock, not held while the watcher stops
  std::unique_ptr<DirectoryWatcher> watcher_;

  std::mutex downloads_mu_;  // guards downloading_; a leaf lock
  std::set<std::string> downloading_;  // models whose download runs

  std::mutex found_mu_;  // guards found_; a leaf lock
  std::string found_;    // the model loaded by itself after its file was put in place
};

}  // namespace velto::app
