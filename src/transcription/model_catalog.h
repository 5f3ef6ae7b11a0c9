// The catalog of speech models, their file names and the places where model files are looked
// for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velto::transcription {

inline constexpr std::string_view kDefaultModelName = "large-v3-turbo-q8_0";
inline constexpr std::string_view kVadModelName = "silero-v6.2.0";
// The model hub that serves the catalog's files and the voice-activity model.
inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co";

struct ModelInfo {
  std::string Name;
  std::string Type;
  std::string Size;
  std::string Description;
  std::string Url;
  std::string FileName;
  bool IsDownloaded = false;
  bool IsActive = false;

  bool operator==(const ModelInfo&) const = default;
};

// {"name", "type", "size", "description", "url", "fileName", "isDownloaded", "isActive"}.
Json ToJson(const ModelInfo& info);
Json ToJson(const std::vector<ModelInfo>& infos);

// A fresh copy of the 30 catalog entries, both flags false, with download addresses on the
// given hub ("<hub>/<owner>/<repository>/resolve/main/<file>").
std::vector<ModelInfo> GetSupportedModels(std::string_view hub = kDefaultModelHub);

// The download address of the voice-activity model on the given hub.
std::string VadModelUrl(std::string_view hub = kDefaultModelHub);

// "ggml-<name>.bin"; an empty name stands for the default model.
std::string ModelFileName(std::string_view name);

// The places searched for model files, in order. The first is the user's model directory
// ($XDG_DATA_HOME/velto/models); it is empty when that directory cannot be determined.
struct ModelPlaces {
  std::filesystem::path user_dir;
  std::vector<std::filesystem::path> others;

  // The user's model directory, then "Resources" beside and "models" inside the executable's
  // directory.
  static ModelPlaces Default();
};

// Whether a file is at a path: any answer of the check but "does not exist" counts as there.
enum class FileCheck { kExists, kMissing, kError };
FileCheck CheckFile(const std::filesystem::path& path, std::error_code* error = nullptr);

// The first place holding the model's file; when none does, the path in the user's model
// directory, or "models/<file>" when that directory is unknown. Never fails.
std::filesystem::path GetModelPath(std::string_view name, const ModelPlaces& places);

}  // namespace velto::transcription
