// The language model that refines dictations: polishing on or off, its status, its installation
// and removal, and the refinement of a text on request.
#pragma once

#include <mutex>
#include <string>

#include "app/core.h"
#include "app/dictation.h"
#include "llm/types.h"

namespace velto::app {

class RefinementOps : public AppPart {
 public:
  RefinementOps(AppCore& core, Dictation& dictation) : AppPart(core), dictation_(dictation) {}

  // Bound operations.
  // The polishing switch, in memory only.
  void SetPolishEnabled(bool enabled);
  bool IsPolishEnabled();
  llm::LLMStatus GetLLMStatus();
  // Whether the model and the server program are installed.
  bool CheckLLMStatus();
  // Starts the installation in the background and answers "Download started" at once; while
  // one runs, starts nothing new. Progress and failures reach the pages as the service's events.
  std::string DownloadLLM();
  // Rewrites a text in the general category; the answer is the text or a sentence.
  std::string PolishTranscription(std::string text);
  // Removes the model and the server program; on success polishing is switched off (and the
  // service has sent "llm-delete-complete").
  std::string DeleteLLMModels();

 private:
  Dictation& dictation_;

  std::mutex mu_;  // guards installing_; a leaf lock
  bool installing_ = false;
};

}  // namespace velto::app
