#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "context/context.h"

namespace velto::context {
namespace {

TEST(InferCategoryTest, Table) {
  struct Case {
    const char* name;
    const char* id;
    const char* category;
  };
  const Case cases[] = {
      {"Mail", "com.apple.mail", "email"},
      {"Notes", "", "notes"},
      {"Messages", "", "messaging"},
      {"Microsoft Teams", "", "messaging"},
      {"Microsoft Word", "", "general"},
      {"Xcode", "", "coding"},
      {"Visual Studio Code", "", "coding"},
      {"Google Chrome", "", "browser"},
      {"Terminal", "com.apple.Terminal", "general"},
      {"", "com.tinyspeck.slackmacgap", "messaging"},
      {"Archive Utility", "", "browser"},  // plain substring match
      {"Wireshark", "", "messaging"},
      {"Thunderbird Mail", "org.mozilla.Thunderbird", "email"},
      {"Obsidian", "md.obsidian", "notes"},
      {"GNU Emacs", "emacs", "coding"},
      {"Firefox", "firefox", "browser"},
      {"LibreOffice Writer", "libreoffice-writer", "general"},
      {"", "", "general"},
      {"Calculator", "org.gnome.Calculator", "general"},
      {"SLACK", "", "messaging"},
      {"Notion Mail", "", "email"},  // group order decides, not which text matched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferCategory(c.name, c.id), c.category) << c.name << " / " << c.id;
  }
}

TEST(AppIdTest, Validation) {
  EXPECT_TRUE(IsValidAppId("org.gnome.Terminal"));
  EXPECT_TRUE(IsValidAppId("code-oss_1.2"));
  EXPECT_TRUE(IsValidAppId(std::string(255, 'a')));
  const std::string bad[] = {"", ".hidden", "../etc", "a/b", "a b", "é", std::string(256, 'a'),
                             std::string("a\0b", 3), "x;rm"};
  for (const auto& b : bad) EXPECT_FALSE(IsValidAppId(b)) << b;
}

class ScriptedSource : public FrontmostAppSource {
 public:
  ActiveAppInfo GetActiveApp() override {
    if (fault) throw std::runtime_error("display gone");
    return info;
  }
  ActiveAppInfo info;
  bool fault = false;
};

TEST(ContextDetectorTest, DetectsAndKeepsTheLastContext) {
  ScriptedSource source;
  ContextDetector d(&source);
  EXPECT_EQ(d.GetLastContext(), (AppContext{"", "", "general"}));

  source.info = {"Slack", "com.slack.Slack"};
  EXPECT_EQ(d.DetectActiveApp(), (AppContext{"Slack", "com.slack.Slack", "messaging"}));
  EXPECT_EQ(d.GetCurrentContext().category, "messaging");
  EXPECT_EQ(DumpJson(AppContextJson(d.GetLastContext()), -1),
            R"({"name":"Slack","bundleId":"com.slack.Slack","category":"messaging"})");

  // A fault leaves the last context alone and answers an empty context.
  source.fault = true;
  EXPECT_EQ(d.DetectActiveApp(), (AppContext{"", "", ""}));
  EXPECT_EQ(d.GetLastContext().name, "Slack");
  source.fault = false;

  // An identifier unfit for a path is dropped; the name still decides.
  source.info = {"Zed", "../../zed"};
  EXPECT_EQ(d.DetectActiveApp(), (AppContext{"Zed", "", "coding"}));

  // Nothing in front replaces a filled context with the empty one.
  source.info = {};
  EXPECT_EQ(d.DetectActiveApp(), (AppContext{"", "", "general"}));
  EXPECT_EQ(d.GetLastContext(), (AppContext{"", "", "general"}));

  d.SetContext({"Notes", "x", "notes"});
  EXPECT_EQ(d.GetLastContext().name, "Notes");

  source.info = {"velto", std::nullopt};
  EXPECT_TRUE(d.IsOwnAppFocused());
  source.info = {"Other", kOwnAppId};
  EXPECT_TRUE(d.IsOwnAppFocused());
  source.info = {"Velto", "other"};
  EXPECT_FALSE(d.IsOwnAppFocused());

  ContextDetector none(nullptr);
  EXPECT_EQ(none.DetectActiveApp(), (AppContext{"", "", "general"}));
}

}  // namespace
}  // namespace velto::context
