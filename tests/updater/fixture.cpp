/*
 * Provides the helpers the updater tests use. It makes Ed25519 keys through OpenSSL's EVP API that
 * sign files and export their public half in base64. It builds app directories whose bin/velto is
 * a bash script that appends a "<tag> <pid> <cwd>" line to the file named by $VELTO_TEST_RUNS, and
 * it packs such directories into tar archives. Runs parses that runs file back into records, so a
 * test learns which program started, with which process id and where. StagingDirs and SwapRunning
 * let a test see whether some process still holds an exclusive flock on a velto-update-*
 * directory.
 */
#include "updater/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "support/tar_writer.h"
#include "support/test_support.h"
#include "updater/updater.h"

extern char** environ;

namespace velto::testing {
namespace fs = std::filesystem;

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 input bytes, plus a terminating
  // NUL, so 32 bytes need 4 * 11 + 1 = 45 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n excludes the NUL, so 32 input bytes leave 44 characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The one-shot keygen returns null on failure, which is turned into an exception so a SigningKey
// never holds a null key.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
}

std::string SigningKey::PublicBase64() const {
  // Ed25519 public keys are 32 bytes; len goes in as the buffer size and comes back as the length
  // written.
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
  return Base64(raw);
}

std::string SigningKey::PublicDerBase64() const {
  unsigned char* der = nullptr;
  // Passing a null buffer makes i2d_PUBKEY allocate one, which must be released with OPENSSL_free
  // once copied.
  int len = i2d_PUBKEY(key_.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return Base64(bytes);
}

std::string SigningKey::Sign(const fs::path& file) const {
  std::string data = ReadAll(file);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signatures are always 64 bytes, so the buffer is sized up front.
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestSign signs the
  // whole file in a single call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  return Base64(sig);
}

void SigningKey::WritePem(const fs::path& path) const {
  // Opening through open() gives a newly created file mode 0600 (less any umask bits) before any
  // key bytes are written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FILE* f = ::fdopen(fd, "w");
  // With a null cipher the private key is written unencrypted.
  PEM_write_PrivateKey(f, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

updater::Config TestConfig(const std::string& manifest_url, const SigningKey& key, const fs::path& installed,
                           pid_t wait_pid) {
  updater::Config config;
  config.manifest_url = manifest_url;
  config.public_key = key.PublicBase64();
  config.executable = installed / "bin" / "velto";
  config.wait_pid = wait_pid;
  config.launch_grace_seconds = 1;
  return config;
}

void MakeAppDir(const fs::path& dir, const std::string& version, const std::string& tag, const std::string& after,
                size_t payload) {
  fs::create_directories(dir / "bin");
  WriteAll(dir / std::string(updater::kAppMarker), "Velto app directory\nversion=" + version + "\n");
  WriteAll(dir / "bin" / "velto",
           "#!/bin/bash\necho \"" + tag + " $$ $PWD\" >> \"$VELTO_TEST_RUNS\"\n" + after + "\n");
  fs::permissions(dir / "bin" / "velto", fs::perms(0755));
  if (payload > 0) {
    std::string bytes(payload, '\0');
    // The generator has a fixed seed, so two directories made with the same payload size hold
    // identical bytes; each byte is bits 16 to 23 of the state.
    unsigned state = 12345;
    for (char& c : bytes) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 16);
    }
    fs::create_directories(dir / "share");
    WriteAll(dir / "share" / "payload.bin", bytes);
  }
}

std::string AppDirVersion(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable directory from throwing; both cases give
  // "".
  if (!fs::exists(dir / std::string(updater::kAppMarker), ec)) return "";
  std::istringstream in(ReadAll(dir / std::string(updater::kAppMarker)));
  for (std::string line; std::getline(in, line);) {
    // Eight characters drop "version=", so "version=0.0.18" yields "0.0.18".
    if (line.starts_with("version=")) return line.substr(8);
  }
  return "";
}

void TarDirectory(const fs::path& dir, const std::string& top, const fs::path& archive) {
  std::vector<TarEntry> entries{TarDir(top + "/")};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = top + "/" + fs::relative(it->path(), dir).string();
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      entries.push_back(TarDir(name + "/"));
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back(TarSymlink(name, fs::read_symlink(it->path()).string()));
    } else {
      // Masking with 0777 keeps only the permission bits, e.g. 0100755 becomes 0755.
      entries.push_back(TarFile(name, ReadAll(it->path()), static_cast<int>(st.st_mode & 0777)));
    }
  }
  WriteTar(archive, entries);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path; failure returns -1, which callers
  // test with ASSERT_GT.
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void EndChild(pid_t pid) {
  // kill with 0 or -1 would signal the process group or every process, so non-positive pids are
  // ignored.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void EndProcess(pid_t pid) {
  // A process that is not our child cannot be reaped with waitpid, so it is only signalled.
  if (pid > 0) ::kill(pid, SIGTERM);
}

std::vector<Run> Runs(const fs::path& runs_file) {
  std::vector<Run> runs;
  std::error_code ec;
  if (!fs::exists(runs_file, ec)) return runs;
  std::istringstream in(ReadAll(runs_file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Run run;
    fields >> run.tag >> run.pid;
    // Tag and pid are split on whitespace and cwd takes the rest of the line, so "old 4242 /h/My
    // Apps" keeps the spaces in its cwd.
    std::getline(fields >> std::ws, run.cwd);
    runs.push_back(run);
  }
  return runs;
}

std::vector<fs::path> StagingDirs(const fs::path& tmpdir) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // A missing tmpdir sets ec and yields an empty list instead of throwing.
  for (fs::directory_iterator it(tmpdir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("velto-update-")) dirs.push_back(it->path());
  }
  return dirs;
}

bool SwapRunning(const fs::path& staging) {
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A non-blocking exclusive flock fails while another process holds one, which means a swap is
  // still running; closing fd drops any lock this call took.
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

void MakeFakeNotifiers(const fs::path& dir, const fs::path& record, bool zenity, bool notify_send) {
  fs::create_directories(dir);
  // Each wanted tool is a script that appends its own name and then each argument on its own line;
  // the record path is single-quoted inside the script.
  for (auto [name, wanted] : {std::pair{"zenity", zenity}, {"notify-send", notify_send}}) {
    if (!wanted) continue;
    fs::path tool = dir / name;
    WriteAll(tool, std::string("#!/bin/bash\n{ echo ") + name + "; printf '%s\\n' \"$@\"; } >> '" + record.string() +
                       "'\n");
    fs::permissions(tool, fs::perms(0755));
  }
}

}  // namespace velto::testing
