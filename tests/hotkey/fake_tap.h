// A key tap and a key listener that stand in for the platform layer: the test plays the
// keyboard through them, and can make them refuse to start.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "hotkey/recorder.h"
#include "hotkey/tap.h"

namespace velto::hotkey {

class FakeKeyTap : public KeyTap {
 public:
  Result<GrabReport> Start(const TapConfig& config, ReportFn on_key) override {
    ++starts;
    if (refuse) return Fail(*refuse);
    config_ = config;
    on_key_ = std::move(on_key);
    installed = true;
    // Each configured hotkey is held unless its key code is taken.
    held_ = {};
    for (auto [grab, hk] : {std::pair{&held_.main, &config_.main}, {&held_.hands_free, &config_.hands_free}}) {
      if (hk->key_code == -1) continue;
      if (auto it = taken.find(hk->key_code); it != taken.end()) {
        Lose(*grab, it->second);
      } else {
        grab->active = true;
      }
    }
    return held_;
  }
  GrabReport Grabs() override { return held_; }
  void Stop() override {
    installed = false;
    on_key_ = nullptr;
    held_ = {};
  }
  // The hands-free hotkey held so far is lost, as a keyboard mapping change can lose it.
  void LoseHandsFree(GrabProblem why) { Lose(held_.hands_free, why); }
  void Play(KeyEventKind kind, int code, std::uint64_t flags, bool repeat = false) {
    if (on_key_) on_key_(KeyReport{kind, code, flags, repeat});
  }

  std::optional<std::string> refuse;
  std::map<int, GrabProblem> taken;  // key codes another program holds (or the keymap lacks)
  bool installed = false;
  int starts = 0;
  TapConfig config_;

 private:
  static void Lose(HotkeyGrab& grab, GrabProblem why) {
    grab = {"", false, why,
            why == GrabProblem::kTaken ? "already grabbed by another application"
                                       : "no keycode for the key in the current keymap"};
  }
  ReportFn on_key_;
  GrabReport held_;
};

class FakeKeyListener : public KeyListener {
 public:
  Status Start(ReportFn on_key) override {
    if (refuse) return Fail(*refuse);
    on_key_ = std::move(on_key);
    return Ok();
  }
  void Stop() override { on_key_ = nullptr; }
  void Play(int code, std::uint64_t flags, bool down) {
    if (on_key_) on_key_(code, flags, down);
  }
  std::optional<std::string> refuse;

 private:
  ReportFn on_key_;
};

}  // namespace velto::hotkey
