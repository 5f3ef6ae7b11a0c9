#include "context/context.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

#include "logging/log.h"

namespace velto::context {
namespace {

struct Group {
  const char* category;
  std::initializer_list<const char*> keywords;
};

const Group kGroups[] = {
    {"email",
     {"mail", "outlook", "gmail", "thunderbird", "spark", "airmail", "postbox", "mailspring",
      "newton"}},
    {"notes",
     {"notes", "notion", "obsidian", "evernote", "onenote", "bear", "craft", "ulysses",
      "apple notes", "simplenote", "joplin", "roam"}},
    {"messaging",
     {"slack", "discord", "telegram", "whatsapp", "messages", "messenger", "teams", "zoom",
      "skype", "signal", "wire", "element", "mattermost", "webex"}},
    {"general", {"textedit", "bbedit", "coteditor", "textmate", "sublime text", "notepad"}},
    {"general",
     {"word", "pages", "docs", "google docs", "libreoffice", "openoffice", "writer", "wordpad"}},
    {"coding",
     {"vscode", "visual studio", "xcode", "intellij", "pycharm", "webstorm", "atom", "vim",
      "neovim", "emacs", "cursor", "android studio", "eclipse", "zed"}},
    {"browser", {"safari", "chrome", "firefox", "edge", "brave", "opera", "arc", "vivaldi"}},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

Json AppContextJson(const AppContext& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["bundleId"] = c.bundle_id;
  j["category"] = c.category;
  return j;
}

std::string InferCategory(std::string_view name, std::string_view bundle_id) {
  const std::string n = Lower(name);
  const std::string b = Lower(bundle_id);
  for (const auto& g : kGroups) {
    for (const char* kw : g.keywords) {
      if (n.find(kw) != std::string::npos || b.find(kw) != std::string::npos) return g.category;
    }
  }
  return "general";
}

bool IsValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

ContextDetector::ContextDetector(FrontmostAppSource* source) : source_(source) {}

AppContext ContextDetector::DetectActiveApp() {
  AppContext ctx{"", "", "general"};
  std::lock_guard lock(detect_mu_);
  try {
    ActiveAppInfo info;
    if (source_ != nullptr) info = source_->GetActiveApp();
    if (info.name) ctx.name = *info.name;
    if (info.bundle_id && IsValidAppId(*info.bundle_id)) ctx.bundle_id = *info.bundle_id;
    if (!ctx.name.empty() || !ctx.bundle_id.empty()) {
      ctx.category = InferCategory(ctx.name, ctx.bundle_id);
      logging::Info("detected active app", {{"name", ctx.name},
                                             {"bundleID", ctx.bundle_id},
                                             {"category", ctx.category}});
    }
  } catch (const std::exception& e) {
    logging::Error("panic in DetectActiveApp", {{"panic", e.what()}});
    return AppContext{};
  } catch (...) {
    logging::Error("panic in DetectActiveApp", {{"panic", "unknown fault"}});
    return AppContext{};
  }
  last_ = ctx;
  return ctx;
}

AppContext ContextDetector::GetLastContext() {
  std::lock_guard lock(detect_mu_);
  return last_;
}

void ContextDetector::SetContext(const AppContext& context) {
  std::lock_guard lock(detect_mu_);
  last_ = context;
}

bool ContextDetector::IsOwnAppFocused() {
  AppContext c = DetectActiveApp();
  return c.bundle_id == kOwnAppId || c.name == "velto";
}

}  // namespace velto::context
