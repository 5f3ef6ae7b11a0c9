// Where the speech model stands when none is loaded: a load under way, the file that failed to
// load and why, or no model file at all; and what a dictation that cannot start for that tells
// the user.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::app {

class AppCore;

// A model file that did not load.
struct ModelLoadFailure {
  std::string model;
  std::string path;
  std::string error;
};

// What the loads of the start-up and of the switches found. Locks itself (a leaf lock).
class SpeechModelState {
 public:
  // A load of `model` starts or ends.
  void BeginLoad(std::string model);
  void EndLoad();
  // The failure shown while no model is loaded; a load that succeeds forgets it.
  void Failed(ModelLoadFailure failure);
  void Loaded();
  // The model being loaded; empty when none is.
  std::string Loading() const;
  std::optional<ModelLoadFailure> Failure() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::string loading_;
  std::optional<ModelLoadFailure> failure_;
};

// The speech model as the user sees it.
struct ModelPicture {
  enum class Kind { kLoaded, kLoading, kFailed, kNoneInstalled, kNotLoaded };
  Kind kind = Kind::kNoneInstalled;
  std::vector<std::string> installed;  // the catalog models whose files are present, in catalog order
  std::string loading;                 // kLoading: the model being loaded
  std::optional<ModelLoadFailure> failure;  // the last failure, while its file is still there
};
ModelPicture LookAtModels(AppCore& core);

// Why a dictation cannot start without a usable model, for the log, a page's start and the
// pill (two lines).
struct NoModelNotice {
  std::string reason;
  std::string reply;
  std::string pill;
  std::string detail;
};
NoModelNotice DescribeMissingModel(const ModelPicture& picture);

}  // namespace velto::app
