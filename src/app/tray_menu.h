// The tray item's menu: "Show Velto", the personality override, the latest dictations, quit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/core.h"
#include "app/windows.h"
#include "shell/shell.h"

namespace velto::app {

class TrayMenu : public AppPart {
 public:
  TrayMenu(AppCore& core, Windows& windows) : AppPart(core), windows_(windows) {}

  // Bound operations.
  void EmitOverrideChanged(std::string personality);
  void RebuildTrayMenu();  // logs, then rebuilds

  // Sets the whole menu again from the stores.
  void Rebuild();

  // Label rule: one line, at most `limit` bytes, cut at a space or a character boundary.
  static std::string TruncateText(std::string_view text, std::size_t limit);

 private:
  shell::Menu BuildOverrideSubmenu();
  void OverrideClicked(const std::string& personality);

  Windows& windows_;
};

}  // namespace velto::app
