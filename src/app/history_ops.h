// The history of dictations: listing, deleting (with the recordings of the deleted entries),
// retranscribing, and error rates. Retranscribe and CalculateWER are not bound yet and answer
// "not available yet".
#pragma once

#include <string>
#include <vector>

#include "app/core.h"
#include "app/tray_menu.h"
#include "history/history.h"

namespace velto::app {

class HistoryOps : public AppPart {
 public:
  HistoryOps(AppCore& core, TrayMenu& tray_menu) : AppPart(core), tray_menu_(tray_menu) {}

  // All entries, newest first; [] without the history store.
  std::vector<history::TranscriptionEntry> GetTranscriptionHistory();
  // Delete one entry or all of them. On success the recordings of the deleted entries are
  // removed (only those inside ~/.velto/recordings that no remaining entry uses) and the tray
  // menu is rebuilt; the store's error is returned unchanged.
  Status DeleteHistoryEntry(std::string id);
  Status ClearHistory();

 private:
  void RemoveRecordings(const std::vector<history::TranscriptionEntry>& removed,
                        const history::HistoryService& store);

  TrayMenu& tray_menu_;
};

}  // namespace velto::app
