// A key tap and a key listener that stand in for the platform layer: the test plays the
// keyboard through them, and can make them refuse to start.
#pragma once

#include <optional>
#include <string>

#include "hotkey/recorder.h"
#include "hotkey/tap.h"

namespace velto::hotkey {

class FakeKeyTap : public KeyTap {
 public:
  Status Start(const TapConfig& config, ReportFn on_key) override {
    ++starts;
    if (refuse) return Fail(*refuse);
    config_ = config;
    on_key_ = std::move(on_key);
    installed = true;
    return Ok();
  }
  void Stop() override {
    installed = false;
    on_key_ = nullptr;
  }
  void Play(KeyEventKind kind, int code, std::uint64_t flags, bool repeat = false) {
    if (on_key_) on_key_(KeyReport{kind, code, flags, repeat});
  }

  std::optional<std::string> refuse;
  bool installed = false;
  int starts = 0;
  TapConfig config_;

 private:
  ReportFn on_key_;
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
