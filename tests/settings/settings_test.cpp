/*
 * Tests the settings store: how NewSettingsService creates, reads and migrates
 * ~/.velto/settings.json, how setters and Update rewrite the whole file, and how EncodeSettings
 * and DecodeSettings shape and read the JSON. Each fixture test gets its own HOME through
 * ScopedHome and captures log lines through LogCapture, so file bytes, modes, leftover temporary
 * files and warnings can be checked directly. An unusable file is expected to stay untouched at
 * start and to be moved aside as settings.json.corrupt-* on the first write.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "logging/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace velto::settings {
namespace {
namespace fs = std::filesystem;
using velto::testing::LogCapture;
using velto::testing::ModeOf;
using velto::testing::ReadAll;
using velto::testing::ScopedEnv;
using velto::testing::ScopedHome;
using velto::testing::TempDir;
using velto::testing::TempFilesIn;
using velto::testing::WriteAll;

// The exact bytes of a first start: two-space indent, keys in a fixed order, no final newline.
// Keys such as customPrompts and appPresetAssignments are absent, and EncodeSettings(Settings{})
// must give these same bytes.
constexpr std::string_view kFreshFile =
    "{\n"
    "  \"languages\": [\n"
    "    \"English\"\n"
    "  ],\n"
    "  \"autoDetect\": false,\n"
    "  \"hotkey\": \"Ctrl+Shift+Space\",\n"
    "  \"handsFreeHotkey\": \"Ctrl+Shift+Enter\",\n"
    "  \"filterFillerWords\": true,\n"
    "  \"collapseStutters\": true,\n"
    "  \"customWords\": [],\n"
    "  \"wordCorrectionThreshold\": 0.4,\n"
    "  \"modelUnloadTimeout\": \"never\",\n"
    "  \"modelSelectionMode\": \"\",\n"
    "  \"autoRecommendedModel\": \"\",\n"
    "  \"activeWhisperModel\": \"\",\n"
    "  \"disableAutoContext\": false,\n"
    "  \"defaultCategory\": \"\"\n"
    "}";

// A new directory below `base` whose path is `length` characters long.
fs::path PathOfLength(const fs::path& base, std::size_t length) {
  // Appends components of at most 200 'd's, each costing its length plus one for the separator,
  // until the length is reached. Example: base 20 chars and length 500 gives 221, then 422, then
  // 422 + 1 + 77 = 500. Capping at 200 keeps each component below the usual 255-byte name limit.
  fs::path p = base;
  while (p.string().size() < length) {
    std::size_t left = length - p.string().size() - 1;
    p /= std::string(std::min<std::size_t>(left, 200), 'd');
  }
  fs::create_directories(p);
  return p;
}

std::vector<fs::path> CorruptCopies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  // Only the directory's own entries are scanned, and sorting fixes their order for indexing.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Open checks success without aborting and returns nullptr on failure, so callers still need
// ASSERT_TRUE(store) before dereferencing it.
class SettingsTest : public ::testing::Test {
 protected:
  // Under the per-test HOME from home_, so no test touches the real user's settings.
  fs::path Dir() const { return home_.path() / ".velto"; }
  fs::path File() const { return Dir() / "settings.json"; }
  void Seed(const std::string& content) {
    fs::create_directories(Dir());
    WriteAll(File(), content);
  }
  std::unique_ptr<SettingsService> Open() {
    auto store = NewSettingsService();
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? std::move(*store) : nullptr;
  }

  ScopedHome home_;
  LogCapture log_;
};

TEST_F(SettingsTest, FreshFileByteForByteAndPrivate) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadAll(File()), kFreshFile);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_TRUE(TempFilesIn(Dir()).empty());
  // The defaults read back equal a default-constructed Settings and encode to the very bytes just
  // written.
  EXPECT_EQ(store->GetSettings(), Settings{});
  EXPECT_EQ(EncodeSettings(Settings{}), kFreshFile);
  // A second start reads the file back and leaves it as it is.
  auto again = Open();
  EXPECT_EQ(again->GetSettings(), Settings{});
  EXPECT_EQ(ReadAll(File()), kFreshFile);
  EXPECT_EQ(log_.Text().find("level=WARN"), std::string::npos) << log_.Text();
}

TEST_F(SettingsTest, ConstructionFailures) {
  {
    // An empty HOME must fail construction with this message prefix.
    ScopedEnv no_home("HOME", "");
    auto store = NewSettingsService();
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with("failed to get user home directory: ")) << store.error().message();
  }
  // A regular file in the place of .velto makes creating the directory fail.
  WriteAll(Dir(), "a file where the directory belongs");
  {
    auto store = NewSettingsService();
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with("failed to create config directory: ")) << store.error().message();
  }
  fs::remove(Dir());
  // The defaults cannot be written: the data directory's path is so long that settings.json
  // still fits in a path but the temporary file's name beside it does not.
  const fs::path deep = PathOfLength(home_.path(), PATH_MAX - 21);  // "/settings.json" fits, "/settings.json.tmp-XXXXXX" not
  // This overload takes the data directory itself instead of deriving it from HOME.
  auto store = NewSettingsService(deep);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("failed to save default settings: ")) << store.error().message();
  EXPECT_NE(store.error().message().find("file name too long"), std::string::npos) << store.error().message();
  // The failed save must leave no partial settings.json behind.
  EXPECT_FALSE(fs::exists(deep / "settings.json"));
}

TEST_F(SettingsTest, EmptyHotkeysAreMigratedAndWritten) {
  Seed(R"({"hotkey": "", "handsFreeHotkey": "", "defaultCategory": "notes"})");
  auto store = Open();  // returns: the migration writes under Load's own lock
  ASSERT_TRUE(store);
  Settings s = store->GetSettings();
  // Empty hotkeys are replaced by the defaults, while the other keys in the file are kept.
  EXPECT_EQ(s.Hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(s.HandsFreeHotkey, "Ctrl+Shift+Enter");
  EXPECT_EQ(s.DefaultCategory, "notes");
  // The migration rewrote the file in the full encoded form. It was valid JSON, so nothing was
  // kept aside.
  EXPECT_EQ(ReadAll(File()), EncodeSettings(s));
  EXPECT_TRUE(CorruptCopies(Dir(), "settings.json").empty());
}

// Only an empty string is migrated. A missing key takes the default in memory and causes no write,
// so the file's bytes stay as seeded.
TEST_F(SettingsTest, MissingHotkeyKeyKeepsDefaultWithoutRewrite) {
  const std::string content = R"({"languages": ["German"]})";
  Seed(content);
  auto store = Open();
  EXPECT_EQ(store->GetSettings().Hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(store->GetLanguages(), std::vector<std::string>{"German"});
  EXPECT_EQ(ReadAll(File()), content);
}

TEST_F(SettingsTest, FailedMigrationWriteIsOnlyLogged) {
  // settings.json links to a file whose name leaves no room for a temporary name beside it.
  fs::create_directories(Dir());
  // The temporary name adds ".tmp-XXXXXX" (11 characters) to the 250-character name, 261 in all,
  // beyond the usual 255-byte limit. The link and its target can still be read.
  const fs::path real = Dir() / std::string(250, 'n');
  WriteAll(real, R"({"hotkey": "", "handsFreeHotkey": ""})");
  fs::create_symlink(real, File());
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetSettings().Hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(store->GetSettings().HandsFreeHotkey, "Ctrl+Shift+Enter");
  std::string log = log_.Text();
  // Both fields are migrated, and two lines are expected: one where error= directly follows the
  // message, and one naming field=handsFreeHotkey.
  EXPECT_NE(log.find("msg=\"failed to save settings after migration\" error="), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"failed to save settings after migration\" field=handsFreeHotkey error="),
            std::string::npos)
      << log;
  // Only memory holds the defaults; the linked file keeps its empty hotkeys.
  EXPECT_EQ(ReadAll(File()), R"({"hotkey": "", "handsFreeHotkey": ""})");
}

// A file that cannot be used at start is left alone, then kept under another name when the
// first change is written.
TEST_F(SettingsTest, UnreadableFilesAreKeptAside) {
  struct Case {
    const char* name;
    std::string content;  // empty: a directory in the file's place
    std::function<void(const Settings&)> check;
  };
  // In the wrong-type case, hotkey 5 and autoDetect "yes" keep their defaults while the well-typed
  // customWords is taken, which is why only CustomWords differs from Settings{}.
  const Case cases[] = {
      {"not json", "this is {not json", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {"wrong type for one key", R"({"hotkey": 5, "customWords": ["Velto"], "autoDetect": "yes"})",
       [](const Settings& s) {
         Settings want;
         want.CustomWords = std::vector<std::string>{"Velto"};
         EXPECT_EQ(s, want);
       }},
      {"directory", "", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without .velto, so copies kept by an earlier case aren't counted.
    fs::remove_all(Dir());
    if (c.content.empty()) {
      // A directory with a child where the file belongs: it can't be read as a file, and it is not
      // empty.
      fs::create_directories(File() / "inner");
    } else {
      Seed(c.content);
    }
    // A capture per case, so only this case's lines are searched.
    LogCapture log;
    auto store = Open();
    ASSERT_TRUE(store);
    c.check(store->GetSettings());
    EXPECT_NE(log.Text().find("msg=\"failed to load settings\" error="), std::string::npos) << log.Text();
    // Untouched until the first change.
    if (!c.content.empty()) {
      EXPECT_EQ(ReadAll(File()), c.content);
    }
    EXPECT_TRUE(CorruptCopies(Dir(), "settings.json").empty());

    // The first write moves the unusable file or directory to a single corrupt- name and then
    // writes the current settings.
    ASSERT_TRUE(store->SetDefaultCategory("notes"));
    auto kept = CorruptCopies(Dir(), "settings.json");
    ASSERT_EQ(kept.size(), 1u);
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_directory(kept[0] / "inner"));
    } else {
      EXPECT_EQ(ReadAll(kept[0]), c.content);
    }
    // The log names the exact path the file was kept under.
    EXPECT_NE(log.Text().find("path=" + kept[0].string()), std::string::npos) << log.Text();
    Settings now = store->GetSettings();
    EXPECT_EQ(now.DefaultCategory, "notes");
    EXPECT_EQ(ReadAll(File()), EncodeSettings(now));
    // Later writes keep nothing more aside.
    ASSERT_TRUE(store->SetDefaultCategory("email"));
    EXPECT_EQ(CorruptCopies(Dir(), "settings.json").size(), 1u);
  }
}

TEST_F(SettingsTest, KeptCopiesNeverReplaceEachOther) {
  for (int round = 0; round < 3; ++round) {
    // Each round seeds a new broken file, and the first write of each store moves it aside. All
    // three copies must survive with their own content; the set comparison doesn't rely on how the
    // names sort.
    Seed("broken " + std::to_string(round));
    auto store = Open();
    ASSERT_TRUE(store->SetDisableAutoContext(true));
  }
  auto kept = CorruptCopies(Dir(), "settings.json");
  ASSERT_EQ(kept.size(), 3u);
  std::set<std::string> contents;
  for (const auto& k : kept) contents.insert(ReadAll(k));
  EXPECT_EQ(contents, (std::set<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST_F(SettingsTest, CopiesFromGetSettingsDoNotReachTheStore) {
  auto store = Open();
  Settings copy = store->GetSettings();
  copy.CustomWords.push_back("Velto");
  copy.Languages.push_back("French");
  // operator[] on the copy creates an email entry in the copy alone.
  copy.CategoryPromptSettings["email"].SelectedPersonality = "formal";
  EXPECT_TRUE(store->GetSettings().CustomWords.empty());
  EXPECT_EQ(store->GetLanguages(), std::vector<std::string>{"English"});
  // With no entry for the category, the selection reads "original".
  EXPECT_EQ(store->GetSelectedPersonality("email"), "original");
  EXPECT_EQ(ReadAll(File()), kFreshFile);

  auto langs = store->GetLanguages();
  langs.push_back("Dutch");
  auto apps = store->GetAllAppContexts();
  apps["x"] = "";
  EXPECT_FALSE(store->HasAppContext("x"));

  // UpdateSettings stores the whole copy and writes it, and a fresh Open must read back the same
  // values.
  ASSERT_TRUE(store->UpdateSettings(copy));
  copy.CustomWords.push_back("after");  // the store kept its own copy
  Settings stored = store->GetSettings();
  EXPECT_EQ(stored.CustomWords, TextList({"Velto"}));
  EXPECT_EQ(store->GetSelectedPersonality("email"), "formal");
  EXPECT_EQ(ReadAll(File()), EncodeSettings(stored));
  EXPECT_EQ(Open()->GetSettings(), stored);
}

// The prompt getters on one store holding each shape of entry.
TEST_F(SettingsTest, PromptGettersTable) {
  auto store = Open();
  Settings s = store->GetSettings();
  // The older per-category table: an enabled flag and a text for each category.
  s.CustomPrompts = CustomPromptTable(std::map<std::string, CustomPrompt>{
      {"email", {true, "older email"}},
      {"notes", {false, "older notes, disabled"}},
      {"coding", {true, "older coding"}},
  });
  CategoryPromptTable table;
  // TextTable::Null() is a table that is absent, as distinct from an empty one.
  table["email"] = {"", TextTable::Null()};                              // entry, empty selection, no table
  table["coding"] = {"formal", TextTable({{"formal", "be formal"}, {"casual", ""}})};
  table["messaging"] = {"", TextTable({{"original", "as is"}})};          // empty selection reads "original"
  table["general"] = {"custom", TextTable({{"custom", ""}})};             // stored empty prompt
  table["app:org.gnome.gedit"] = {"excited", TextTable::Null()};
  s.CategoryPromptSettings = table;
  ASSERT_TRUE(store->UpdateSettings(s));

  struct Case {
    std::string category;
    std::string selected;
    std::pair<std::string, bool> custom_prompt;
  };
  // Rules the table shows: an entry in categoryPromptSettings hides the older table; an empty
  // selection reads "original"; the custom prompt is the selected personality's text, flagged true
  // only when that text is non-empty. Example: coding selects formal, so "be formal" and true;
  // general selects custom, whose text is empty, so "" and false. Without an entry the older table
  // answers with its text and its own flag, so notes gives its text with false.
  const Case cases[] = {
      // An entry hides the older table, even an enabled older instruction.
      {"email", "original", {"", false}},
      {"coding", "formal", {"be formal", true}},
      {"messaging", "original", {"as is", true}},
      {"general", "custom", {"", false}},
      {"app:org.gnome.gedit", "excited", {"", false}},
      // No entry: the older table, its instruction even when disabled.
      {"notes", "original", {"older notes, disabled", false}},
      {"unknown", "original", {"", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(store->GetSelectedPersonality(c.category), c.selected);
    EXPECT_EQ(store->GetCustomPrompt(c.category), c.custom_prompt);
    // GetCategoryPromptSettings reports the same normalized selection, so email's stored "" comes
    // back as "original".
    EXPECT_EQ(store->GetCategoryPromptSettings(c.category).SelectedPersonality, c.selected);
  }

  struct PromptCase {
    std::string category, personality;
    std::pair<std::string, bool> want;
  };
  const PromptCase prompts[] = {
      {"coding", "formal", {"be formal", true}},
      {"coding", "casual", {"", false}},  // stored, but empty
      {"coding", "excited", {"", false}},
      {"email", "original", {"", false}},  // entry without a table
      {"general", "custom", {"", false}},
      {"nothing", "formal", {"", false}},
  };
  for (const auto& p : prompts) {
    SCOPED_TRACE(p.category + "/" + p.personality);
    EXPECT_EQ(store->GetCustomPersonalityPrompt(p.category, p.personality), p.want);
  }

  // A missing category and an entry without a table both give a null table.
  EXPECT_TRUE(store->GetCategoryPromptSettings("missing").CustomPrompts.is_null());
  EXPECT_TRUE(store->GetCategoryPromptSettings("email").CustomPrompts.is_null());
  auto coding = store->GetCategoryPromptSettings("coding");
  // The getter returned a copy, so this change must not reach the store.
  coding.CustomPrompts["formal"] = "changed";  // a copy
  EXPECT_EQ(store->GetCustomPersonalityPrompt("coding", "formal").first, "be formal");
}

TEST_F(SettingsTest, PromptSettersShapeTheFile) {
  auto store = Open();
  // A new category gets an entry with customPrompts null. The snippet also fixes
  // categoryPromptSettings as the key just before disableAutoContext.
  ASSERT_TRUE(store->SetCategoryPersonality("coding", "formal"));
  EXPECT_NE(ReadAll(File()).find("  \"categoryPromptSettings\": {\n"
                                 "    \"coding\": {\n"
                                 "      \"selectedPersonality\": \"formal\",\n"
                                 "      \"customPrompts\": null\n"
                                 "    }\n"
                                 "  },\n"
                                 "  \"disableAutoContext\": false,"),
            std::string::npos)
      << ReadAll(File());

  // A prompt on a new entry leaves its selection empty; a prompt keeps the selection.
  ASSERT_TRUE(store->SetCategoryPersonalityPrompt("email", "casual", "hey"));
  // An empty prompt is stored as a key with "", unlike a reset, which removes the key.
  ASSERT_TRUE(store->SetCategoryPersonalityPrompt("coding", "custom", ""));
  auto s = store->GetSettings();
  EXPECT_EQ(s.CategoryPromptSettings.at("email").SelectedPersonality, "");
  EXPECT_EQ(s.CategoryPromptSettings.at("email").CustomPrompts, TextTable({{"casual", "hey"}}));
  EXPECT_EQ(s.CategoryPromptSettings.at("coding").SelectedPersonality, "formal");
  EXPECT_EQ(s.CategoryPromptSettings.at("coding").CustomPrompts, TextTable({{"custom", ""}}));
  // Selecting keeps the prompts.
  ASSERT_TRUE(store->SetCategoryPersonality("email", "excited"));
  // Non-empty text, so the flag is true.
  EXPECT_EQ(store->GetCustomPersonalityPrompt("email", "casual"), std::make_pair(std::string("hey"), true));

  // Reset removes the prompt; the emptied table stays and is written as {}.
  ASSERT_TRUE(store->ResetCategoryPersonalityPrompt("email", "casual"));
  // The table emptied by the reset remains and is written as {} rather than null.
  EXPECT_NE(ReadAll(File()).find("\"customPrompts\": {}"), std::string::npos);
  // On an existing table, resetting a personality that was never set still writes; the next line
  // checks the file against the encoding.
  ASSERT_TRUE(store->ResetCategoryPersonalityPrompt("email", "never-set"));  // still a write
  EXPECT_EQ(ReadAll(File()), EncodeSettings(store->GetSettings()));
}

// Operations that find nothing to change leave the file alone.
TEST_F(SettingsTest, NoOpRemovalsDoNotTouchTheFile) {
  auto store = Open();
  const std::string sentinel = "sentinel";
  // Any write replaces this text, so finding it afterwards proves that nothing was written.
  WriteAll(File(), sentinel);
  // Neither email's entry nor the app set exists yet, so both calls succeed without a write.
  EXPECT_TRUE(store->ResetCategoryPersonalityPrompt("email", "formal"));
  EXPECT_TRUE(store->RemoveAppContext("org.example.App"));
  ASSERT_TRUE(store->SetCategoryPersonality("coding", "formal"));  // entry without a table
  WriteAll(File(), sentinel);
  // The entry has a null table, so there is nothing to remove and no write.
  EXPECT_TRUE(store->ResetCategoryPersonalityPrompt("coding", "formal"));
  EXPECT_EQ(ReadAll(File()), sentinel);

  // Once the set exists, removing an unknown identifier still writes.
  ASSERT_TRUE(store->AddAppContext("org.example.App"));
  // Adding the same identifier twice keeps one key with an empty value.
  ASSERT_TRUE(store->AddAppContext("org.example.App"));
  EXPECT_EQ(store->GetAllAppContexts(), (std::map<std::string, std::string>{{"org.example.App", ""}}));
  ASSERT_TRUE(store->RemoveAppContext("org.example.App"));
  EXPECT_FALSE(store->HasAppContext("org.example.App"));
  WriteAll(File(), sentinel);
  ASSERT_TRUE(store->RemoveAppContext("not.there"));
  EXPECT_EQ(ReadAll(File()), EncodeSettings(store->GetSettings()));
}

TEST_F(SettingsTest, SimpleFieldOperations) {
  auto store = Open();
  // The fresh file stores defaultCategory as "", yet the getter reads "general".
  EXPECT_EQ(store->GetDefaultCategory(), "general");
  ASSERT_TRUE(store->SetDefaultCategory("notes"));
  EXPECT_EQ(store->GetDefaultCategory(), "notes");
  // The value is stored as given, with no check against known categories.
  ASSERT_TRUE(store->SetDefaultCategory("not a category"));
  EXPECT_EQ(store->GetDefaultCategory(), "not a category");

  EXPECT_FALSE(store->GetDisableAutoContext());
  ASSERT_TRUE(store->SetDisableAutoContext(true));
  EXPECT_TRUE(store->GetDisableAutoContext());

  EXPECT_EQ(store->GetActiveOverridePersonality(), "");
  ASSERT_TRUE(store->SetActiveOverridePersonality("formal"));
  EXPECT_EQ(store->GetActiveOverridePersonality(), "formal");
  // activePresetOverride is the last key of the document.
  EXPECT_NE(ReadAll(File()).find("\"activePresetOverride\": \"formal\"\n}"), std::string::npos);
  ASSERT_TRUE(store->SetActiveOverridePersonality(""));
  // An empty override drops the key from the file entirely.
  EXPECT_EQ(ReadAll(File()).find("activePresetOverride"), std::string::npos);

  ASSERT_TRUE(store->AddAppContext("org.gnome.Terminal"));
  EXPECT_TRUE(store->HasAppContext("org.gnome.Terminal"));
  EXPECT_EQ(store->GetAppContext("org.gnome.Terminal"), "");
  EXPECT_FALSE(store->HasAppContext("other"));
  EXPECT_NE(ReadAll(File()).find("\"appPresetAssignments\": {\n    \"org.gnome.Terminal\": \"\"\n  }"),
            std::string::npos);

  ASSERT_TRUE(store->SetLanguages({"German", "English"}));
  EXPECT_EQ(store->GetLanguages(), (std::vector<std::string>{"German", "English"}));
  // Everything above survives a restart.
  EXPECT_EQ(Open()->GetSettings(), store->GetSettings());
}

TEST(SettingsJsonTest, DecodingRules) {
  Settings s;
  // Hotkey is preset to a non-default value so the null below shows that a scalar keeps its
  // current value.
  s.Hotkey = "Alt+X";
  // Null keeps scalars and empties lists and tables; unknown keys are ignored.
  ASSERT_TRUE(DecodeSettings(R"({"hotkey": null, "languages": null, "customWords": null,
      "wordCorrectionThreshold": null, "appPresetAssignments": null, "whatever": [1, 2]})", s));
  EXPECT_EQ(s.Hotkey, "Alt+X");
  EXPECT_EQ(s.WordCorrectionThreshold, 0.4);
  // A null list becomes a null list, not an empty one, and is written back as null.
  EXPECT_TRUE(s.Languages.is_null());
  EXPECT_TRUE(s.CustomWords.is_null());
  std::string text = EncodeSettings(s);
  EXPECT_NE(text.find("\"languages\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"customWords\": null,"), std::string::npos) << text;

  // Anything added to a null list makes it a list again.
  s.CustomWords.push_back("Velto");
  // Pushing onto the null list makes it an ordinary list in the output.
  EXPECT_NE(EncodeSettings(s).find("\"customWords\": [\n    \"Velto\"\n  ]"), std::string::npos);

  // Not JSON: nothing changes.
  Settings before = s;
  // A truncated document fails and leaves every field as it was.
  EXPECT_FALSE(DecodeSettings("{\"hotkey\": \"A\"", s));
  EXPECT_EQ(s, before);

  // Wrong types: those fields stay, the rest is taken.
  Settings t;
  // The 3 in languages rejects the whole list, which keeps its English default, and the error
  // names the key. The nested wrong type leaves categoryPromptSettings null. The integer 1 is
  // accepted as 1.0, and the well-typed keys are taken.
  auto st = DecodeSettings(R"({"languages": ["French", 3], "autoDetect": true,
      "categoryPromptSettings": {"email": {"selectedPersonality": 1}},
      "wordCorrectionThreshold": 1, "modelUnloadTimeout": "5m"})", t);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("languages"), std::string::npos) << st.error().message();
  EXPECT_EQ(t.Languages, TextList({"English"}));
  EXPECT_TRUE(t.CategoryPromptSettings.is_null());
  EXPECT_TRUE(t.AutoDetect);
  EXPECT_EQ(t.WordCorrectionThreshold, 1.0);
  EXPECT_EQ(t.ModelUnloadTimeout, "5m");

  // A top-level array is not a settings document.
  EXPECT_FALSE(DecodeSettings("[1]", t));

  // Invalid UTF-8 in a text is read as U+FFFD, not as a broken file.
  Settings u;
  // The lone \xe9 is not valid UTF-8 and becomes the three bytes of U+FFFD, so the file still
  // decodes.
  ASSERT_TRUE(DecodeSettings("{\"customWords\": [\"caf\xe9\"]}", u));
  EXPECT_EQ(u.CustomWords, TextList({"caf\xef\xbf\xbd"}));
}

TEST(SettingsJsonTest, TablesInByteOrderAndRoundTrip) {
  Settings s;
  s.AppPresetAssignments = TextTable({{"b.app", ""}, {"B.app", ""}, {"\xc3\xa9.app", ""}, {"a.app", ""}});
  s.CustomPrompts = CustomPromptTable(std::map<std::string, CustomPrompt>{{"zeta", {true, "z"}}, {"alpha", {false, "a"}}});
  s.CategoryPromptSettings = CategoryPromptTable(std::map<std::string, CategoryPromptSettings>{
      {"notes", {"casual", TextTable({{"formal", "F"}, {"casual", "C"}})}},
      {"app:x", {"", TextTable()}}});
  s.ActivePresetOverride = "casual";
  s.WordCorrectionThreshold = 0.65;
  s.ModelSelectionMode = "auto";
  s.Languages = TextList({"Chinese (Simplified)", "English"});
  std::string text = EncodeSettings(s);
  EXPECT_NE(text.back(), '\n');
  auto pos = [&](const std::string& needle) { return text.find(needle); };
  // Table keys are written in byte order: 'B' (0x42) before 'a' (0x61) before 'b', and the
  // multibyte é, whose first byte is 0xC3, comes last.
  EXPECT_LT(pos("\"B.app\""), pos("\"a.app\""));
  EXPECT_LT(pos("\"a.app\""), pos("\"b.app\""));
  EXPECT_LT(pos("\"b.app\""), pos("\"\xc3\xa9.app\""));
  EXPECT_LT(pos("\"alpha\""), pos("\"zeta\""));
  EXPECT_LT(pos("\"app:x\""), pos("\"notes\""));
  EXPECT_LT(pos("\"casual\": \"C\""), pos("\"formal\": \"F\""));
  // An empty but non-null TextTable is written as {}.
  EXPECT_NE(pos("\"customPrompts\": {}"), std::string::npos);  // present but empty
  // Key order of the whole document.
  const char* keys[] = {"languages", "autoDetect", "hotkey", "handsFreeHotkey", "filterFillerWords",
                        "collapseStutters", "customWords", "wordCorrectionThreshold", "modelUnloadTimeout",
                        "modelSelectionMode", "autoRecommendedModel", "activeWhisperModel", "customPrompts",
                        "categoryPromptSettings", "disableAutoContext", "defaultCategory",
                        "appPresetAssignments", "activePresetOverride"};
  size_t last = 0;
  for (const char* k : keys) {
    // The search includes the newline and the two-space indent, so only top-level keys match. Each
    // key must come after the one before it.
    size_t at = pos(std::string("\n  \"") + k + "\": ");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  Settings back;
  ASSERT_TRUE(DecodeSettings(text, back));
  // Decoding the encoded text must give back an equal Settings, null and empty tables included.
  EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, FailedWriteKeepsChangeInMemoryAndCatchesUp) {
  auto store = Open();
  fs::remove(File());
  // A directory with a child in the file's place makes every write fail until it is removed.
  fs::create_directories(File() / "blocker");  // a directory in the file's place
  auto st = store->SetDefaultCategory("coding");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
  // The failed write still leaves the change in memory and leaves no temporary file in the
  // directory.
  EXPECT_EQ(store->GetDefaultCategory(), "coding");
  EXPECT_TRUE(TempFilesIn(Dir()).empty());
  EXPECT_FALSE(store->UpdateSettings(store->GetSettings()));
  fs::remove_all(File());
  // The next successful write carries the earlier change too, as the reopened store shows.
  ASSERT_TRUE(store->SetDisableAutoContext(true));
  auto reopened = Open();
  EXPECT_EQ(reopened->GetDefaultCategory(), "coding");
  EXPECT_TRUE(reopened->GetDisableAutoContext());
}

// Every write replaces the file in one step: a reader of the old file still sees it whole.
TEST_F(SettingsTest, WritesReplaceTheFileWhole) {
  auto store = Open();
  int old_fd = ::open(File().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before{}, after{};
  ::fstat(old_fd, &before);
  ASSERT_TRUE(store->SetDefaultCategory("email"));
  ::stat(File().c_str(), &after);
  // A new inode at the path means a new file was moved into place instead of the old one being
  // rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old_content(8192, '\0');
  // The old descriptor still reads the complete first-start bytes; 8192 bytes is enough to hold
  // all of kFreshFile.
  auto n = ::pread(old_fd, old_content.data(), old_content.size(), 0);
  ::close(old_fd);
  ASSERT_GE(n, 0);
  old_content.resize(static_cast<size_t>(n));
  EXPECT_EQ(old_content, kFreshFile);
  EXPECT_EQ(ReadAll(File()), EncodeSettings(store->GetSettings()));
}

// A value JSON cannot hold is written as null rather than failing every later write.
TEST_F(SettingsTest, NonFiniteThresholdIsWrittenAsNull) {
  auto store = Open();
  ASSERT_TRUE(store->Update([](Settings& s) { s.WordCorrectionThreshold = std::nan(""); }));
  // NaN has no JSON form, so it is written as null and later writes keep succeeding.
  EXPECT_NE(ReadAll(File()).find("\"wordCorrectionThreshold\": null,"), std::string::npos);
  ASSERT_TRUE(store->SetDefaultCategory("notes"));
  LogCapture log;
  auto reopened = Open();
  // Reading that null keeps the default 0.4 and logs no warning.
  EXPECT_EQ(reopened->GetSettings().WordCorrectionThreshold, 0.4);
  EXPECT_EQ(reopened->GetDefaultCategory(), "notes");
  EXPECT_EQ(log.Text().find("level=WARN"), std::string::npos) << log.Text();
}

TEST_F(SettingsTest, ExistingFileBecomesPrivateOnWrite) {
  Seed(std::string(kFreshFile));
  ::chmod(File().c_str(), 0644);
  auto store = Open();
  ASSERT_TRUE(store->SetDefaultCategory("email"));
  // The file started at 0644 and is expected at 0600 after the first write.
  EXPECT_EQ(ModeOf(File()), 0600u);
}

// A settings.json linked to a file elsewhere stays a link, and the writes reach that file.
TEST_F(SettingsTest, LinkedFileStaysALinkAndReceivesTheWrites) {
  TempDir dotfiles;
  fs::path real = dotfiles.path() / "velto-settings.json";
  WriteAll(real, std::string(kFreshFile));
  fs::create_directories(Dir());
  fs::create_symlink(real, File());
  auto store = Open();
  ASSERT_TRUE(store->SetDefaultCategory("notes"));
  // The write went through to the target; settings.json itself is still a link.
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(ReadAll(real), EncodeSettings(store->GetSettings()));
  EXPECT_TRUE(TempFilesIn(Dir()).empty());
  // No temporary file may stay beside the link or beside its target.
  EXPECT_TRUE(TempFilesIn(dotfiles.path()).empty());
  EXPECT_EQ(Open()->GetDefaultCategory(), "notes");
}

// Read-modify-write callers on many threads never lose each other's changes.
TEST_F(SettingsTest, ConcurrentUpdatesLoseNothing) {
  auto store = Open();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // 8 threads each add 25 distinct words, 200 in all, while other calls read in between. An ASSERT
  // here ends only that thread's lambda.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string word = "w" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(store->Update([&](Settings& s) { s.CustomWords.push_back(word); }));
        (void)store->GetSettings();
        (void)store->GetSelectedPersonality("email");
      }
    });
  }
  for (auto& th : threads) th.join();
  Settings s = store->GetSettings();
  EXPECT_EQ(s.CustomWords.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> unique(s.CustomWords.begin(), s.CustomWords.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  // All 200 words are in memory and in the file, so no read-modify-write overwrote another.
  EXPECT_EQ(ReadAll(File()), EncodeSettings(s));
}

TEST_F(SettingsTest, UpdateThatThrowsChangesNothing) {
  auto store = Open();
  // The exception leaves Update, and the half-made hotkey must reach neither memory nor the file.
  EXPECT_THROW((void)store->Update([](Settings& s) {
    s.Hotkey = "half-done";
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(store->GetSettings().Hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(ReadAll(File()), kFreshFile);
}

}  // namespace
}  // namespace velto::settings
