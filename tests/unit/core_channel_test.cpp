// The queue between the profiled program's threads and the profiler's own:
// nothing lost or reordered, and a receiver is never left asleep with items
// sent "soon" waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "util/channel.h"

namespace vantelo::util {
namespace {

using IntChannel = Channel<int>;
using namespace std::chrono_literals;

TEST(Channel, EveryItemArrivesOnceInOrderWhateverTheWayItWasSent) {
  auto [sender, receiver] = IntChannel::make();
  constexpr int COUNT = 20000;
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < COUNT; ++i) {
      // Runs of soon sends longer than the batch that wakes the receiver,
      // broken by sends that wake it at once, and pauses that let it sleep.
      auto left = i % 3000 == 2999 ? sender.send(i) : sender.send_soon(i);
      ASSERT_FALSE(left.has_value());
      if (i % 5000 == 0) std::this_thread::sleep_for(3 * IntChannel::SOON_LINGER);
    }
  });
  std::vector<int> got;
  std::deque<int> batch;
  while (receiver.recv_all(batch)) {
    got.insert(got.end(), batch.begin(), batch.end());
    batch.clear();
  }
  producer.join();
  ASSERT_EQ(got.size(), size_t(COUNT));
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(got[i], i);
}

// A receiver that has waited past the linger sleeps without a deadline; an
// item sent soon must wake it, or it would wait for ever.
TEST(Channel, ASoonItemWakesAReceiverAsleepInEitherWait) {
  enum class Wait { All, WithTimeout };
  for (Wait wait : {Wait::All, Wait::WithTimeout}) {
    SCOPED_TRACE(wait == Wait::All ? "recv_all" : "recv_timeout");
    auto [sender, receiver] = IntChannel::make();
    auto received = std::async(std::launch::async, [&receiver = receiver, wait]() -> int {
      if (wait == Wait::WithTimeout) return receiver.recv_timeout(60s).value_or(-1);
      std::deque<int> batch;
      return receiver.recv_all(batch) ? batch.front() : -1;
    });
    std::this_thread::sleep_for(10 * IntChannel::SOON_LINGER);
    ASSERT_FALSE(sender.send_soon(7).has_value());
    const bool woken = received.wait_for(5s) == std::future_status::ready;
    if (!woken) (void)sender.send(-1);  // lets the receiver go, so that the test ends
    ASSERT_TRUE(woken) << "the sleeping receiver was not woken";
    EXPECT_EQ(received.get(), 7);
  }
}

TEST(Channel, ASendToAClosedReceiverGivesTheItemBack) {
  auto [sender, receiver] = IntChannel::make();
  receiver.close();
  EXPECT_EQ(sender.send_soon(3), std::optional<int>(3));
  EXPECT_EQ(sender.send(4), std::optional<int>(4));
}

TEST(Channel, ABoundedChannelSaysWhenItIsFullAndWakesASenderWaitingForRoom) {
  auto [sender, receiver] = IntChannel::make(2);
  EXPECT_FALSE(sender.is_full());
  ASSERT_FALSE(sender.send_soon(1).has_value());
  ASSERT_FALSE(sender.send_soon(2).has_value());
  EXPECT_TRUE(sender.is_full());
  // Nothing refuses an item: the bound is the senders' to keep.
  ASSERT_FALSE(sender.send_soon(3).has_value());
  EXPECT_EQ(sender.most_items(), 3u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender.wait_for_room(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto waiter = std::async(std::launch::async, [&s = sender] { return s.wait_for_room(std::chrono::seconds(30)); });
  std::this_thread::sleep_for(10ms);
  std::deque<int> batch;
  ASSERT_TRUE(receiver.recv_all(batch));
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the taker did not wake it";
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(sender.is_full());

  auto [unbounded, rest] = IntChannel::make();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(unbounded.send_soon(i).has_value());
  EXPECT_FALSE(unbounded.is_full());
  EXPECT_TRUE(unbounded.wait_for_room(0ms));
}

}  // namespace
}  // namespace vantelo::util
