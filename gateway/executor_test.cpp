// The blocking executor and the body channel on their own: the two pieces
// that later handlers and relays build on.

#include "gateway/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "gateway/body_channel.hpp"
#include "gateway/call_registry.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::gateway {
namespace {

using namespace std::chrono_literals;
using tarsk::testing::Signal;

// The first task holds its thread until the third runs, so a pool of one thread would fail after
// 20 s; the limit of 8 leaves room to grow. The throwing task between them shows that an exception
// doesn't stop later work.
TEST(GatewayExecutorTest, ABlockedTaskNeverHoldsUpTheNext) {
  BlockingExecutor executor(BlockingExecutor::Options{8, 1, 30s});
  Signal second_ran;
  // Each task waits for the one after it: only a pool that grows runs them.
  ASSERT_TRUE(executor.post([&](std::stop_token) { EXPECT_TRUE(second_ran.wait(20s)); }));
  ASSERT_TRUE(executor.post([](std::stop_token) { throw std::runtime_error("a failing task"); }));
  ASSERT_TRUE(executor.post([&](std::stop_token) { second_ran.notify(); }));
  EXPECT_TRUE(second_ran.wait(20s));
}

TEST(GatewayExecutorTest, ShutdownStopsWaitingTasksAndRefusesNewOnes) {
  BlockingExecutor executor(BlockingExecutor::Options{1, 1, 30s});
  Signal started;
  std::atomic<bool> stopped{false};
  std::atomic<bool> queued_ran{false};
  executor.post([&](std::stop_token stop) {
    started.notify();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  });
  executor.post([&](std::stop_token) { queued_ran = true; });  // waits: one thread at most
  // Without this wait, shutdown could drop the first task before it started, and stopped would
  // stay false.
  ASSERT_TRUE(started.wait());
  executor.shutdown();
  // Shutdown joins the thread, so the flag is already set when it returns.
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(executor.post([](std::stop_token) {}));
  EXPECT_EQ(executor.thread_count(), 0u);
}

TEST(GatewayBodyChannelTest, APushProducerIsToldWhenThereIsRoom) {
  BodyChannel channel(2);
  EXPECT_EQ(channel.try_send("a"), BodyChannel::TrySend::Sent);
  EXPECT_EQ(channel.try_send("b"), BodyChannel::TrySend::Sent);
  // Two chunks fill the capacity of 2; the refused one is not kept, as the reads below yield a, b
  // and then the end.
  EXPECT_EQ(channel.try_send("c"), BodyChannel::TrySend::Full);
  std::atomic<int> told{0};
  channel.on_room([&] { ++told; });
  EXPECT_EQ(told.load(), 0);
  std::string chunk;
  ASSERT_EQ(channel.try_receive(chunk), BodyChannel::Next::Chunk);
  EXPECT_EQ(chunk, "a");
  EXPECT_EQ(told.load(), 1);
  // Closing keeps what is buffered: b is still received before End.
  channel.close();
  ASSERT_EQ(channel.try_receive(chunk), BodyChannel::Next::Chunk);
  EXPECT_EQ(channel.try_receive(chunk), BodyChannel::Next::End);
  EXPECT_EQ(channel.try_send("late"), BodyChannel::TrySend::Gone);
}

TEST(GatewayBodyChannelTest, AReceiverThatGoesReleasesEveryWaitingProducer) {
  auto channel = std::make_shared<BodyChannel>(1);
  ASSERT_TRUE(channel->send("first"));
  // The only place is taken by the first chunk, so this send can't succeed; whether it starts
  // before or after receiver_done, it must return false.
  auto blocked = std::async(std::launch::async, [channel] { return channel->send("second"); });
  // Nothing is received meanwhile, so the deadline passes with the channel full, reported as
  // nullopt rather than the false that means the receiver is gone.
  EXPECT_EQ(channel->send_until("third", std::chrono::steady_clock::now() + 10ms), std::nullopt);
  std::atomic<bool> told{false};
  channel->on_room([&] { told = true; });
  std::atomic<int> gone{0};
  channel->on_receiver_gone([&] { ++gone; });
  EXPECT_FALSE(channel->wait_receiver_gone(std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(gone.load(), 0);
  channel->receiver_done();
  EXPECT_FALSE(blocked.get());
  // The room callback fires here although no chunk was taken, so a producer waiting for room isn't
  // left waiting.
  EXPECT_TRUE(told.load());
  EXPECT_EQ(gone.load(), 1);
  channel->on_receiver_gone([&] { ++gone; });  // already gone: at once
  EXPECT_EQ(gone.load(), 2);
  EXPECT_TRUE(channel->receiver_gone());
  EXPECT_TRUE(channel->wait_receiver_gone(std::chrono::steady_clock::now()));
}

TEST(GatewayBodyChannelTest, AProducerDroppedUnclosedCutsTheBody) {
  // Held outside the block so that the channel can be read after its sender is destroyed.
  auto channel = std::make_shared<BodyChannel>();
  {
    BodySender sender(channel);
    ASSERT_TRUE(sender->send("x"));
  }
  std::string chunk;
  EXPECT_EQ(channel->try_receive(chunk), BodyChannel::Next::Chunk);
  EXPECT_EQ(channel->try_receive(chunk), BodyChannel::Next::Aborted);
  auto closed = std::make_shared<BodyChannel>();
  BodySender(closed).close();
  EXPECT_EQ(closed->try_receive(chunk), BodyChannel::Next::End);
}

// A registration holds its call until it is dropped; giving up reaches every
// call held then, once, and one registered afterwards at once.
TEST(GatewayCallRegistryTest, GivesUpTheCallsHeldAndWaitsForThemToGo) {
  auto registry = std::make_shared<CallRegistry>();
  std::atomic<int> given_up{0};
  auto first = registry->add([&] { ++given_up; });
  auto second = registry->add([&] { ++given_up; });
  auto dropped = registry->add([&] { ADD_FAILURE() << "a dropped call was given up"; });
  ASSERT_TRUE(first && second && dropped);
  EXPECT_EQ(registry->size(), 3u);
  dropped.reset();
  EXPECT_EQ(registry->size(), 2u);

  registry->give_up_all();
  registry->give_up_all();
  EXPECT_EQ(given_up.load(), 2);
  // Giving up doesn't remove a call: first and second still hold their registrations, so the wait
  // runs into its deadline.
  EXPECT_FALSE(registry->wait_empty(std::chrono::steady_clock::now() + 10ms));
  auto late = registry->add([&] { ++given_up; });
  EXPECT_FALSE(late);
  EXPECT_EQ(given_up.load(), 3);

  // The registrations go on another thread while this one waits, so wait_empty has to notice the
  // registry becoming empty.
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    first.reset();
    second.reset();
  });
  EXPECT_TRUE(registry->wait_empty(std::chrono::steady_clock::now() + 5s));
  finisher.join();
}

}  // namespace
}  // namespace tarsk::gateway
