/*
 * Wraps the language-model port from core_.Deps().llm and the Dictation polishing switch behind
 * bound operations. DownloadLLM runs the installation on a core worker, and installing_, guarded
 * by mu_, keeps a second call from starting another one. PolishTranscription and DeleteLLMModels
 * run on the caller's thread.
 */
#include "app/refinement_ops.h"

#include <utility>
#include <vector>

#include "logging/log.h"

namespace velto::app {

void RefinementOps::SetPolishEnabled(bool enabled) { dictation_.SetPolishEnabled(enabled); }

bool RefinementOps::IsPolishEnabled() { return dictation_.PolishEnabled(); }

llm::LLMStatus RefinementOps::GetLLMStatus() { return core_.Deps().llm->GetStatus(); }

bool RefinementOps::CheckLLMStatus() { return core_.Deps().llm->IsInstalled(); }

std::string RefinementOps::DownloadLLM() {
  {
    std::lock_guard lock(mu_);
    if (installing_) {
      // Its events answer this caller too.
      logging::Info("LLM download already running");
      return "Download started";
    }
    // Set while the lock is still held, so a call arriving between the check and the worker start
    // already sees it.
    installing_ = true;
  }
  core_.StartWorker([this] {
    // The cancel predicate is core_.Quitting(), so shutdown stops the download; the flag is
    // cleared after any outcome, so a later call can try again.
    Status installed = core_.Deps().llm->DownloadDependencies([this] { return core_.Quitting(); });
    {
      std::lock_guard lock(mu_);
      installing_ = false;
    }
    if (!installed && installed.error().Is(ErrorKind::kCancelled)) {
      logging::Info("LLM download cancelled");
    } else if (!installed) {
      logging::Warn("failed to download LLM dependencies", {{"error", installed.error()}});
    }
  });
  return "Download started";
}

std::string RefinementOps::PolishTranscription(std::string text) {
  LlmPort& llm = *core_.Deps().llm;
  if (!llm.IsInstalled()) return "LLM not installed. Please download it first.";
  llm::FormatContext context;
  context.AppCategory = "general";
  if (auto store = core_.AwaitSettings()) {
    context.UserLanguages = store->GetLanguages();
  } else {
    context.UserLanguages = {"English"};
  }
  auto polished = llm.Format(text, context);
  if (!polished) {
    logging::Error("polishing failed", {{"error", polished.error()}});
    // The input is echoed back: a failure on "hi" gives "Error polishing text: <message>
    // (Original: hi)".
    return "Error polishing text: " + polished.error().message() + " (Original: " + text + ")";
  }
  return std::move(polished->Text);
}

std::string RefinementOps::DeleteLLMModels() {
  if (auto deleted = core_.Deps().llm->DeleteDependencies(); !deleted) {
    return "Failed to delete models: " + deleted.error().message();
  }
  // Without a model every polished dictation would fail.
  dictation_.SetPolishEnabled(false);
  return "Models deleted successfully";
}

}  // namespace velto::app
