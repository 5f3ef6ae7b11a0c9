// Downloading one URL into a file, with percent progress and a temporary name, so the
// destination exists only once it is complete.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velto {

// The share of a download done so far, in percent (0..100). Called on the downloading
// thread only when the whole percent changes; it must be quick.
using ProgressCallback = std::function<void(double percent)>;

struct DownloadOptions {
  // The download fails when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout{60000};
  // Certificate authorities trusted for https; empty: the system's store.
  std::filesystem::path ca_file;
  // Asked while the download runs (at least once a second, also while nothing arrives); true
  // ends it with an error of the kind kCancelled ("download cancelled"), the temporary file
  // removed.
  std::function<bool()> cancelled;
};

// Fetches `url` (http or https only) into `dest_path` through "<dest_path>.downloading".
// On success `dest_path` holds the complete body; on failure it is untouched and the
// temporary file is gone. A second download to a destination that is still being
// downloaded fails at once.
Status DownloadFile(const std::string& url, const std::filesystem::path& dest_path,
                    ProgressCallback on_progress = {}, const DownloadOptions& options = {});

// Asks the server of `url` (http or https) whether it would send it, without fetching it: a HEAD
// request, redirects followed as DownloadFile follows them. Ok when the answer is 200; otherwise
// the failure, of the kinds a download of it would fail with (no way to the server, a refusal,
// a server not available). Gives up after `options.stall_timeout` without a byte of an answer.
Status CheckDownloadable(const std::string& url, const DownloadOptions& options = {});

// What a person is told of a failed download of `what` (named as in a sentence, "the speech
// model base.en"): one sentence, chosen by the error's kind, that says what failed and what
// they can do. The address and the detail are for the log, not for this sentence.
std::string DownloadFailureSentence(std::string_view what, const Error& error);

}  // namespace velto
