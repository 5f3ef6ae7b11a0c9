#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/concurrency/bounded_queue.h"
#include "util/concurrency/one_shot.h"
#include "util/concurrency/serial_worker.h"
#include "util/concurrency/thread_group.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A deadline generous enough for a loaded machine; the tests never wait for it to pass.
constexpr auto kLong = 30s;

TEST(ThreadGroupTest, ReapJoinsOnlyFinishedThreadsAndJoinAllWaitsForNested) {
  Signal release;
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    group.Start([&] { ++ran; });
    group.Start([&] {
      release.Wait();
      ++ran;
    });
    // The quick thread finishes; reaping it never waits for the held one.
    for (auto end = std::chrono::steady_clock::now() + kLong; ran < 1 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    group.Reap();
    EXPECT_EQ(group.Size(), 1u);

    // A running thread starts another one; JoinAll joins both.
    group.Start([&] {
      release.Wait();
      group.Start([&] {
        std::this_thread::sleep_for(20ms);
        ++ran;
      });
      ++ran;
    });
    release.Set();
    group.JoinAll();
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(group.Size(), 0u);

    group.Start([&] { ++ran; });  // the group is usable again; the destructor joins it
  }
  EXPECT_EQ(ran, 5);
}

TEST(ThreadGroupTest, JoinAllFromAMemberThreadDoesNotDeadlock) {
  auto group = std::make_shared<ThreadGroup>();
  Signal done;
  group->Start([group, &done] {
    group->JoinAll();  // itself: detached, not joined
    done.Set();
  });
  ASSERT_TRUE(done.WaitFor(kLong));
  group->JoinAll();
  EXPECT_EQ(group->Size(), 0u);
}

TEST(OneShotTest, TimeoutsFirstValueWinsAndEveryWaiterSeesIt) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(10ms));
  signal.Set();
  signal.Set();
  EXPECT_TRUE(signal.IsSet());
  EXPECT_TRUE(signal.WaitFor(0ms));

  OneShot<std::string> slot;
  EXPECT_EQ(slot.WaitFor(10ms), std::nullopt);
  EXPECT_EQ(slot.TryGet(), std::nullopt);
  std::vector<std::string> seen(4);
  ThreadGroup waiters;
  for (auto& s : seen) waiters.Start([&slot, &s] { s = slot.Wait(); });
  EXPECT_TRUE(slot.Set("first"));
  EXPECT_FALSE(slot.Set("second"));
  waiters.JoinAll();
  for (const auto& s : seen) EXPECT_EQ(s, "first");
  EXPECT_EQ(slot.WaitFor(0ms), "first");
}

TEST(BoundedQueueTest, FullQueueRefusesNewItemsAndKeepsOrder) {
  BoundedQueue<int> queue(3);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(queue.TryPush(i), i <= 3) << i;
  EXPECT_EQ(queue.Size(), 3u);
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_TRUE(queue.TryPush(6));
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.PopFor(0ms), 3);
  EXPECT_EQ(queue.Pop(), 6);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
  EXPECT_EQ(queue.PopFor(10ms), std::nullopt);
  queue.TryPush(7);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(BoundedQueueTest, CloseWakesWaitersRefusesPushesAndLeavesQueuedItems) {
  BoundedQueue<int> queue(4);
  std::optional<int> got = 0;
  std::thread waiter([&] { got = queue.Pop(); });
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; correct either way
  queue.Close();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);

  BoundedQueue<int> draining(4);
  ASSERT_TRUE(draining.TryPush(1));
  draining.Close();
  EXPECT_FALSE(draining.TryPush(2));
  EXPECT_EQ(draining.Pop(), 1);
  EXPECT_EQ(draining.Pop(), std::nullopt);
  EXPECT_EQ(draining.PopFor(kLong), std::nullopt);  // closed: does not wait
}

TEST(BoundedQueueTest, StopRequestEndsAWaitAndLeavesItemsQueued) {
  BoundedQueue<int> queue(4);
  std::stop_source stop;
  std::optional<int> got = 0;
  std::thread waiter([&] { got = queue.Pop(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(queue.TryPush(5));
  EXPECT_EQ(queue.Pop(stop.get_token()), std::nullopt);  // stopped: checked before items
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Pop(std::stop_source().get_token()), 5);
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothingAccepted) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  BoundedQueue<std::pair<int, int>> queue(16);
  std::atomic<int> accepted{0};
  std::map<int, std::vector<int>> received;
  std::thread consumer([&] {
    while (auto item = queue.Pop()) received[item->first].push_back(item->second);
  });
  {
    ThreadGroup producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Start([&, p] {
        for (int i = 0; i < kItems; ++i) {
          if (queue.TryPush({p, i})) ++accepted;
        }
      });
    }
  }
  queue.Close();
  consumer.join();
  int total = 0;
  for (const auto& [producer, items] : received) {
    total += static_cast<int>(items.size());
    // Each producer's accepted items arrive in the order it pushed them.
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end())) << producer;
  }
  EXPECT_EQ(total, accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

TEST(SerialWorkerTest, RunsInOrderFinishesQueuedTasksAndDropsLaterOnes) {
  std::vector<int> order;  // touched only by the worker thread until Shutdown returns
  SerialWorker worker;
  Signal hold;
  worker.Post([&] { hold.Wait(); });
  for (int i = 0; i < 100; ++i) worker.Post([&order, i] { order.push_back(i); });
  hold.Set();
  worker.Shutdown();
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  worker.Post([&] { order.push_back(-1); });
  worker.Shutdown();
  EXPECT_EQ(order.size(), 100u);

  // Shut down from one of its own tasks: no deadlock, the next queued task still runs.
  // The shutting task waits until the next one is posted: a worker thread that started at once
  // would otherwise shut down before the second post, which is then dropped as it should be.
  auto self = std::make_shared<SerialWorker>();
  Signal posted, ran;
  self->Post([self, &posted] {
    posted.Wait();
    self->Shutdown();
  });
  self->Post([&ran] { ran.Set(); });
  posted.Set();
  EXPECT_TRUE(ran.WaitFor(kLong));
}

}  // namespace
}  // namespace velto
