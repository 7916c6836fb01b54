#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "harborvale/base/channel.hpp"
#include "harborvale/base/guarded.hpp"

namespace harborvale::base {
namespace {

TEST(Guarded, ExceptionWhileLockedPoisonsEveryLaterLock) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock().has_value());
  EXPECT_FALSE(value.lock().has_value());
  EXPECT_EQ(*value.lock_ignoring_poison(), 3);
}

TEST(Channel, KeepsOrderAndSeesTheOtherEndGo) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  {
    auto tx2 = tx;
    tx2.send(3).value();
  }
  EXPECT_TRUE(rx.senders_alive());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  auto result = tx.send("x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "x");
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, BlockingReceiveWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i).value();
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), i);
  producer.join();
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace harborvale::base
