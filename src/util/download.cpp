#include "util/download.h"

namespace velto {

Status DownloadFile(const std::string& url, const std::filesystem::path& dest_path,
                    ProgressCallback on_progress, const DownloadOptions& options) {
  (void)dest_path;
  (void)on_progress;
  (void)options;
  return Fail("failed to download from " + url + ": not available yet");
}

}  // namespace velto
