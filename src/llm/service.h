// LLMService: the text-refinement service. It owns the local language-model server (started
// on demand, stopped when idle), rewrites dictated text through it, and installs and removes
// the model file and the server program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "llm/config.h"
#include "llm/prompt.h"
#include "llm/settings_provider.h"
#include "llm/types.h"
#include "util/concurrency/one_shot.h"
#include "util/concurrency/thread_group.h"
#include "util/error.h"
#include "util/event_sink.h"

namespace velto::llm {

class ServerProcess;

class LLMService {
 public:
  explicit LLMService(LlmConfig config = {});
  ~LLMService();
  LLMService(const LLMService&) = delete;
  LLMService& operator=(const LLMService&) = delete;

  // Where events go; while none is set nothing is emitted and everything else works.
  void SetEventSink(std::shared_ptr<EventSink> sink);
  void SetSettingsProvider(std::shared_ptr<SettingsProvider> provider);

  // Both files are present and large enough to be complete.
  bool IsInstalled();
  LLMStatus GetStatus();
  bool IsRunning();
  Status CheckDependencies();

  // Makes sure the server runs and answers /health; a caller arriving while a start-up waits
  // receives that start-up's outcome.
  Status Start();
  Status EnsureServerRunning();
  // Starts the server in the background when it is installed and not ready; returns at once.
  void PrewarmServer();
  // The server runs and answers /health within the ready-probe limit.
  bool IsServerReady();
  // Kills the server process (not waited for) and cancels the idle timer.
  Status Stop();

  // Rewrites a text with the routed prompt; "original" hands it back unchanged.
  Result<FormatResult> Format(const std::string& text, const FormatContext& context);
  // Format with the "general" category and the given languages.
  Result<FormatResult> Polish(const std::string& text, const std::vector<std::string>& languages);

  // Routing and prompt building with this service's settings provider.
  Routing ResolveRouting(const FormatContext& context);
  std::string ResolveEffectivePersonality(const FormatContext& context);
  std::string BuildSmartPrompt(const std::string& text, const FormatContext& context);

  // Downloads whatever of the model and the server is missing, with events. Without a release
  // archive the packaged server program is looked for first (the configured path, then
  // llama-server on PATH), and its absence fails at once. `cancelled` (may be empty) is asked
  // while a download runs: true ends the installation with the kind "cancelled", without an
  // error event and without a partial file.
  Status DownloadDependencies(const std::function<bool()>& cancelled = {});
  // Stops the server and removes the LLM directory; on success "llm-delete-complete" (no
  // payload) follows.
  Status DeleteDependencies();

  // The paths of the install layout.
  Result<std::filesystem::path> LlmDir() const;
  Result<std::filesystem::path> ServerDir() const;
  Result<std::filesystem::path> ModelPath() const;
  Result<std::filesystem::path> ServerExePath() const;
  // The command line's arguments (the server program comes first, not included here): the
  // memory lock in the form the installed program `exe` knows, as its --help says (asked once
  // per program file).
  std::vector<std::string> ServerArgs(const std::filesystem::path& exe, const std::filesystem::path& model_path);
  // Where the process id of the running server is kept (see LlmConfig::pid_file).
  Result<std::filesystem::path> PidFilePath() const;

  // The process id of the server started last, 0 when none (for tests and diagnostics).
  int ServerPid();

 private:
  void Emit(const std::string& name, const Json& payload);
  std::vector<std::string> MemoryLockArgs(const std::filesystem::path& exe);
  // The pid file's record of the server started last; callers hold mu_.
  void WritePidFile(pid_t pid);
  void RemovePidFile(pid_t pid);  // only while it names `pid`
  void EndLeftoverServer(const std::filesystem::path& exe);
  void EmitStatus(bool running);
  bool ServerFileOk(const std::filesystem::path& exe, bool strictly_larger);
  Status WaitForServer(std::chrono::milliseconds timeout, ServerProcess& process);
  void ResetIdleTimerLocked();
  Status StopInternalLocked();
  void WatchProcess(std::shared_ptr<ServerProcess> process);
  void IdleLoop(std::stop_token stop);
  void OnIdleTimer();
  Status VerifiedDownload(const std::string& url, std::uintmax_t bytes, const std::string& sha256,
                          const std::filesystem::path& dest, const std::string& step,
                          const std::function<bool()>& cancelled);
  // The distribution's server program: the configured path, else llama-server on PATH.
  Result<std::filesystem::path> FindPackagedServer() const;
  // Links `packaged` in as the server program, or (when empty) downloads and unpacks the
  // release archive.
  Status InstallServer(const std::filesystem::path& llm_dir, const std::filesystem::path& exe,
                       const std::filesystem::path& packaged, const std::function<bool()>& cancelled);

  const LlmConfig config_;

  // Lock order: mu_ guards every field below up to idle_cv_ (shutting_down_ is atomic and read
  // without it) and is never held while an event is emitted or a probe runs; it is held across
  // a launch, and across the end of a server left behind (at most a few seconds, only after a
  // crash), so that no second start slips in between. The thread group, the start-up outcome
  // and help_mu_ have locks of their own (leaves, taken without or after mu_).
  std::mutex mu_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<SettingsProvider> settings_;
  std::shared_ptr<ServerProcess> server_;
  bool is_running_ = false;
  std::filesystem::path model_path_;
  std::filesystem::path server_path_;
  std::chrono::steady_clock::time_point last_used_{};
  std::optional<std::chrono::steady_clock::time_point> idle_deadline_;
  bool is_downloading_ = false;
  // The outcome of the start-up under way, shared with callers that arrive while it waits.
  std::shared_ptr<OneShot<Status>> pending_start_;
  int active_requests_ = 0;  // completion requests under way
  std::atomic<bool> shutting_down_{false};
  std::condition_variable_any idle_cv_;  // with mu_: the idle deadline changed

  // The memory-lock arguments each server program file takes ("<path> <mtime>" -> arguments);
  // a leaf lock of its own, never held while the program runs.
  std::mutex help_mu_;
  std::map<std::string, std::vector<std::string>> lock_args_;

  ThreadGroup tasks_;  // process watchers and pre-warms, joined at destruction

  std::jthread idle_thread_;
};

}  // namespace velto::llm
