// Starting helper programs of the desktop (the file manager's D-Bus client, the opener): an
// argument vector, never a shell. argv[0] is looked up on PATH when it holds no slash; standard
// input and output go to the null device and no other descriptor is passed on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace velto {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs the program and waits up to `limit` for it to end. It fails when the program cannot
  // start, ends with a status other than 0, or still runs at the limit (it is then killed). The
  // child is always reaped.
  virtual Status Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
  // Starts the program without waiting for it. The program runs in a session of its own as a
  // grandchild that this process never waits for (the intermediate child is reaped at once), so
  // no zombie is left behind. Fails when the program cannot be found or executed.
  virtual Status Start(const std::vector<std::string>& argv) = 0;
  // Starts the program in a session of its own and watches it for up to `watch`: it fails when
  // the program cannot start or ends within that time with a status other than 0. One still
  // running then (an opener that shows the file itself until it is closed) is left to run,
  // reaped when it ends, and counts as started.
  virtual Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch) = 0;
};

// The launcher that runs real processes.
std::unique_ptr<Launcher> NewSystemLauncher();

// How StartDetached sets up the program beyond Launcher::Start's defaults.
struct DetachedOptions {
  // Standard output and error; -1: the null device.
  int output_fd = -1;
  // Descriptors handed on: {a descriptor of this process, its number in the program}, numbers
  // from 3 to 63, each once.
  std::vector<std::pair<int, int>> pass;
  // The program's working directory; empty: this process's.
  std::string cwd;
};

// Starts a program as Launcher::Start does (a session of its own, nobody's child here, standard
// input from the null device, default signal handling), with the output and descriptors of
// `options`. Fails when the program cannot be found or executed, or the directory entered.
Status StartDetached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

// For a child between fork and exec, which may make only async-signal-safe calls: default
// handling of every signal, none blocked, and every descriptor from 3 up marked to close at exec
// (one by one below `max_fd` where the kernel cannot mark them at once). `max_fd` is
// DescriptorLimit(), asked before the fork.
int DescriptorLimit();
void PrepareChildForExec(int max_fd);

// Environment variables this process set for its own libraries only (how GTK and WebKit draw
// Velto's windows): the programs it starts get the environment without them, as it was given to
// this process. Set before the first program starts.
void KeepFromChildren(const std::string& name);

// The environment for a program this process starts: this process's, without the variables kept
// from children. Made before a fork (nothing may be allocated between fork and exec); Pointers()
// ends with a null pointer and stays valid as long as the object.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** Pointers() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The path of a program as execution would find it: argv0 itself when it holds a slash, else
// the first executable regular file of that name in PATH (the standard directories when PATH is
// unset). Fails when there is none.
Result<std::string> FindProgram(const std::string& argv0);

}  // namespace velto
