#include "base/threads/queue.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Queue, DeliversInOrderAcrossThreadsAndBlocksWhenFull) {
  BoundedQueue<int> q(4);
  DoneSignal done;
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = q.pop()) {
      got.push_back(*v);
    }
    done.send(1);
  });
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(q.push(i));
  }
  q.close();
  EXPECT_EQ(done.wait(), 1);
  consumer.join();
  ASSERT_EQ(got.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)], i);
  }
}

TEST(Queue, CloseDrainsWhatIsLeftAndRefusesMore) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  q.close();
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// A slow search must not hold back what it found until a batch is full:
// each value is pushed once the consumer has had time to fall asleep on the
// empty queue, and must reach it while the queue stays open.
TEST(Queue, EachValueOfASlowProducerReachesTheConsumerWhileTheQueueIsOpen) {
  BoundedQueue<int> q(1024);
  BoundedQueue<int> got(1024);
  std::thread consumer([&] {
    while (auto v = q.pop()) {
      got.push(*v);
    }
    got.close();
  });
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(q.push(i));
    EXPECT_EQ(got.pop(), i);
  }
  q.close();
  consumer.join();
  EXPECT_EQ(got.pop(), std::nullopt);
}

TEST(Queue, CloseWakesABlockedProducer) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  bool pushed = true;
  std::thread producer([&] { pushed = q.push(2); });
  q.close();
  producer.join();
  EXPECT_FALSE(pushed);
}

}  // namespace
}  // namespace tolvasp
