// The bounded channel that carries extraction percentages: its room, its order, and how either
// end going away releases the other.

#include "pipeline/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::wait_for;

// Capacity is 8, so the producer's count stops at 8 until the receiver starts taking values.
TEST(BoundedChannel, SendingWaitsWhileFullAndValuesArriveInOrder) {
  auto [sender, receiver] = make_bounded_channel<int>(8);
  std::atomic<int> sent = 0;
  // The sender is moved into the thread, so it is destroyed when the producer finishes. That ends
  // the receive loop below, which would otherwise wait forever.
  std::thread producer([&, sender = std::move(sender)] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(sender.send(i));
      ++sent;
    }
  });
  ASSERT_TRUE(wait_for([&] { return sent == 8; }));
  // The ninth value cannot be placed until one is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent, 8);

  // Receiving returns nullopt only once the channel is empty and the sender is gone.
  std::vector<int> received;
  while (const auto value = receiver.receive()) received.push_back(*value);
  producer.join();
  ASSERT_EQ(received.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(received[i], i);
}

// Both slots are filled first, so the third send has to wait.
TEST(BoundedChannel, AGoneReceiverReleasesAWaitingSender) {
  auto channel = std::make_shared<BoundedChannel<int>>(2);
  ChannelSender<int> sender(channel);
  std::optional<ChannelReceiver<int>> receiver(std::in_place, channel);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  std::atomic<int> third = -1;
  std::thread producer([&] { third = sender.send(3) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(third, -1);
  // Destroying the receiver releases the blocked send with false, and every later send fails at
  // once.
  receiver.reset();
  producer.join();
  EXPECT_EQ(third, 0);
  EXPECT_FALSE(sender.send(4));
}

TEST(BoundedChannel, ReceivingEndsAfterTheLastValueOnceTheSenderIsGone) {
  auto [sender, receiver] = make_bounded_channel<unsigned char>(8);
  {
    // Moving the sender into a scoped owner drops it at the brace. The value already sent is still
    // delivered before receive reports the end.
    const ChannelSender<unsigned char> owner = std::move(sender);
    owner.send(47);
  }
  EXPECT_EQ(receiver.receive(), 47);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace vm
