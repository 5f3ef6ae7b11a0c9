// Configuration of the text-refinement service: file layout, addresses, digests, timings.
// The defaults are the product's; tests shorten the timings and point the addresses at
// 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velto::llm {

inline constexpr char kModelFileName[] = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
inline constexpr char kServerDirName[] = "llama-b7718";
inline constexpr char kServerExeName[] = "llama-server";
inline constexpr char kServerArchiveName[] = "server.tar.gz";
inline constexpr char kModelDisplayName[] = "Qwen 3 4B Instruct";

struct LlmConfig {
  // The LLM directory; empty: $XDG_DATA_HOME/velto/llm (ModelDataDir() / "llm").
  std::filesystem::path llm_dir;

  // The server's port on 127.0.0.1.
  int port = 8081;

  // Model download, the size in bytes and the SHA-256 (lower-case hex) the file must have. A
  // file of another size or digest is deleted and the installation fails; an empty digest
  // refuses the download, a size of 0 is not checked. The defaults are those of the file
  // published at the default address.
  std::string model_url =
      "https://huggingface.co/bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF/resolve/main/"
      "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
  std::uintmax_t model_bytes = 2497280736;
  std::string model_sha256 = "2fde00ce69dd4899c70d020845e2638353015bba0fdf161b3eb965f2bca4464e";

  // Server release archive (a .tar.gz holding llama-b7718/llama-server) and its SHA-256.
  // When no address is set, the installation links the distribution's packaged server
  // program (system_server_path, else llama-server on PATH) into the server directory instead
  // of downloading one.
  std::string server_archive_url;
  std::string server_archive_sha256;
  std::filesystem::path system_server_path = "/usr/bin/llama-server";

  // The file naming the server process this service started last, so that a later start can
  // end a server that a crashed Velto left behind; empty: ~/.velto/llm-server.pid.
  std::filesystem::path pid_file;

  // Sizes from which the files count as complete.
  std::uintmax_t min_model_bytes = 1000000;
  std::uintmax_t min_server_bytes = 100000;

  // Timings.
  std::chrono::milliseconds health_timeout{30000};     // start-up wait for /health
  std::chrono::milliseconds health_interval{100};      // pause between probes
  std::chrono::milliseconds ready_probe_timeout{500};  // IsServerReady's whole exchange
  std::chrono::milliseconds request_timeout{10000};    // one completion, whole exchange
  std::chrono::milliseconds idle_timeout{600000};      // stop after this long unused
  std::chrono::milliseconds download_stall_timeout{60000};
  std::chrono::milliseconds help_timeout{10000};       // the server program's --help
  std::chrono::milliseconds leftover_wait{3000};       // for a server left behind to end
};

}  // namespace velto::llm
