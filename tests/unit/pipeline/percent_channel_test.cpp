// The bounded channel between an extraction and the library worker: room for eight values, a
// sender that waits while it is full, and values dropped once nobody receives.

#include "pipeline/percent_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pipeline/rar_tool.hpp"

namespace vm {
namespace {

TEST(PercentChannel, HoldsEightValuesAndClosesWithTheSender) {
  auto [sender, receiver] = PercentChannel::open();
  for (uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(sender.send(i));
  std::atomic<bool> ninth_sent = false;
  std::thread blocked([&, &sender = sender] {
    sender.send(8);
    ninth_sent = true;
    sender.close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ninth_sent);  // the channel is full
  std::vector<uint8_t> received;
  while (const auto value = receiver.receive()) received.push_back(*value);
  blocked.join();
  EXPECT_EQ(received, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  auto [orphan, gone] = PercentChannel::open();
  gone.close();
  for (uint8_t i = 0; i < 20; ++i) send_extraction_percent(orphan, i);  // dropped, never blocks
  EXPECT_FALSE(orphan.send(1));
}

}  // namespace
}  // namespace vm
