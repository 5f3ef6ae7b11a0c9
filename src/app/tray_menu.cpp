/*
 * Builds the tray menu: a show-window item, a personality-override submenu, up to three recent
 * dictations that copy their text when clicked, and a quit item. Rebuild reads the shell and tray
 * handles, the settings store and the history anew on each call, so calling it after a change
 * refreshes the labels and check marks. OverrideClicked stores the choice, emits
 * "override:changed" and rebuilds.
 */
#include "app/tray_menu.h"

#include "app/entry.h"
#include "logging/log.h"

namespace velto::app {
namespace {

struct OverrideChoice {
  const char* label;
  const char* id;
};
// The empty id is the Auto entry; it matches the empty string used when no override is stored or
// there is no store, so Auto is then the checked item.
constexpr OverrideChoice kOverrideChoices[] = {
    {"Auto (detected)", ""}, {"Casual", "casual"}, {"Excited", "excited"},
    {"Formal", "formal"},    {"Custom", "custom"},
};

}  // namespace

shell::Menu BuildOverrideItems(const std::string& current,
                               const std::function<void(const std::string&)>& on_choose) {
  shell::Menu items;
  for (const auto& choice : kOverrideChoices) {
    std::string id = choice.id;
    std::string label = (id == current ? "\u2713 " : "") + std::string(choice.label);
    // Each item holds its own copy of on_choose and id, so the callback still works after this
    // function returns.
    items.push_back(shell::MenuItem::Item(label, [on_choose, id] { on_choose(id); }));
  }
  return items;
}

std::string TrayMenu::TruncateText(std::string_view text, std::size_t limit) {
  std::string one;
  for (char c : text) {
    if (c == '\n') {
      one += ' ';
    } else if (c != '\r') {
      one += c;
    }
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = one.size();
  while (b < e && is_space(one[b])) ++b;
  while (e > b && is_space(one[e - 1])) --e;
  one = one.substr(b, e - b);
  if (one.size() <= limit) return one;
  auto boundary = [&](std::size_t cut) {
    while (cut > 0 && (static_cast<unsigned char>(one[cut]) & 0xC0) == 0x80) --cut;
    return cut;
  };
  if (limit <= 3) return one.substr(0, boundary(limit));
  std::size_t cut = limit - 3;
  // With limit 50, cut is 47 and the search starts at index 46. A space at 40 (past 25) gives 40
  // bytes plus "...". If the only space is at 10, the text is cut hard at 47 bytes instead.
  std::size_t space = one.rfind(' ', cut - 1);
  if (space != std::string::npos && space > limit / 2) return one.substr(0, space) + "...";
  return one.substr(0, boundary(cut)) + "...";
}

void TrayMenu::EmitOverrideChanged(std::string personality) {
  Json data = Json::object();
  data["personality"] = std::move(personality);
  core_.Emit("override:changed", data);
}

void TrayMenu::OverrideClicked(const std::string& personality) {
  auto store = core_.Settings();
  if (!store) return;
  // The setter's status is dropped: the event and the rebuild follow even if the store reports a
  // failure.
  static_cast<void>(store->SetActiveOverridePersonality(personality));
  EmitOverrideChanged(personality);
  Rebuild();
}

shell::Menu TrayMenu::BuildOverrideSubmenu() {
  auto store = core_.Settings();
  std::string current = store ? store->GetActiveOverridePersonality() : "";
  return {shell::MenuItem::Submenu(
      "Override Personality",
      BuildOverrideItems(current, [this](const std::string& id) { OverrideClicked(id); }))};
}

void TrayMenu::RebuildTrayMenu() {
  logging::Info("RebuildTrayMenu: called from mouse enter handler");
  Rebuild();
}

void TrayMenu::Rebuild() {
  ShellHandles h = core_.Handles();
  shell::Shell* shell = h.shell;
  shell::Tray* tray = h.tray;
  if (tray == nullptr || shell == nullptr) {
    logging::Info("rebuildTrayMenu: skipped - systray or app is nil",
                  {{"systray", tray != nullptr}, {"app", shell != nullptr}});
    return;
  }
  logging::Info("rebuildTrayMenu: building menu");
  shell::Menu menu;
  menu.push_back(shell::MenuItem::Item("Show Velto", [this] { windows_.ShowMainWindow(); }));
  menu.push_back(shell::MenuItem::Separator());
  for (auto& item : BuildOverrideSubmenu()) menu.push_back(std::move(item));
  menu.push_back(shell::MenuItem::Separator());
  std::vector<history::TranscriptionEntry> recent;
  if (auto history = core_.History()) recent = history->GetRecent(3);
  if (recent.empty()) {
    menu.push_back(shell::MenuItem::Disabled("No transcriptions yet"));
  }
  for (const auto& entry : recent) {
    std::string text = entry.Polished.empty() ? entry.Original : entry.Polished;
    // The label is truncated, but a click copies the whole text, the polished one when present.
    menu.push_back(shell::MenuItem::Item(TruncateText(text, 50), [shell, text] {
      if (auto copied = shell->SetClipboardText(text); !copied) {
        logging::Error("failed to copy to clipboard", {{"error", copied.error()}});
      }
    }));
  }
  menu.push_back(shell::MenuItem::Separator());
  menu.push_back(shell::MenuItem::Item("Quit Velto", [shell] { shell->Quit(); }));
  tray->SetMenu(std::move(menu));
  logging::Info("rebuildTrayMenu: menu set successfully");
}

}  // namespace velto::app
