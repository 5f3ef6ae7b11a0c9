// The history of dictations: listing, deleting (with the recordings of the deleted entries),
// retranscribing, and error rates.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/dictation.h"
#include "app/error_rate.h"
#include "app/tray_menu.h"
#include "history/history.h"

namespace velto::app {

class HistoryOps : public AppPart {
 public:
  HistoryOps(AppCore& core, TrayMenu& tray_menu, Dictation& dictation)
      : AppPart(core), tray_menu_(tray_menu), dictation_(dictation) {}

  // All entries, newest first; [] without the history store.
  std::vector<history::TranscriptionEntry> GetTranscriptionHistory();
  // Delete one entry or all of them. On success the recordings of the deleted entries are
  // removed (only those inside ~/.velto/recordings that no remaining entry uses) and the tray
  // menu is rebuilt and "history:changed" sent; the store's error is returned unchanged.
  Status DeleteHistoryEntry(std::string id);
  Status ClearHistory();

  // Recognises an entry's recording again, refines the text when the language model is
  // installed, rewrites the entry, rebuilds the tray menu and emits "history:changed" and
  // "retranscribe:complete".
  // Answers a status sentence, "Retranscription complete" on success; never rejects
  // (app/retranscription.cpp).
  std::string Retranscribe(std::string id);
  WERResult CalculateWER(std::string reference, std::string hypothesis);

  // Removes the recordings in ~/.velto/recordings that no entry names and that were last
  // written more than `min_age` ago (left by a dictation that stored nothing, or cut short).
  void RemoveUnnamedRecordings(std::chrono::hours min_age);

 private:
  void RemoveRecordings(const std::vector<history::TranscriptionEntry>& removed,
                        const history::HistoryService& store);

  TrayMenu& tray_menu_;
  Dictation& dictation_;
};

}  // namespace velto::app
