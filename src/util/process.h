// The running executable, and starting it again after this process has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "util/error.h"

namespace velto {

// The path of the running executable (/proc/self/exe), as the kernel names it.
Result<std::filesystem::path> ExecutablePath();

// Starts `exe` without arguments, with this process's environment and standard streams, once
// the process `wait_for` has ended: a detached helper waits for that end (at most `limit`, then
// gives up without starting anything) and only then replaces itself with `exe`, so that the new
// instance does not find the old one still running. The helper keeps no other descriptor of
// this process. Fails when `exe` is not an executable file or the helper cannot be made.
Status RelaunchAfterExit(const std::filesystem::path& exe, pid_t wait_for, std::chrono::milliseconds limit);

}  // namespace velto
