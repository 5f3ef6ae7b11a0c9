// App with the dictation fakes and real stores, with helpers that store dictations whose
// recordings are written by the project's WAV writer, and run Retranscribe through the bridge.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/operations_generated.h"
#include "audio/wav.h"
#include "app/dictation_fixture.h"

namespace velto::app::testing {

// Writes samples as a recording, the way the capture does.
inline void WriteRecording(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto w = audio::NewWAVWriter(path, 16000);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->WriteSamples(samples));
  ASSERT_TRUE(w->Close());
}

class RetranscribeTest : public DictationFixture {
 protected:
  // A stored dictation whose recording holds `samples` (no file when empty).
  history::TranscriptionEntry Store(const std::vector<float>& samples, std::string language = "en") {
    history::TranscriptionEntry e;
    e.Original = "old words";
    e.Polished = "Old words, polished.";
    e.Language = std::move(language);
    e.AppContext = "Slack";
    e.AppBundleID = "com.slack.Slack";
    e.Duration = 2.5;
    if (!samples.empty()) {
      e.AudioPath = (home_.path() / ("rec-" + std::to_string(++recordings_) + ".wav")).string();
      WriteRecording(e.AudioPath, samples);
    }
    auto history = AppAccess::History(*app_);
    EXPECT_TRUE(history->Add(e));
    return history->GetAll().front();
  }
  history::TranscriptionEntry Stored(const std::string& id) {
    return AppAccess::History(*app_)->GetByID(id).value();
  }
  // The label of the tray's newest recent dictation, once start-up has built the menu.
  std::string TrayNewest() {
    EXPECT_TRUE(shell::FakeShell::WaitUntil([&] { return shell_.TrayItem()->MenuSets() >= 1; }));
    auto menu = shell_.TrayItem()->CurrentMenu();
    return menu.size() > 4 ? menu[4].label : "";
  }
  std::string Retranscribe(const std::string& id) {
    auto r = app_->Dispatch(op::kRetranscribe, Json::array({id}));
    EXPECT_TRUE(r.ok) << r.error;  // never a rejection
    return r.value.get<std::string>();
  }

  int recordings_ = 0;
};

}  // namespace velto::app::testing
