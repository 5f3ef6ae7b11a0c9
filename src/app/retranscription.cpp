// Retranscription of a history entry's recording, and error rates.
#include <format>

#include "app/history_ops.h"
#include "audio/wav.h"
#include "context/context.h"
#include "logging/log.h"

namespace velto::app {
namespace {

constexpr const char* kComplete = "Retranscription complete";
constexpr const char* kNothingHeld = "No retranscription is waiting for this entry";

// Far fewer words than the entry had: a tenth fewer, and at least three. A recognition of the
// same recording writes a word or two differently; one that loses a sentence falls below this.
bool FarFewerWords(std::int64_t before, std::int64_t after) {
  return before - after >= 3 && after * 10 < before * 9;
}

}  // namespace

std::string HistoryOps::Retranscribe(std::string id) {
  std::shared_ptr<history::HistoryService> history = core_.AwaitHistory();
  if (!history) return "History service not available";
  std::optional<history::TranscriptionEntry> found = history->GetByID(id);
  if (!found) return "Recording not found";
  history::TranscriptionEntry entry = std::move(*found);
  if (entry.AudioPath.empty()) return "No audio file available for this recording";
  const std::string before = entry.Original;
  auto samples = audio::ReadWAV(entry.AudioPath);
  if (!samples) return std::format("Failed to read audio file: {}", samples.error().message());

  // The prompt context and the language belong to the speech service as a whole: changing them
  // under a running dictation would change its later windows and its final pass, and a
  // dictation started during the recognition changes them under this one.
  constexpr const char* kBusy = "Transcription is running. Try again when it has finished.";
  AppDeps& deps = core_.Deps();
  std::optional<std::uint64_t> started = dictation_.PrepareRecognitionWhenIdle([&] {
    logging::Info("retranscribing", {{"id", id}, {"samples", samples->size()}});
    deps.recognition->ResetPromptContext();
    if (!entry.Language.empty()) {
      if (auto s = deps.recognition->SetLanguage(entry.Language); !s) {
        logging::Warn("failed to set language", {{"language", entry.Language}, {"error", s.error()}});
      }
    }
  });
  if (!started) return kBusy;
  auto recognised = deps.recognition->RecognizeRecording(*samples);
  if (!recognised) return std::format("Transcription failed: {}", recognised.error().message());
  if (dictation_.StartedCount() != *started) {
    logging::Warn("retranscription discarded: a dictation started during it", {{"id", id}});
    return kBusy;
  }
  const std::string& text = recognised->text;
  logging::Debug("retranscription raw whisper output", {{"text", text}});
  entry.Original = text;
  entry.WordCount = history::CountWords(text);

  entry.Polished.clear();
  if (deps.llm->IsInstalled()) {
    std::vector<std::string> languages{"English"};
    if (auto store = core_.AwaitSettings()) languages = store->GetLanguages();
    std::string category = context::InferCategory(entry.AppContext, "");
    logging::Info("using app context", {{"appName", entry.AppContext}, {"appCategory", category}});
    llm::FormatContext fctx;
    fctx.AppName = entry.AppContext;
    fctx.AppCategory = category;
    fctx.UserLanguages = std::move(languages);
    auto refined = deps.llm->Format(text, fctx);
    if (!refined) {
      logging::Error("polishing during retranscription failed", {{"error", refined.error()}});
    } else {
      logging::InfoText("LLM polished output", refined->Text);
      entry.Polished = refined->Text;
    }
  }

  // A retranscription that lost much of what the entry holds is not stored over it unasked.
  const std::int64_t had = history::CountWords(before);
  {
    std::lock_guard lock(held_mu_);
    if (FarFewerWords(had, entry.WordCount)) {
      held_ = HeldRetranscription{id, before, entry.Original, entry.Polished};
    } else if (held_ && held_->id == id) {
      held_.reset();
    }
  }
  if (FarFewerWords(had, entry.WordCount)) {
    logging::Warn("retranscription held back: far fewer words than the entry",
                  {{"id", id}, {"words", entry.WordCount}, {"entry_words", had}});
    return std::format("Retranscription has fewer words: {} instead of {}", entry.WordCount, had);
  }
  return StoreRetranscription(*history, entry);
}

std::string HistoryOps::KeepRetranscription(std::string id) {
  std::shared_ptr<history::HistoryService> history = core_.AwaitHistory();
  if (!history) return "History service not available";
  std::optional<HeldRetranscription> held;
  {
    std::lock_guard lock(held_mu_);
    if (held_ && held_->id == id) held.swap(held_);
  }
  if (!held) return kNothingHeld;
  std::optional<history::TranscriptionEntry> found = history->GetByID(id);
  if (!found) return "Recording not found";
  if (found->Original != held->before) return kNothingHeld;
  history::TranscriptionEntry entry = std::move(*found);
  entry.Original = std::move(held->original);
  entry.WordCount = history::CountWords(entry.Original);
  entry.Polished = std::move(held->polished);
  logging::Info("retranscription with fewer words kept", {{"id", id}, {"words", entry.WordCount}});
  return StoreRetranscription(*history, entry);
}

std::string HistoryOps::StoreRetranscription(history::HistoryService& store, const history::TranscriptionEntry& entry) {
  if (auto s = store.Update(entry); !s) return std::format("Failed to update history: {}", s.error().message());
  // The entry may be one of the tray's recent dictations, which show its text.
  tray_menu_.Rebuild();
  core_.HistoryChanged();
  Json data = Json::object();
  data["id"] = entry.ID;
  data["original"] = entry.Original;
  data["polished"] = entry.Polished;
  core_.Emit("retranscribe:complete", data);
  logging::Info("retranscription complete", {{"id", entry.ID}});
  return kComplete;
}

WERResult HistoryOps::CalculateWER(std::string reference, std::string hypothesis) {
  return app::CalculateWER(reference, hypothesis);
}

}  // namespace velto::app
