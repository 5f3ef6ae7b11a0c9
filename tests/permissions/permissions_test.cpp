/*
 * Tests PermissionsService with fixed probes in place of the display and sound-server checks.
 * Create needs a non-empty HOME and makes ~/.velto with mode 0700. The onboarding flag lives in
 * config.json there: the file is written 0600 only on request and reads as complete only when its
 * onboarding_complete member is JSON true. Accessibility state follows the input probe's missing
 * extensions, turned into a sentence by MissingExtensionsText. Microphone state follows the
 * microphone probe, and a failed query counts as granted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "permissions/permissions.h"
#include "support/test_support.h"

namespace velto::permissions {
namespace {
namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::WriteAll;

// Reports XInput2 as missing when built with false, and nothing missing when built with true.
class FixedProbe : public InputAccessProbe {
 public:
  explicit FixedProbe(bool ok) : ok_(ok) {}
  std::vector<std::string> MissingInputExtensions() override {
    return ok_ ? std::vector<std::string>{} : std::vector<std::string>{"XInput2"};
  }

 private:
  bool ok_;
};

class FixedMicrophone : public MicrophoneProbe {
 public:
  explicit FixedMicrophone(Result<bool> answer) : answer_(std::move(answer)) {}
  // Returns the same value or error on every call.
  Result<bool> HasMicrophone() override { return answer_; }

 private:
  Result<bool> answer_;
};

TEST(PermissionsTest, CreationNeedsAHomeAndADataDirectory) {
  {
    ScopedEnv home("HOME", "");
    // With an empty HOME, Create fails before the probe matters, so nullptr is enough here.
    auto s = PermissionsService::Create(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to get home directory: $HOME is not defined");
  }
  ScopedHome home;
  // A file where the directory belongs makes directory creation fail.
  WriteAll(home.path() / ".velto", "a file in the directory's place");
  auto s = PermissionsService::Create(nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create config directory: ")) << s.error().message();
}

TEST(PermissionsTest, OnboardingFlagFile) {
  ScopedHome home;
  auto svc = PermissionsService::Create(nullptr);
  ASSERT_TRUE(svc);
  const fs::path dir = home.path() / ".velto";
  const fs::path file = dir / "config.json";
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ((*svc)->ConfigPath(), file.string());
  // The file is created only by a write, and its absence reads as not complete.
  EXPECT_FALSE(fs::exists(file));  // not created by the constructor
  EXPECT_FALSE((*svc)->IsOnboardingComplete());

  ASSERT_TRUE((*svc)->CompleteOnboarding());
  // Written with two-space indentation and no trailing newline.
  EXPECT_EQ(ReadAll(file), "{\n  \"onboarding_complete\": true\n}");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_TRUE((*svc)->IsOnboardingComplete());
  ASSERT_TRUE((*svc)->ResetOnboarding());
  EXPECT_EQ(ReadAll(file), "{\n  \"onboarding_complete\": false\n}");
  EXPECT_FALSE((*svc)->IsOnboardingComplete());

  struct Case {
    const char* content;
    bool complete;
  };
  // Only a boolean true counts. The string "true", 1, an array, a missing member and invalid JSON
  // all read as not complete, and other members are ignored when reading.
  const Case cases[] = {
      {"{not json", false},
      {R"({"onboarding_complete": "true"})", false},
      {R"({"onboarding_complete": 1})", false},
      {"[true]", false},
      {"{}", false},
      {R"({"theme": "dark", "onboarding_complete": true})", true},
  };
  for (const auto& c : cases) {
    WriteAll(file, c.content);
    EXPECT_EQ((*svc)->IsOnboardingComplete(), c.complete) << c.content;
  }
  // The whole file is rewritten, so the theme member written above is lost.
  ASSERT_TRUE((*svc)->CompleteOnboarding());  // other members are dropped
  EXPECT_EQ(ReadAll(file), "{\n  \"onboarding_complete\": true\n}");

  fs::remove(file);
  // A directory where the file belongs makes the write fail with this prefix, and reading then
  // reports not complete.
  fs::create_directory(file);  // a directory in the file's place
  auto st = (*svc)->CompleteOnboarding();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write config: ")) << st.error().message();
  EXPECT_FALSE((*svc)->IsOnboardingComplete());
}

// What is missing, and what it is needed for, in plain words.
TEST(PermissionsTest, MissingExtensionsAreNamed) {
  struct Case {
    std::vector<std::string> missing;
    std::string text;
  };
  // One extension takes "it" and two take "and" and "them". Each extension's purpose is named:
  // XTEST for pasting, XInput2 for recording shortcuts. An empty list gives empty text.
  const Case cases[] = {
      {{}, ""},
      {{"XTEST"},
       "This X display does not offer the XTEST extension, which Velto needs to paste text into other programs. "
       "Start Velto on an X server that offers it."},
      {{"XTEST", "XInput2"},
       "This X display does not offer the XTEST and XInput2 extensions, which Velto needs to paste text into "
       "other programs and to record shortcuts. Start Velto on an X server that offers them."},
  };
  for (const Case& c : cases) EXPECT_EQ(MissingExtensionsText(c.missing), c.text);
}

TEST(PermissionsTest, StatusWords) {
  ScopedHome home;
  FixedProbe yes(true), no(false);
  auto granted = PermissionsService::Create(&yes);
  auto denied = PermissionsService::Create(&no);
  ASSERT_TRUE(granted && denied);
  // With no microphone probe given, the microphone reads as granted.
  EXPECT_EQ((*granted)->GetPermissionsState(), (PermissionsState{"granted", "granted"}));
  EXPECT_TRUE((*granted)->AllPermissionsGranted());
  const std::string why =
      "This X display does not offer the XInput2 extension, which Velto needs to record shortcuts. Start Velto on "
      "an X server that offers it.";
  EXPECT_EQ((*denied)->GetPermissionsState(), (PermissionsState{"denied", "granted", why}));
  EXPECT_FALSE((*denied)->AllPermissionsGranted());
  EXPECT_EQ(DumpJson(PermissionsStateJson((*denied)->GetPermissionsState()), -1),
            R"({"accessibility":"denied","microphone":"granted","accessibilityProblem":")" + why + R"("})");
  (*granted)->RequestMicrophonePermission();  // returns at once
  auto a = (*granted)->OpenAccessibilitySettings();
  auto m = (*granted)->OpenMicrophoneSettings();
  // Neither settings page can be opened here, and the accessibility error says so.
  ASSERT_FALSE(a);
  ASSERT_FALSE(m);
  EXPECT_NE(a.error().message().find("no such settings page"), std::string::npos);

  // Codes 0 to 4 map to the first five words, and an out-of-range code such as -1 gives "unknown".
  const char* words[] = {"not_asked", "denied", "granted", "restricted", "unknown", "unknown"};
  for (int code = 0; code <= 4; ++code) EXPECT_EQ(MicrophoneStatusFromCode(code), words[code]);
  EXPECT_EQ(MicrophoneStatusFromCode(-1), "unknown");
}

// The microphone is "granted" when the sound server has a source to capture from and
// "not_found" when it has none; when it cannot be asked, capture itself reports what is wrong.
TEST(PermissionsTest, MicrophoneStatusFollowsTheSoundServer) {
  ScopedHome home;
  FixedProbe input(true);
  struct Case {
    const char* name;
    Result<bool> answer;
    const char* status;
  };
  const Case cases[] = {
      {"a source", true, "granted"},
      {"no source", false, "not_found"},
      {"the sound server cannot be asked", std::unexpected(Error("connection refused")), "granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedMicrophone microphone(c.answer);
    auto svc = PermissionsService::Create(&input, &microphone);
    ASSERT_TRUE(svc);
    EXPECT_EQ((*svc)->CheckMicrophone(), c.status);
    EXPECT_EQ((*svc)->GetPermissionsState(), (PermissionsState{"granted", c.status}));
    // Accessibility is always granted in these cases, so the overall answer follows the microphone
    // alone.
    EXPECT_EQ((*svc)->AllPermissionsGranted(), std::string(c.status) == "granted");
  }
}

}  // namespace
}  // namespace velto::permissions
