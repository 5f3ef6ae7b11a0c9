#include "shell/shell.h"

#include <utility>

namespace velto::shell {

MenuItem MenuItem::Item(std::string label, std::function<void()> on_click) {
  MenuItem m;
  m.label = std::move(label);
  m.on_click = std::move(on_click);
  return m;
}

MenuItem MenuItem::Disabled(std::string label) {
  MenuItem m;
  m.label = std::move(label);
  m.enabled = false;
  return m;
}

MenuItem MenuItem::Separator() {
  MenuItem m;
  m.kind = Kind::kSeparator;
  return m;
}

MenuItem MenuItem::Submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::kSubmenu;
  m.label = std::move(label);
  m.submenu = std::move(items);
  return m;
}

std::string PageUrl(const std::string& route) {
  std::string url = kOrigin;
  if (route.empty() || route[0] != '/') url += '/';
  url += route;
  return url;
}

bool IsBrowserUrl(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

bool IsAppUrl(std::string_view url) {
  std::string_view origin = kOrigin;
  return url.size() >= origin.size() && url.substr(0, origin.size()) == origin &&
         (url.size() == origin.size() || url[origin.size()] == '/');
}

Navigation DecideNavigation(const std::string& url, bool new_window, bool user_gesture) {
  if (!new_window && IsAppUrl(url)) return Navigation::kLoad;
  if (user_gesture && IsBrowserUrl(url)) return Navigation::kOpenInBrowser;
  return Navigation::kRefuse;
}

}  // namespace velto::shell
