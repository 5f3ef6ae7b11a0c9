// Captures what the process log writes to standard error while the object lives, in a file of
// the test's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/log.h"
#include "support/test_support.h"

namespace velto::testing {

class LogCapture {
 public:
  LogCapture() : path_(dir_.path() / "log") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logging::SetStderrFdForTesting(fd_);
  }
  ~LogCapture() {
    logging::SetStderrFdForTesting(-1);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return ReadAll(path_); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velto::testing
