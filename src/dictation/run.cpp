/*
 * Each accessor holds text_mu_, so the loop, the stop and the pipeline may share the running text;
 * TakeText leaves it empty.
 */
#include "dictation/run.h"

#include <utility>

namespace velto::dictation {

std::string DictationRun::Text() {
  std::lock_guard lock(text_mu_);
  return running_text_;
}

void DictationRun::SetText(std::string text) {
  std::lock_guard lock(text_mu_);
  running_text_ = std::move(text);
}

std::string DictationRun::TakeText() {
  std::lock_guard lock(text_mu_);
  return std::exchange(running_text_, {});
}

}  // namespace velto::dictation
