// Installing and removing the model and the server program, against a local HTTP server that
// serves a model file and a release archive built here.
#include <gtest/gtest.h>
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "llm_test_util.h"
#include "llm/service.h"

namespace velto::llm {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::WaitUntil;

// Gives the lowercase hex SHA-256 of data. EVP_Digest fills digest and sets length, and each byte
// becomes two hex characters, 64 in all. The byte buffer holds two digits plus the terminating
// NUL.
std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// A .tar.gz holding the given (name, content, mode) entries.
std::string MakeTarGz(const std::vector<std::tuple<std::string, std::string, int>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The write callback appends each compressed block to out and reports the full length as
  // written, so the whole archive ends up in memory.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& [name, content, mode] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The size goes into the header before the data, which must then supply exactly that many
    // bytes.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    // The mode set here is what the archive carries; the installed program is later expected at
    // 0755 whatever this says.
    archive_entry_set_perm(entry, static_cast<mode_t>(mode));
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last blocks and the gzip trailer into out; returning before it would give
  // a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Each test gets a local HTTP server on a free port. It serves a model file and a server archive
// built in SetUp, and config_ points at both by URL and by digest.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3 MiB of deterministic bytes, so the digest is the same on every run.
    model_data_.resize(3 * 1024 * 1024);
    for (size_t i = 0; i < model_data_.size(); ++i) model_data_[i] = static_cast<char>((i * 131) % 251);
    server_program_ = std::string(150000, 'x');
    // The entries sit under llama-b7718/, the path the extractor looks for, as the test of an
    // archive without it shows.
    archive_ = MakeTarGz({{"llama-b7718/llama-server", server_program_, 0700},
                          {"llama-b7718/LICENSE", "license text", 0644}});
    // The handler counts requests and waits while hold_model_ is set. This keeps a download in
    // flight for the concurrency and cancellation tests.
    http_.Get("/model.gguf", [this](const httplib::Request&, httplib::Response& res) {
      ++model_requests_;
      while (hold_model_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content(model_data_, "application/octet-stream");
    });
    http_.Get("/server.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++archive_requests_;
      res.set_content(archive_, "application/gzip");
    });
    // bind_to_any_port picks a free port, listening runs on its own thread, and wait_until_ready
    // keeps the first request from racing the startup.
    port_ = http_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { http_.listen_after_bind(); });
    http_.wait_until_ready();

    config_.llm_dir = home_.path() / "data" / "llm";
    config_.model_url = Url("/model.gguf");
    // The size and digests match what is served, so the unchanged setup installs; tests spoil one
    // of them to provoke a refusal.
    config_.model_bytes = model_data_.size();
    config_.model_sha256 = Sha256(model_data_);
    config_.server_archive_url = Url("/server.tar.gz");
    config_.server_archive_sha256 = Sha256(archive_);
    // No packaged program is configured, so a test that wants one sets it.
    config_.system_server_path.clear();
  }

  void TearDown() override {
    // Released first so a handler still waiting in its loop can return, letting stop() and the
    // join finish.
    hold_model_ = false;
    http_.stop();
    listener_.join();
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Every service built here reports to sink_, which tests clear between phases.
  std::unique_ptr<LLMService> Make() {
    auto service = std::make_unique<LLMService>(config_);
    service->SetEventSink(sink_);
    return service;
  }

  fs::path ModelPath() { return config_.llm_dir / kModelFileName; }
  fs::path ExePath() { return config_.llm_dir / kServerDirName / kServerExeName; }

  // Progress events of one step: 0 first, then at most one per whole percent.
  void ExpectProgress(const std::string& step) {
    std::vector<double> values;
    for (auto& [name, payload] : sink_->Events()) {
      if (name == "llm-download-progress" && payload["step"] == step) values.push_back(payload["progress"].get<double>());
    }
    ASSERT_FALSE(values.empty()) << step;
    EXPECT_EQ(values.front(), 0.0);
    // Strictly rising floors allow at most one event per whole percent; starting at 0 and ending
    // at most at 100, that caps the count at 101.
    for (size_t i = 1; i < values.size(); ++i) {
      EXPECT_GT(std::floor(values[i]), std::floor(values[i - 1])) << step << " at " << i;
    }
    EXPECT_LE(values.size(), 101u);
  }

  velto::testing::ScopedHome home_;
  LlmConfig config_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  httplib::Server http_;
  std::thread listener_;
  int port_ = 0;
  std::string model_data_, server_program_, archive_;
  // Atomic because the handlers run on the HTTP server's threads while the test reads the counts.
  std::atomic<int> model_requests_{0}, archive_requests_{0};
  std::atomic<bool> hold_model_{false};
};

// The event names without the progress events.
std::vector<std::string> Milestones(RecordingSink& sink) {
  std::vector<std::string> out;
  for (auto& [name, payload] : sink.Events()) {
    if (name == "llm-download-progress") continue;
    // A string payload is joined to the name, giving e.g. "llm:download:start model"; other
    // payloads leave just the name.
    out.push_back(payload.is_string() ? name + " " + payload.get<std::string>() : name);
  }
  return out;
}

// A full install fetches the model, then the archive, each between a start and a complete event,
// and ends with one completion event.
TEST_F(InstallTest, DownloadsBothWithEventsInOrder) {
  auto service = Make();
  ASSERT_TRUE(service->DownloadDependencies()) ;
  EXPECT_EQ(Milestones(*sink_),
            (std::vector<std::string>{"llm:download:start model", "llm:download:complete model",
                                      "llm:download:start server", "llm:download:complete server",
                                      "llm-download-complete"}));
  auto events = sink_->Events();
  // Index 1 is the first progress event, right after the model's start event, and it reports 0.
  EXPECT_EQ(events[1].first, "llm-download-progress");
  EXPECT_EQ(events[1].second, (Json{{"step", "model"}, {"progress", 0}}));
  EXPECT_TRUE(events.back().second.is_null());
  ExpectProgress("model");
  ExpectProgress("server");

  EXPECT_EQ(velto::testing::ReadAll(ModelPath()), model_data_);
  EXPECT_EQ(velto::testing::ReadAll(ExePath()), server_program_);
  struct stat st{};
  ASSERT_EQ(stat(ExePath().c_str(), &st), 0);
  // 0755 although the archive entry was 0700: the installed mode does not come from the archive.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The downloaded archive is removed once it has been extracted.
  EXPECT_FALSE(fs::exists(config_.llm_dir / "server.tar.gz"));
  EXPECT_TRUE(service->IsInstalled());
  LLMStatus status = service->GetStatus();
  EXPECT_TRUE(status.ModelInstalled);
  EXPECT_TRUE(status.ServerInstalled);

  // Both present: nothing is downloaded, only the completion event.
  sink_->Clear();
  ASSERT_TRUE(service->DownloadDependencies());
  EXPECT_EQ(sink_->Names(), std::vector<std::string>{"llm-download-complete"});
  // The counters are still at 1: the second call fetched nothing.
  EXPECT_EQ(model_requests_, 1);
  EXPECT_EQ(archive_requests_, 1);

  // Deletion removes both and says so once; the status still names the model's path; a new
  // install downloads again.
  sink_->Clear();
  ASSERT_TRUE(service->DeleteDependencies());
  EXPECT_EQ(sink_->Names(), std::vector<std::string>{"llm-delete-complete"});
  EXPECT_TRUE(sink_->Events().back().second.is_null());
  // The whole install directory is gone, not just the two files.
  EXPECT_FALSE(fs::exists(config_.llm_dir));
  status = service->GetStatus();
  EXPECT_FALSE(status.ModelInstalled);
  EXPECT_FALSE(status.ServerInstalled);
  // ModelPath is reported even when the model is absent.
  EXPECT_EQ(status.ModelPath, ModelPath().string());
  ASSERT_TRUE(service->DeleteDependencies()) << "a missing directory is no failure";
  ASSERT_TRUE(service->DownloadDependencies());
  // After deletion the install fetches both again.
  EXPECT_EQ(model_requests_, 2);
  EXPECT_EQ(archive_requests_, 2);
}

// An existing model file counts as installed whatever its content or size: it is not fetched or
// checked, and only the server is installed.
TEST_F(InstallTest, ModelPresentServerMissing) {
  fs::create_directories(config_.llm_dir);
  velto::testing::WriteAll(ModelPath(), "any size counts");
  auto service = Make();
  ASSERT_TRUE(service->DownloadDependencies());
  EXPECT_EQ(Milestones(*sink_), (std::vector<std::string>{"llm:download:start server", "llm:download:complete server",
                                                         "llm-download-complete"}));
  EXPECT_EQ(model_requests_, 0);
  EXPECT_EQ(velto::testing::ReadAll(ModelPath()), "any size counts");
}

// A 64-character digest that the served file cannot match makes the install fail with an
// invalid-input error. Its message carries both digests.
TEST_F(InstallTest, WrongModelDigestIsRefusedAndDeleted) {
  config_.model_sha256 = std::string(64, 'a');
  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  const std::string cause = "SHA-256 mismatch: expected " + std::string(64, 'a') + ", got " + Sha256(model_data_);
  EXPECT_EQ(installed.error().message(), "failed to download model: " + cause);
  EXPECT_TRUE(installed.error().Is(ErrorKind::kInvalidInput));
  // The pages are told in a sentence; the detail is the error's, for the log.
  EXPECT_EQ(Milestones(*sink_),
            (std::vector<std::string>{"llm:download:start model",
                                      "llm-download-error The polishing model that arrived was not the expected file "
                                      "(it may have been damaged on the way); try again, and see the log file if it "
                                      "keeps failing."}));
  // The mismatching file is deleted, and nothing else is left in the directory.
  EXPECT_FALSE(fs::exists(ModelPath()));
  for (auto& entry : fs::directory_iterator(config_.llm_dir)) ADD_FAILURE() << "left behind: " << entry.path();
  // The flag is cleared: a corrected configuration installs.
  config_.model_sha256 = Sha256(model_data_);
  auto fixed = Make();
  EXPECT_TRUE(fixed->DownloadDependencies());
}

// The model is fetched first and kept. The archive's digest then fails, so the archive is deleted
// and no server directory is created.
TEST_F(InstallTest, WrongArchiveDigestIsRefusedAndNothingIsExtracted) {
  config_.server_archive_sha256 = Sha256("something else");
  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message().starts_with("failed to download server: SHA-256 mismatch"));
  EXPECT_EQ(sink_->Names().back(), "llm-download-error");
  EXPECT_EQ(sink_->Events().back().second,
            "The polishing model's server program that arrived was not the expected file (it may have been damaged on "
            "the way); try again, and see the log file if it keeps failing.");
  EXPECT_FALSE(fs::exists(config_.llm_dir / "server.tar.gz"));
  EXPECT_FALSE(fs::exists(config_.llm_dir / kServerDirName));
  EXPECT_TRUE(fs::exists(ModelPath()));
}

// An archive with the right digest but without llama-b7718/llama-server fails at extraction, with
// its own sentence for the pages.
TEST_F(InstallTest, ArchiveWithoutTheServerProgramFails) {
  archive_ = MakeTarGz({{"other/readme", "nothing here", 0644}});
  config_.server_archive_sha256 = Sha256(archive_);
  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "failed to extract server: archive holds no llama-b7718/llama-server");
  EXPECT_EQ(sink_->Names().back(), "llm-download-error");
  EXPECT_EQ(sink_->Events().back().second,
            "The polishing model's server program could not be unpacked; try again, and see the log file if it keeps "
            "failing.");
}

// With no model digest configured, the install refuses before any request reaches the model URL.
TEST_F(InstallTest, MissingDigestRefusesWithoutDownloading) {
  config_.model_sha256.clear();
  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "failed to download model: no SHA-256 configured for " + config_.model_url);
  EXPECT_EQ(model_requests_, 0);
}

// The default configuration pins the published model file: a file served in its place with
// another size, or with its size and another digest, is refused and deleted.
TEST_F(InstallTest, DefaultConfigurationPinsThePublishedModel) {
  // The defaults hold the published file's size and digest; pinned spells out that digest for the
  // expected message.
  const LlmConfig defaults;
  const std::string pinned = "2fde00ce69dd4899c70d020845e2638353015bba0fdf161b3eb965f2bca4464e";
  struct Case {
    std::uintmax_t bytes;
    std::string cause;
  };
  // In the first row, the default size of 2497280736 bytes against the 3 MiB served fails on size.
  // In the second, the size matches, so the digest is compared and fails. Both rows leave the file
  // deleted.
  const Case cases[] = {
      {defaults.model_bytes,
       "size mismatch: expected 2497280736 bytes, got " + std::to_string(model_data_.size())},
      {model_data_.size(), "SHA-256 mismatch: expected " + pinned + ", got " + Sha256(model_data_)},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    config_.model_sha256 = defaults.model_sha256;
    config_.model_bytes = c.bytes;
    // A temporary service per row; its events still reach sink_.
    auto installed = Make()->DownloadDependencies();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "failed to download model: " + c.cause);
    EXPECT_EQ(sink_->Events().back().second,
              "The polishing model that arrived was not the expected file (it may have been damaged on the way); try "
              "again, and see the log file if it keeps failing.");
    EXPECT_FALSE(fs::exists(ModelPath()));
    for (auto& entry : fs::directory_iterator(config_.llm_dir)) ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// A path the server does not serve gives a 404. The 404 appears in the error, while the pages get
// a sentence about the refusal.
TEST_F(InstallTest, FailedDownloadReportsTheCause) {
  config_.model_url = Url("/missing.gguf");
  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message().starts_with("failed to download model: ")) << installed.error().message();
  EXPECT_NE(installed.error().message().find("404"), std::string::npos) << installed.error().message();
  EXPECT_EQ(sink_->Events().back().second,
            "The download server refused to send the polishing model; try again later, and if it keeps refusing, the "
            "log file has the address.");
}

// The held model request keeps the first install in progress on another thread. A second call must
// be refused at once without emitting anything, and the first completes once released.
TEST_F(InstallTest, SecondInstallationIsRefusedWhileOneRuns) {
  hold_model_ = true;
  auto service = Make();
  Status first;
  std::thread runner([&] { first = service->DownloadDependencies(); });
  // Waiting for the request proves the first install has begun before the second is tried.
  ASSERT_TRUE(WaitUntil([&] { return model_requests_ > 0; }));
  auto before = sink_->Events().size();
  auto second = service->DownloadDependencies();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "download already in progress");
  EXPECT_EQ(sink_->Events().size(), before) << "the refusal emits nothing";
  hold_model_ = false;
  runner.join();
  EXPECT_TRUE(first);
}

// With no archive URL, the configured packaged program is linked in by a symlink instead of
// downloaded, with the same milestone events.
TEST_F(InstallTest, WithoutAnArchiveThePackagedServerIsLinked) {
  auto packaged = home_.path() / "packaged-llama-server";
  velto::testing::WriteAll(packaged, "packaged program");
  config_.server_archive_url.clear();
  config_.system_server_path = packaged;
  auto service = Make();
  ASSERT_TRUE(service->DownloadDependencies());
  EXPECT_EQ(archive_requests_, 0);
  EXPECT_EQ(fs::read_symlink(ExePath()), packaged);
  EXPECT_EQ(Milestones(*sink_),
            (std::vector<std::string>{"llm:download:start model", "llm:download:complete model",
                                      "llm:download:start server", "llm:download:complete server",
                                      "llm-download-complete"}));
  EXPECT_TRUE(service->IsInstalled());
}

// Without a release archive the server program must be on this system: it is looked for (at the
// configured path, then on PATH) before the model's gigabytes are fetched, and its absence is
// told at once.
TEST_F(InstallTest, ThePackagedServerIsLookedForBeforeAnythingIsDownloaded) {
  config_.server_archive_url.clear();
  config_.system_server_path = home_.path() / "nowhere" / "llama-server";
  fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  // PATH holds only the empty bin directory, so neither location has a program.
  velto::testing::ScopedEnv path("PATH", bin.c_str());

  auto service = Make();
  auto installed = service->DownloadDependencies();
  ASSERT_FALSE(installed);
  const std::string cause = "no llama-server program found at " + config_.system_server_path.string() +
                            " or on PATH; install llama.cpp's server program (on Debian: the package llama.cpp-tools)";
  EXPECT_EQ(installed.error().message(), "failed to download server: " + cause);
  EXPECT_EQ(model_requests_.load(), 0);
  EXPECT_FALSE(fs::exists(ModelPath()));
  // Only the error event is sent; no start event comes before it.
  EXPECT_EQ(Milestones(*sink_),
            std::vector<std::string>{"llm-download-error Polishing needs llama.cpp's server program (llama-server), "
                                     "which is not installed; install it (on Debian, the package llama.cpp-tools) and "
                                     "try again."});

  // A server program on PATH is found and linked in.
  fs::path program = bin / "llama-server";
  // Once a program sits in the PATH directory, the same service installs, fetching the model and
  // linking to the program.
  velto::testing::WriteAll(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms(0755));
  sink_->Clear();
  ASSERT_TRUE(service->DownloadDependencies());
  EXPECT_EQ(model_requests_.load(), 1);
  EXPECT_EQ(fs::read_symlink(ExePath()), program);
  EXPECT_TRUE(service->IsInstalled());
  EXPECT_TRUE(service->GetStatus().ServerInstalled);
}

// Quitting during the model's download ends the installation at once, with no file left and no
// error shown; the next installation downloads the model again.
TEST_F(InstallTest, ACancelledDownloadLeavesNothingBehind) {
  hold_model_ = true;
  auto service = Make();
  std::atomic<bool> quitting{false};
  Status installed;
  // The callable passed here tells the install whether to stop; it reads quitting, which is set
  // below.
  std::thread runner([&] { installed = service->DownloadDependencies([&] { return quitting.load(); }); });
  ASSERT_TRUE(WaitUntil([&] { return model_requests_ > 0; }));
  quitting = true;
  // The clock starts when cancellation is asked, so the measured time is how long the install took
  // to end after it.
  const auto asked = std::chrono::steady_clock::now();
  runner.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("the installation ended %.2f s after it was cancelled\n", seconds);
  // The held handler has not answered yet, so ending within 5 s shows the install did not wait for
  // the download to finish.
  EXPECT_LT(seconds, 5.0);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Is(ErrorKind::kCancelled)) << installed.error().message();
  EXPECT_EQ(installed.error().message(), "failed to download model: download cancelled");
  // The directory must be empty: the partial model file is removed.
  for (const auto& entry : fs::directory_iterator(config_.llm_dir)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  // A cancellation emits no error event.
  EXPECT_EQ(sink_->Count("llm-download-error"), 0);
  hold_model_ = false;
  // Released so the next install can download the model in full.
  EXPECT_TRUE(service->DownloadDependencies());
  EXPECT_TRUE(service->IsInstalled());
}

// With neither a configured directory nor HOME, the deletion cannot locate its directory and fails
// before emitting any event.
TEST_F(InstallTest, FailedDeletionSendsNoEvent) {
  // Without a configured directory and without HOME there is no directory to remove.
  config_.llm_dir.clear();
  velto::testing::ScopedEnv no_home("HOME", nullptr);
  velto::testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  auto service = Make();
  auto deleted = service->DeleteDependencies();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "$HOME is not defined");
  EXPECT_TRUE(sink_->Events().empty());
}

// A service with no event sink set still installs; the fixture's sink, never attached, stays
// empty.
TEST_F(InstallTest, WorksWithoutApp) {
  LLMService service(config_);
  ASSERT_TRUE(service.DownloadDependencies());
  EXPECT_TRUE(service.IsInstalled());
  EXPECT_TRUE(sink_->Events().empty());
}

}  // namespace
}  // namespace velto::llm
