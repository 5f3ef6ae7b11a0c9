/*
 * Runs functions on threads and joins them later, pairing each thread with a shared flag it sets
 * once its function returns. Start adds a member under the mutex and then reaps. Reap moves
 * flagged members out under the lock and joins them after releasing it. JoinAll keeps swapping the
 * whole list out until a pass finds it empty.
 */
#include "util/concurrency/thread_group.h"

#include <algorithm>
#include <iterator>

namespace velto {

void ThreadGroup::Start(std::function<void()> fn) {
  // Held by both the thread's lambda and the member, so the flag lives as long as the longer of
  // the two.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    members_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  Reap();
}

void ThreadGroup::Reap() {
  std::vector<Member> finished;
  {
    std::lock_guard lock(mu_);
    // Running members go first; the finished tail is moved out and erased, so a later Reap or
    // JoinAll cannot join them twice.
    auto running_end = std::partition(members_.begin(), members_.end(),
                                      [](const Member& m) { return !m.done->load(); });
    std::move(running_end, members_.end(), std::back_inserter(finished));
    members_.erase(running_end, members_.end());
  }
  // These have returned from their function: joining them does not wait.
  for (auto& m : finished) m.thread.join();
}

void ThreadGroup::JoinAll() {
  const auto self = std::this_thread::get_id();
  while (true) {
    std::vector<Member> members;
    {
      std::lock_guard lock(mu_);
      // The list is left empty for concurrent Start calls, whose new threads the next pass picks
      // up.
      members.swap(members_);
    }
    if (members.empty()) return;
    for (auto& m : members) {
      if (m.thread.get_id() == self) {
        m.thread.detach();
      } else {
        m.thread.join();
      }
    }
  }
}

std::size_t ThreadGroup::Size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

}  // namespace velto
