#include "transcription/model_catalog.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "util/fs.h"

namespace velto::transcription {
namespace fs = std::filesystem;
namespace {

// The library's own model repository, and the one that holds the speaker-turn variant.
constexpr std::string_view kMainRepository = "ggerganov/whisper.cpp";
constexpr std::string_view kDiarizeRepository = "akashmjn/tinydiarize-whisper.cpp";
constexpr std::string_view kVadRepository = "ggml-org/whisper-vad";

struct Entry {
  std::string_view name, type, size, description;
  bool diarize;
};

constexpr std::array<Entry, 30> kCatalog{{
    {"tiny", "Tiny (Multilingual)", "75 MB", "Fastest model with basic accuracy. Good for real-time applications.", false},
    {"tiny.en", "Tiny (English)", "75 MB", "English-only tiny model. Fastest and most optimized for English speech.", false},
    {"tiny-q5_1", "Tiny Q5_1 (Multilingual)", "31 MB", "Quantized tiny model. Smaller size with minimal accuracy loss.", false},
    {"tiny.en-q5_1", "Tiny Q5_1 (English)", "31 MB", "Quantized English-only tiny model. Very fast and compact.", false},
    {"tiny-q8_0", "Tiny Q8_0 (Multilingual)", "42 MB", "Higher quality quantized tiny model with better accuracy.", false},
    {"base", "Base (Multilingual)", "142 MB", "Balanced speed and accuracy. Good default for most applications.", false},
    {"base.en", "Base (English)", "142 MB", "English-only base model. Good balance of speed and accuracy for English.", false},
    {"base-q5_1", "Base Q5_1 (Multilingual)", "59 MB", "Quantized base model. Smaller size with good multilingual support.", false},
    {"base.en-q5_1", "Base Q5_1 (English)", "59 MB", "Quantized English-only base model. Compact and efficient.", false},
    {"base-q8_0", "Base Q8_0 (Multilingual)", "82 MB", "High quality quantized base model with excellent accuracy.", false},
    {"small", "Small (Multilingual)", "466 MB", "High accuracy multilingual model. Good for most production use cases.", false},
    {"small.en", "Small (English)", "466 MB", "English-only small model. Excellent accuracy for English speech.", false},
    {"small.en-tdrz", "Small TDRZ (English)", "465 MB", "Small English model with speaker diarization support.", true},
    {"small-q5_1", "Small Q5_1 (Multilingual)", "194 MB", "Quantized small model. Good balance of size and multilingual accuracy.", false},
    {"small.en-q5_1", "Small Q5_1 (English)", "194 MB", "Quantized English-only small model. High accuracy with smaller footprint.", false},
    {"small-q8_0", "Small Q8_0 (Multilingual)", "270 MB", "High quality quantized small model with excellent multilingual accuracy.", false},
    {"medium", "Medium (Multilingual)", "1.5 GB", "Very high accuracy multilingual model. Best for critical applications.", false},
    {"medium.en", "Medium (English)", "1.5 GB", "English-only medium model. Exceptional accuracy for English speech.", false},
    {"medium-q5_0", "Medium Q5_0 (Multilingual)", "610 MB", "Quantized medium model. Very high accuracy with reasonable size.", false},
    {"medium.en-q5_0", "Medium Q5_0 (English)", "610 MB", "Quantized English-only medium model. Excellent accuracy with smaller size.", false},
    {"medium-q8_0", "Medium Q8_0 (Multilingual)", "875 MB", "High quality quantized medium model with near-original accuracy.", false},
    {"large-v1", "Large v1 (Multilingual)", "2.9 GB", "Original large model. Highest accuracy for multilingual speech.", false},
    {"large-v2", "Large v2 (Multilingual)", "2.9 GB", "Improved large model with better accuracy across languages.", false},
    {"large-v2-q5_0", "Large v2 Q5_0 (Multilingual)", "1.1 GB", "Quantized large v2 model. High accuracy with manageable size.", false},
    {"large-v2-q8_0", "Large v2 Q8_0 (Multilingual)", "1.5 GB", "High quality quantized large v2 model with excellent accuracy.", false},
    {"large-v3", "Large v3 (Multilingual)", "2.9 GB", "Latest large model. State-of-the-art accuracy across all languages.", false},
    {"large-v3-q5_0", "Large v3 Q5_0 (Multilingual)", "1.1 GB", "Quantized large v3 model. Best accuracy with reasonable size.", false},
    {"large-v3-turbo", "Large v3 Turbo (Multilingual)", "1.5 GB", "Optimized large v3 model. Faster inference with minimal accuracy loss.", false},
    {"large-v3-turbo-q5_0", "Large v3 Turbo Q5_0 (Multilingual)", "547 MB", "Quantized turbo model. Fast and accurate with small footprint.", false},
    {"large-v3-turbo-q8_0", "Large v3 Turbo Q8_0 (Multilingual)", "748 MB", "High quality quantized turbo model. Excellent speed-accuracy balance.", false},
}};

std::string HubUrl(std::string_view hub, std::string_view repository, std::string_view file) {
  std::string url(hub);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += repository;
  url += "/resolve/main/";
  url += file;
  return url;
}

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

Json ToJson(const ModelInfo& m) {
  return Json{{"name", m.Name},         {"type", m.Type},
              {"size", m.Size},         {"description", m.Description},
              {"url", m.Url},           {"fileName", m.FileName},
              {"isDownloaded", m.IsDownloaded}, {"isActive", m.IsActive}};
}

Json ToJson(const std::vector<ModelInfo>& infos) {
  Json out = Json::array();
  for (const auto& m : infos) out.push_back(ToJson(m));
  return out;
}

std::vector<ModelInfo> GetSupportedModels(std::string_view hub) {
  std::vector<ModelInfo> out;
  out.reserve(kCatalog.size());
  for (const Entry& e : kCatalog) {
    ModelInfo m;
    m.Name = e.name;
    m.Type = e.type;
    m.Size = e.size;
    m.Description = e.description;
    m.FileName = ModelFileName(e.name);
    m.Url = HubUrl(hub, e.diarize ? kDiarizeRepository : kMainRepository, m.FileName);
    out.push_back(std::move(m));
  }
  return out;
}

std::string VadModelUrl(std::string_view hub) {
  return HubUrl(hub, kVadRepository, ModelFileName(kVadModelName));
}

std::string ModelFileName(std::string_view name) {
  if (name.empty()) name = kDefaultModelName;
  std::string file = "ggml-";
  file += name;
  file += ".bin";
  return file;
}

ModelPlaces ModelPlaces::Default() {
  ModelPlaces places;
  if (auto dir = ModelDataDir(); dir) places.user_dir = *dir / "models";
  fs::path exe_dir = ExecutableDir();
  if (!exe_dir.empty()) {
    places.others.push_back(exe_dir / ".." / "Resources");
    places.others.push_back(exe_dir / "models");
  }
  return places;
}

FileCheck CheckFile(const fs::path& path, std::error_code* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileCheck::kExists;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return FileCheck::kMissing;
  if (error != nullptr) *error = std::error_code(err, std::generic_category());
  return FileCheck::kError;
}

fs::path GetModelPath(std::string_view name, const ModelPlaces& places) {
  const std::string file = ModelFileName(name);
  if (!places.user_dir.empty() && CheckFile(places.user_dir / file) == FileCheck::kExists) {
    return places.user_dir / file;
  }
  for (const auto& dir : places.others) {
    if (CheckFile(dir / file) == FileCheck::kExists) return dir / file;
  }
  if (!places.user_dir.empty()) return places.user_dir / file;
  return fs::path("models") / file;
}

}  // namespace velto::transcription
