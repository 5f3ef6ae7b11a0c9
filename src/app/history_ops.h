// The history of dictations: listing, deleting (with the recordings of the deleted entries),
// retranscribing, and error rates.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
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
  // (app/retranscription.cpp). A new text with far fewer words than the entry's (a tenth fewer,
  // and at least three) is not stored over it: the entry stays as it was, the new text is held
  // for KeepRetranscription, and the answer is "Retranscription has fewer words: N instead of M"
  // (N the new text's words, M the entry's), so that the user is asked.
  std::string Retranscribe(std::string id);
  // Stores the retranscription of entry `id` that Retranscribe held back, as Retranscribe stores
  // one. Answers "Retranscription complete", or "No retranscription is waiting for this entry"
  // when none is held for it (another retranscription came since, or the entry changed).
  std::string KeepRetranscription(std::string id);
  WERResult CalculateWER(std::string reference, std::string hypothesis);

  // Removes the recordings in ~/.velto/recordings that no entry names and that were last
  // written more than `min_age` ago (left by a dictation that stored nothing, or cut short).
  void RemoveUnnamedRecordings(std::chrono::hours min_age);

 private:
  void RemoveRecordings(const std::vector<history::TranscriptionEntry>& removed,
                        const history::HistoryService& store);
  // Stores a retranscribed entry and tells the tray and the pages; a status sentence.
  std::string StoreRetranscription(history::HistoryService& store, const history::TranscriptionEntry& entry);

  // A retranscription held back for the user's answer: the entry's text it was made over, and
  // the new texts.
  struct HeldRetranscription {
    std::string id;
    std::string before;
    std::string original;
    std::string polished;
  };

  TrayMenu& tray_menu_;
  Dictation& dictation_;
  std::mutex held_mu_;  // a leaf
  std::optional<HeldRetranscription> held_;  // guarded by held_mu_
};

}  // namespace velto::app
