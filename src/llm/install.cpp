// Installing and removing the model file and the server program.
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "llm/service.h"
#include "logging/log.h"
#include "util/archive.h"
#include "util/download.h"
#include "util/launch.h"

namespace velto::llm {
namespace {

namespace fs = std::filesystem;

Result<std::string> FileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Fail("cannot compute SHA-256");
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  bool read_ok = in.eof();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (!read_ok) return Fail("cannot read " + path.string());
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr const char* kModelName = "the polishing model";
constexpr const char* kServerName = "the polishing model's server program";

// What the pages are told of a failed download of `what`: one sentence for the user (the error
// itself, with the address and the detail, is logged by the caller).
std::string FailureSentence(const std::string& what, const Error& error) {
  if (error.Is(ErrorKind::kInvalidInput)) {
    std::string subject = what;
    subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
    return subject + " that arrived was not the expected file (it may have been damaged on the way); try again, and "
                     "see the log file if it keeps failing.";
  }
  return DownloadFailureSentence(what, error);
}

}  // namespace

// Downloads `url` to "<dest>.unverified", checks its size (unless `bytes` is 0) and digest and
// only then gives it its name; a file of another size or digest is deleted.
Status LLMService::VerifiedDownload(const std::string& url, std::uintmax_t bytes, const std::string& sha256,
                                    const fs::path& dest, const std::string& step,
                                    const std::function<bool()>& cancelled) {
  if (url.empty()) return Fail("no download address configured");
  if (sha256.empty()) return Fail("no SHA-256 configured for " + url);
  fs::path staged = dest;
  staged += ".unverified";
  int last_whole = 0;
  auto on_progress = [this, &step, &last_whole](double percent) {
    int whole = static_cast<int>(std::floor(percent));
    if (whole <= last_whole) return;
    last_whole = whole;
    Json payload = Json::object();
    payload["step"] = step;
    payload["progress"] = percent;
    Emit("llm-download-progress", payload);
  };
  DownloadOptions options;
  options.stall_timeout = config_.download_stall_timeout;
  options.cancelled = cancelled;
  if (auto got = DownloadFile(url, staged, on_progress, options); !got) {
    // The address is for the log; the pages say what failed in a sentence of their own.
    if (!got.error().Is(ErrorKind::kCancelled)) {
      logging::Warn("download failed", {{"step", step}, {"url", url}, {"error", got.error()}});
    }
    return got;
  }
  std::error_code ec;
  if (bytes != 0) {
    std::uintmax_t got = fs::file_size(staged, ec);
    if (ec || got != bytes) {
      fs::remove(staged, ec);
      return Fail(ErrorKind::kInvalidInput, "size mismatch: expected " + std::to_string(bytes) + " bytes, got " +
                                                (ec ? ec.message() : std::to_string(got)));
    }
  }
  auto digest = FileSha256(staged);
  if (!digest) {
    fs::remove(staged, ec);
    return std::unexpected(digest.error());
  }
  if (*digest != Lower(sha256)) {
    fs::remove(staged, ec);
    return Fail(ErrorKind::kInvalidInput, "SHA-256 mismatch: expected " + Lower(sha256) + ", got " + *digest);
  }
  fs::rename(staged, dest, ec);
  if (ec) {
    fs::remove(staged, ec);
    return Fail("failed to rename verified file: " + ec.message());
  }
  return Ok();
}

Result<fs::path> LLMService::FindPackagedServer() const {
  std::error_code ec;
  if (!config_.system_server_path.empty() && fs::is_regular_file(config_.system_server_path, ec)) {
    return config_.system_server_path;
  }
  if (auto found = FindProgram(kServerExeName)) return fs::path(*found);
  std::string where = config_.system_server_path.empty() ? std::string("on PATH")
                                                         : config_.system_server_path.string() + " or on PATH";
  return Fail(ErrorKind::kNotFound, std::string("no ") + kServerExeName + " program found at " + where +
                                        "; install llama.cpp's server program (on Debian: the package llama.cpp-tools)");
}

Status LLMService::InstallServer(const fs::path& llm_dir, const fs::path& exe, const fs::path& packaged,
                                 const std::function<bool()>& cancelled) {
  auto fail = [this](const std::string& sentence, const char* context, const Error& cause) -> Status {
    if (!cause.Is(ErrorKind::kCancelled)) Emit("llm-download-error", sentence);
    return FailWrap(context, cause);
  };
  const std::string unpack_failed = "The polishing model's server program could not be unpacked; try again, and see "
                                    "the log file if it keeps failing.";
  std::error_code ec;
  if (!packaged.empty()) {
    // No release archive configured: the distribution's packaged server program, linked in.
    fs::create_directories(exe.parent_path(), ec);
    fs::remove(exe, ec);
    fs::create_symlink(packaged, exe, ec);
    if (ec) {
      const Error cause(ec.message(), ErrorKind::kIo);
      return fail(FailureSentence(kServerName, cause), "failed to download server", cause);
    }
    Emit("llm:download:complete", "server");
    return Ok();
  }

  const fs::path archive = llm_dir / kServerArchiveName;
  if (auto got = VerifiedDownload(config_.server_archive_url, 0, config_.server_archive_sha256, archive, "server",
                                  cancelled);
      !got) {
    return fail(FailureSentence(kServerName, got.error()), "failed to download server", got.error());
  }
  if (auto unpacked = UntarGz(archive, llm_dir); !unpacked) {
    return fail(unpack_failed, "failed to extract server", unpacked.error());
  }
  fs::remove(archive, ec);
  if (!fs::is_regular_file(exe, ec)) {
    return fail(unpack_failed, "failed to extract server",
                Error("archive holds no " + std::string(kServerDirName) + "/" + kServerExeName));
  }
  fs::permissions(exe, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) logging::Warn("failed to chmod server binary", {{"error", ec.message()}});
  Emit("llm:download:complete", "server");
  return Ok();
}

Status LLMService::DownloadDependencies(const std::function<bool()>& cancelled) {
  {
    std::lock_guard lock(mu_);
    if (is_downloading_) return Fail("download already in progress");
    is_downloading_ = true;
  }
  struct ClearFlag {
    LLMService* self;
    ~ClearFlag() {
      std::lock_guard lock(self->mu_);
      self->is_downloading_ = false;
    }
  } clear_flag{this};

  auto dir = LlmDir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Fail(dir->string() + ": " + ec.message());

  auto server_dir = ServerDir();
  if (!server_dir) return std::unexpected(server_dir.error());
  const fs::path exe = *server_dir / kServerExeName;
  // Without a release archive the server program must already be on this system: that is
  // known before gigabytes of model are fetched for nothing.
  const bool need_server = !fs::exists(exe, ec);
  fs::path packaged;
  if (need_server && config_.server_archive_url.empty()) {
    auto found = FindPackagedServer();
    if (!found) {
      Emit("llm-download-error",
           "Polishing needs llama.cpp's server program (llama-server), which is not installed; install it (on Debian, "
           "the package llama.cpp-tools) and try again.");
      return FailWrap("failed to download server", found.error());
    }
    packaged = *found;
  }

  const fs::path model = *dir / kModelFileName;
  {
    std::lock_guard lock(mu_);
    model_path_ = model;
  }
  if (!fs::exists(model, ec)) {
    Emit("llm:download:start", "model");
    Emit("llm-download-progress", Json{{"step", "model"}, {"progress", 0}});
    if (auto got = VerifiedDownload(config_.model_url, config_.model_bytes, config_.model_sha256, model, "model",
                                    cancelled);
        !got) {
      if (!got.error().Is(ErrorKind::kCancelled)) {
        Emit("llm-download-error", FailureSentence(kModelName, got.error()));
      }
      return FailWrap("failed to download model", got.error());
    }
    Emit("llm:download:complete", "model");
  }

  {
    std::lock_guard lock(mu_);
    server_path_ = exe;
  }
  if (need_server) {
    Emit("llm:download:start", "server");
    Emit("llm-download-progress", Json{{"step", "server"}, {"progress", 0}});
    if (auto installed = InstallServer(*dir, exe, packaged, cancelled); !installed) return installed;
  }

  Emit("llm-download-complete", nullptr);
  return Ok();
}

Status LLMService::DeleteDependencies() {
  if (auto stopped = Stop(); !stopped) return FailWrap("failed to stop server before deletion", stopped.error());
  {
    std::lock_guard lock(mu_);
    auto dir = LlmDir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return FailWrap("failed to delete LLM directory", ec.message());
    }
    model_path_.clear();
    server_path_.clear();
  }
  // Pages that show whether the model is installed hear of the removal as they hear of the
  // download.
  Emit("llm-delete-complete", nullptr);
  return Ok();
}

}  // namespace velto::llm
