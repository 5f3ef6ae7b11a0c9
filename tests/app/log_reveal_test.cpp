// OpenLogFile with the real launcher and gdbus on a private session bus: a file manager
// registered there by the test is asked to show the log file; without one, the opener found
// first on PATH (a recording script here) opens the file itself, and an opener that finds
// nothing to open it with makes the call fail.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/store_ops_fixture.h"
#include "logging/log.h"
#include "support/x11_env.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::OpsApp;

// Introspection data with a single interface and method; Run registers node->interfaces[0], so
// ShowItems must stay the first interface declared here.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the session bus that records what it is asked to show.
class FakeFileManager {
 public:
  // Polls every 5 ms until Run sets state_ to 1 or 2, which it does on every path, so ok() is
  // settled when the constructor returns.
  FakeFileManager() {
    thread_ = std::jthread([this] { Run(); });
    while (state_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // loop_ stays null when Run failed; that thread has already ended, so join returns at once.
  // Joining here ends the bus thread before mu_ and calls_ are destroyed.
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return state_ == 1; }
  // Each call: its URIs joined by "|", then its start-up id after "#".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The "as" iterator is allocated and must be freed below; "&s" borrows the start-up id from
    // params, so it is copied before this callback returns.
    g_variant_get(params, "(as&s)", &uris, &startup);
    std::string call = std::string(method) + ":";
    const gchar* uri = nullptr;
    bool first = true;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      call += (first ? "" : "|") + std::string(uri);
      first = false;
    }
    g_variant_iter_free(uris);
    call += "#" + std::string(startup);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(call);
    }
    // An empty reply matches ShowItems having no out arguments and ends the caller's wait.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // A private context is pushed as thread default before connecting, so the object's calls are
  // dispatched to this thread's loop and not to the global default context.
  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::OnCall, nullptr, nullptr, {}};
    bool registered = bus != nullptr && node != nullptr &&
                      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                        &vtable, this, nullptr, &error) != 0;
    // Only runs once registration succeeded. Any reply of type (u) counts as owning the name; the
    // reply code is not checked.
    GVariant* owned = registered ? g_dbus_connection_call_sync(
                                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                 : nullptr;
    // One GError serves every step; any failure leaves owned null, so state_ becomes 2.
    if (error != nullptr) g_error_free(error);
    if (owned != nullptr) {
      g_variant_unref(owned);
      // loop_ is assigned before the atomic store of 1, so a destructor that sees ok() also sees
      // the loop to quit.
      loop_ = g_main_loop_new(context, FALSE);
      state_ = 1;
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      state_ = 2;
    }
    // Teardown after the loop ends, popping the context as the last step before releasing it.
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::atomic<int> state_{0};  // 1: serving, 2: failed
  GMainLoop* loop_ = nullptr;  // set before state_ becomes 1
  // Guards calls_ between OnCall on the bus thread and Calls() on the test thread.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::jthread thread_;
};

class LogRevealTest : public ::testing::Test {
 protected:
  // The recording xdg-open writes its arguments one per line to a .tmp file and renames it, so
  // "opened" only ever appears complete. Its directory is prepended to PATH, with /usr/bin:/bin
  // when PATH is unset.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // A recording xdg-open first on PATH; gdbus is the real one.
    fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    opened_ = home_.path() / "opened";
    velto::testing::WriteAll(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened_.string() +
                                                   ".tmp\"\nmv \"" + opened_.string() + ".tmp\" \"" +
                                                   opened_.string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* old = std::getenv("PATH");
    path_ = std::make_unique<velto::testing::ScopedEnv>(
        "PATH", (bin.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str());
    log_ = std::make_unique<testing::LogCapture>();
    // Started last, after the PATH change and log capture are in place, with the real system
    // launcher.
    app_ = &ops_.Start([](AppDeps& d) { d.launcher = NewSystemLauncher(); });
  }

  velto::testing::ScopedHome home_;
  velto::testing::x11env::X11Env bus_{{.window_manager = false, .dbus = true}};
  std::unique_ptr<velto::testing::ScopedEnv> path_;
  std::unique_ptr<testing::LogCapture> log_;
  fs::path opened_;
  OpsApp ops_;
  App* app_ = nullptr;
};

TEST_F(LogRevealTest, TheFileManagerOnTheBusIsAskedToShowTheLogFile) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(Call(*app_, op::kOpenLogFile), "null");
  EXPECT_EQ(manager.Calls(), std::vector<std::string>{"ShowItems:" + FileUri(logging::LogFilePath()) + "#"});
  // Gives a wrongly started opener time to write its file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(LogRevealTest, WithoutAFileManagerTheOpenerOpensTheLogFile) {
  EXPECT_EQ(Call(*app_, op::kOpenLogFile), "null");
  // The opener runs apart from the call, which may answer before the script has written.
  ASSERT_TRUE(velto::testing::x11env::WaitUntil([&] { return fs::exists(opened_); }));
  EXPECT_EQ(velto::testing::ReadAll(opened_), FileUri(logging::LogFilePath()) + "\n");
}

TEST_F(LogRevealTest, AnOpenerThatFindsNothingToOpenTheFileWithFailsTheCall) {
  // xdg-open's own answer on a desktop with no application for the file: exit status 3.
  velto::testing::WriteAll(home_.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 3\n");
  ::chmod((home_.path() / "bin" / "xdg-open").c_str(), 0755);
  // The exit status reaches the page only as this sentence; the log keeps the raw status.
  EXPECT_EQ(Call(*app_, op::kOpenLogFile), "error: no application on this desktop could open the log file");
  EXPECT_NE(log_->Text().find("error=\"xdg-open: exit status 3\""), std::string::npos) << log_->Text();
}

}  // namespace
}  // namespace velto::app
