/*
 * Watches one directory with inotify on a background thread and calls a callback once changes have
 * settled. Start builds a State holding a non-blocking inotify descriptor, an eventfd used as a
 * stop signal and the first watch, then runs State::Run on a ThreadGroup. The destructor writes
 * the eventfd and joins that thread. Run polls both descriptors; Drain reads the queued events and
 * marks the watch lost when the directory moves or goes, and Run re-adds it on a retry timer.
 */
#include "util/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "util/concurrency/thread_group.h"

namespace velto {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The entry changes that count, plus the two events that report the watched directory itself being
// deleted or moved.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// Makes the directory when missing and watches it; the watch descriptor, or -1 with `error` set.
int AddWatch(int inotify_fd, const fs::path& dir, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "failed to make " + dir.string() + ": " + ec.message();
    return -1;
  }
  const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) *error = "failed to watch " + dir.string() + ": " + std::strerror(errno);
  return wd;
}

}  // namespace

struct DirectoryWatcher::State {
  fs::path dir;
  std::chrono::milliseconds settle{0};
  std::function<void()> changed;
  int inotify_fd = -1;
  int stop_fd = -1;
  // Only the watcher's thread uses it once started: the watch on `dir`, -1 while it is lost.
  int watch = -1;
  ThreadGroup thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Reads what inotify has; true when anything changed. A watch that went with its directory
  // is marked lost.
  bool Drain() {
    bool any = false;
    // Aligned so the events can be read in place; each event is followed by `len` bytes of name,
    // so the next one starts sizeof(inotify_event) + len bytes further on.
    alignas(inotify_event) std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
      // The descriptor is non-blocking, so read fails with EAGAIN once the queue is empty, which
      // ends the loop.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        any = true;
        // Events of any other watch descriptor, such as one already removed, still count as a
        // change but leave `watch` alone.
        if (ev->wd != watch || watch < 0) continue;
        if ((ev->mask & IN_MOVE_SELF) != 0) {
          // The watch would follow the directory to where it went: this path is watched anew.
          ::inotify_rm_watch(inotify_fd, watch);
          watch = -1;
        } else if ((ev->mask & IN_IGNORED) != 0) {
          // The kernel sends IN_IGNORED after it drops a watch, for example when the directory is
          // deleted.
          watch = -1;
        }
      }
    }
    return any;
  }

  void Run() {
    std::optional<Clock::time_point> due;  // when to report the changes seen
    // Example: a settle of 20 ms retries every 100 ms; a settle of 500 ms retries every 500 ms.
    const auto retry = std::max(settle, std::chrono::milliseconds(100));
    for (;;) {
      int timeout = -1;
      const auto now = Clock::now();
      if (due) {
        // Rounded up so poll does not wake just before `due` and loop without reporting; a
        // deadline already past gives 0.
        timeout = static_cast<int>(
            std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*due - now).count()));
      }
      // While the watch is lost, poll wakes at least every `retry` to try again, even with no
      // report pending.
      if (watch < 0) timeout = timeout < 0 ? static_cast<int>(retry.count()) : std::min<int>(timeout, retry.count());
      std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      // Checked before draining, so a stop request ends the loop even with changes still
      // unreported.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0 && Drain()) due = Clock::now() + settle;
      if (watch < 0) {
        std::string error;
        watch = AddWatch(inotify_fd, dir, &error);
        // A directory watched anew counts as a change and is reported after `settle`.
        if (watch >= 0) due = Clock::now() + settle;
      }
      // Each drained batch pushed `due` forward, so a run of changes closer together than `settle`
      // gives one call.
      if (due && Clock::now() >= *due) {
        due.reset();
        changed();
      }
    }
  }
};

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatcher::~DirectoryWatcher() {
  const std::uint64_t one = 1;
  // Makes the eventfd counter nonzero, so poll in Run sees stop_fd readable and returns.
  [[maybe_unused]] ssize_t written = ::write(state_->stop_fd, &one, sizeof one);
  // Run uses State through a raw pointer, so it must return before state_ destroys State.
  state_->thread.JoinAll();
}

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::Start(const fs::path& dir, std::chrono::milliseconds settle,
                                                                  std::function<void()> changed) {
  auto state = std::make_unique<State>();
  state->dir = dir;
  state->settle = settle;
  state->changed = std::move(changed);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return FailWrap("failed to watch " + dir.string(), std::strerror(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return FailWrap("failed to watch " + dir.string(), std::strerror(errno));
  std::string error;
  state->watch = AddWatch(state->inotify_fd, dir, &error);
  if (state->watch < 0) return Fail(error);
  // Still valid after `state` moves into the watcher, because the move transfers the same object.
  State* s = state.get();
  state->thread.Start([s] { s->Run(); });
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(state)));
}

}  // namespace velto
