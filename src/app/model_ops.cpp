#include "app/model_ops.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/permission_ops.h"
#include "logging/log.h"
#include "util/download.h"

namespace velto::app {

namespace {

// How long the model directory must be still before its change is told: a file copied in is
// told once, when its copy has ended.
constexpr std::chrono::milliseconds kModelWatchSettle{300};

// What the pages say of a failed download of a speech model: one sentence for the user; the
// error itself, with the address, goes to the log.
std::string DownloadErrorSentence(RecognitionPort& recognition, const std::string& model, const Error& error) {
  if (error.Is(ErrorKind::kInvalidInput)) return "There is no speech model named \"" + model + "\" to download.";
  const bool transfer = error.Is(ErrorKind::kUnreachable) || error.Is(ErrorKind::kInterrupted) ||
                        error.Is(ErrorKind::kRefused) || error.Is(ErrorKind::kUnavailable) ||
                        error.Is(ErrorKind::kNoSpace) || error.Is(ErrorKind::kIo);
  if (!transfer && recognition.ModelFilePresent(model)) return "The speech model " + model + " is already downloaded.";
  return DownloadFailureSentence("the speech model " + model, error);
}

const char* StateName(ModelPicture::Kind kind) {
  switch (kind) {
    case ModelPicture::Kind::kLoaded: return "loaded";
    case ModelPicture::Kind::kLoading: return "loading";
    case ModelPicture::Kind::kFailed: return "failed";
    case ModelPicture::Kind::kNoneInstalled: return "none-installed";
    case ModelPicture::Kind::kNotLoaded: return "not-loaded";
  }
  return "none-installed";
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

Json ToJson(const SpeechModelStatus& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["activeModel"] = s.activeModel;
  j["chosenModel"] = s.chosenModel;
  j["chosenInstalled"] = s.chosenInstalled;
  j["loadingModel"] = s.loadingModel;
  j["failedModel"] = s.failedModel;
  j["failedPath"] = s.failedPath;
  j["error"] = s.error;
  j["suggestedModel"] = s.suggestedModel;
  j["modelsDir"] = s.modelsDir;
  j["foundModel"] = s.foundModel;
  return j;
}

std::vector<transcription::ModelInfo> ModelOps::GetModels() {
  RecognitionPort& recognition = *core_.Deps().recognition;
  std::vector<transcription::ModelInfo> models = recognition.ListModels();
  // A model whose file did not load keeps its name in the speech service, but nothing is in use.
  if (!recognition.IsInitialized()) {
    for (auto& m : models) m.IsActive = false;
  }
  return models;
}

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
  if (active != models.end() && active->Name == rec.ModelName) return {false, rec};
  // A model on disk is a switch; one that is not is a download, offered only when its server
  // answers: an offer made offline could only fail. It is offered at a start that can fetch it.
  auto target = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.Name == rec.ModelName; });
  if (target != models.end() && target->IsDownloaded) return {true, rec};
  if (auto reachable = core_.Deps().recognition->CheckDownload(rec.ModelName); !reachable) {
    logging::Info("the recommended speech model is offered once it can be downloaded",
                  {{"model", rec.ModelName}, {"error", reachable.error()}});
    return {false, rec};
  }
  return {true, rec};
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
      logging::Warn("failed to download model", {{"model", model_name}, {"error", downloaded.error()}});
      Json data = Json::object();
      data["model"] = model_name;
      data["error"] = DownloadErrorSentence(*core_.Deps().recognition, model_name, downloaded.error());
      core_.Emit("model-download-error", data);
    }
  });
  return "Download started";
}

std::string ModelOps::SwitchModel(std::string model_name) {
  if (dictation_.IsTranscribing()) dictation_.StopTranscription();
  RecognitionPort& recognition = *core_.Deps().recognition;
  std::string failed;
  {
    std::lock_guard choice(core_.ModelChoiceMutex());
    SpeechModelState& state = core_.ModelState();
    state.BeginLoad(model_name);
    auto switched = recognition.SwitchModel(model_name);
    state.EndLoad();
    if (!switched) {
      failed = switched.error().message();
      // Without a model to go on with, the pages show why this one is not there.
      if (!recognition.IsInitialized()) {
        state.Failed({model_name, recognition.ModelPath(model_name).string(), failed});
      }
    } else {
      state.Loaded();
      core_.MarkInitializationDone();
    }
  }
  {
    std::lock_guard lock(found_mu_);
    found_.clear();
  }
  if (!failed.empty()) {
    StatusChanged();
    return "Failed to switch model: " + failed;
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
  StatusChanged();
  return "Switched to model: " + model_name;
}

SpeechModelStatus ModelOps::GetSpeechModelStatus() {
  RecognitionPort& recognition = *core_.Deps().recognition;
  const ModelPicture picture = LookAtModels(core_);
  SpeechModelStatus s;
  s.state = StateName(picture.kind);
  if (picture.kind == ModelPicture::Kind::kLoaded) {
    for (const auto& m : recognition.ListModels()) {
      if (m.IsActive) s.activeModel = m.Name;
    }
  }
  std::vector<std::string> languages;
  if (auto store = core_.AwaitSettings()) {
    s.chosenModel = store->GetSettings().ActiveWhisperModel;
    languages = store->GetLanguages();
  }
  s.chosenInstalled = !s.chosenModel.empty() && Contains(picture.installed, s.chosenModel);
  s.loadingModel = picture.loading;
  if (picture.failure) {
    s.failedModel = picture.failure->model;
    s.failedPath = picture.failure->path;
    s.error = picture.failure->error;
  }
  for (const auto& m : transcription::RankModelsForLanguages(picture.installed, languages)) {
    if (m != s.failedModel && m != s.activeModel) {
      s.suggestedModel = m;
      break;
    }
  }
  s.modelsDir = recognition.ModelDirectory().string();
  if (picture.kind == ModelPicture::Kind::kLoaded) {
    std::lock_guard lock(found_mu_);
    if (found_ == s.activeModel) s.foundModel = found_;
  }
  return s;
}

Status ModelOps::OpenModelsFolder() {
  const std::filesystem::path dir = core_.Deps().recognition->ModelDirectory();
  if (dir.empty()) return Fail("the model folder is not known");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return FailWrap("failed to make the model folder " + dir.string(), ec.message());
  if (auto opened = core_.Deps().launcher->StartWatched({"xdg-open", FileUri(dir.string())}, kOpenerWatch);
      !opened) {
    // The opener's own words (an exit status) are for the log; the page gets a plain sentence.
    logging::Warn("nothing on this desktop opened the model folder", {{"error", opened.error()}, {"path", dir}});
    return Fail("no application on this desktop could open the model folder");
  }
  return Ok();
}

std::string ModelOps::LoadInstalled(const std::shared_ptr<settings::SettingsService>& store,
                                    const std::string& skip) {
  RecognitionPort& recognition = *core_.Deps().recognition;
  std::string chosen;
  std::vector<std::string> languages;
  if (store) {
    chosen = store->GetSettings().ActiveWhisperModel;
    languages = store->GetLanguages();
  }
  const std::vector<std::string> installed = LookAtModels(core_).installed;
  // The model the user chose last when its file is there, then the others, best first.
  std::vector<std::string> order;
  if (!chosen.empty() && Contains(installed, chosen)) order.push_back(chosen);
  for (auto& m : transcription::RankModelsForLanguages(installed, languages)) {
    if (m != chosen) order.push_back(std::move(m));
  }
  std::erase(order, skip);
  if (order.empty()) {
    // The first run without a network, or before the model is put in place.
    logging::Info("no speech model installed yet: dictation starts once one is downloaded or put in place",
                  {{"chosen", chosen}, {"directory", recognition.ModelDirectory()}});
  }
  SpeechModelState& state = core_.ModelState();
  bool failed = false;
  std::string loaded_model;
  for (const auto& model : order) {
    logging::Info("starting transcription service initialization", {{"model", model}});
    state.BeginLoad(model);
    auto loaded = recognition.Initialize(model);
    if (loaded) {
      // A chosen model that did not load stays shown beside the one loaded in its place.
      if (!failed) state.Loaded();
      logging::Info("transcription service initialized successfully", {{"model", model}});
      logging::Info("transcription service ready", {{"isInitialized", recognition.IsInitialized()}});
      if (!chosen.empty() && model != chosen) {
        logging::Info("the chosen speech model is not loaded: another installed model is used",
                      {{"chosen", chosen}, {"chosenInstalled", Contains(installed, chosen)}, {"model", model}});
      }
      core_.MarkInitializationDone();
      loaded_model = model;
      break;
    }
    logging::Error("failed to initialize transcription service", {{"model", model}, {"error", loaded.error()}});
    // The first failure is the one shown: that of the chosen model, or of the best one.
    if (!failed) state.Failed({model, recognition.ModelPath(model).string(), loaded.error().message()});
    failed = true;
  }
  state.EndLoad();
  if (failed && loaded_model.empty()) {
    logging::Error("service state after failed init", {{"isInitialized", recognition.IsInitialized()}});
  }
  return loaded_model;
}

void ModelOps::LoadAtStartup(const std::shared_ptr<settings::SettingsService>& store) {
  {
    // A switch from the pages during this load waits for it; one that came first has loaded the
    // model the user chose, and nothing is loaded over it.
    std::lock_guard choice(core_.ModelChoiceMutex());
    if (core_.InitializationDone()) {
      logging::Info("speech model already chosen and loaded by a switch");
    } else {
      static_cast<void>(LoadInstalled(store, ""));
    }
  }
  StatusChanged();
}

void ModelOps::ModelFilesChanged() {
  StatusChanged();
  using Kind = ModelPicture::Kind;
  const auto unloaded = [](const ModelPicture& p) { return p.kind == Kind::kNotLoaded || p.kind == Kind::kFailed; };
  if (!unloaded(LookAtModels(core_))) return;
  // Loading takes seconds: not on the watcher's thread, which shut-down waits for.
  core_.StartWorker([this, unloaded] {
    std::string loaded;
    {
      std::lock_guard choice(core_.ModelChoiceMutex());
      // Looked at again: a switch or another change of the folder may have loaded one meanwhile.
      const ModelPicture picture = LookAtModels(core_);
      if (!unloaded(picture) || core_.Quitting()) return;
      // The file that did not load is loaded again only when the user asks ("Try Again").
      const std::string skip = picture.failure ? picture.failure->model : std::string();
      if (std::ranges::all_of(picture.installed, [&](const std::string& m) { return m == skip; })) return;
      logging::Info("a speech model was put in the model folder while none is loaded: loading it");
      loaded = LoadInstalled(core_.AwaitSettings(), skip);
    }
    if (!loaded.empty()) {
      logging::Info("speech model put in the model folder loaded", {{"model", loaded}});
      std::lock_guard lock(found_mu_);
      found_ = loaded;
    }
    StatusChanged();
  });
}

void ModelOps::WatchModelDirectory() {
  const std::filesystem::path dir = core_.Deps().recognition->ModelDirectory();
  if (dir.empty()) return;
  auto watcher = DirectoryWatcher::Start(dir, kModelWatchSettle, [this] { ModelFilesChanged(); });
  if (!watcher) {
    logging::Warn("model directory not watched: files put there show when Settings is opened again",
                  {{"error", watcher.error()}});
    return;
  }
  std::lock_guard lock(watch_mu_);
  watcher_ = std::move(*watcher);
}

void ModelOps::StopWatching() {
  std::unique_ptr<DirectoryWatcher> watcher;
  {
    std::lock_guard lock(watch_mu_);
    watcher = std::move(watcher_);
  }
  watcher.reset();  // waits for a report under way
}

void ModelOps::StatusChanged() { core_.Emit("speech-model:status", ToJson(GetSpeechModelStatus())); }

}  // namespace velto::app
