// The stream relay against its channel alone, with a reader that takes
// nothing for a while: what a client that falls behind sees.

#include "gateway/chat/chat_stream_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/migrated_database.hpp"

namespace tarsk::gateway {
namespace {

class ChatRouteStreamRelayTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  std::shared_ptr<ChatStreamRelay> relay(std::chrono::milliseconds stall_after = {}) {
    auto relay =
        std::make_shared<ChatStreamRelay>(ChatStreamRecord{pool(),
                                                           nullptr,
                                                           "key-1",
                                                           "key",
                                                           "provider-1",
                                                           "m",
                                                           std::chrono::steady_clock::now(),
                                                           {},
                                                           nullptr,
                                                           stall_after});
    relay->begin();
    return relay;
  }
};

providers::ChunkItem content(std::string text) {
  core::ChatStreamChunk chunk;
  chunk.content = std::move(text);
  return chunk;
}

providers::ChunkItem terminal() {
  core::ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = core::FinishReason::Stop;
  return chunk;
}

TEST_F(ChatRouteStreamRelayTest, TheLastEventsRefusedByAFullChannelFollowOnceItHasRoom) {
  // The channel holds 32 events. The end comes while it is full, or with
  // the event before it refused: the final chunk and "[DONE]" wait in the
  // relay, and the body ends after them. The relay has let go of its call
  // by then, and its exchange may go too (as a streamed chat completion's
  // does once its call is dropped): what waits still follows.
  static const struct {
    int filled;   // events taken one by one before the last batch
    int batch;    // content events in the last batch, before its end
    bool let_go;  // nothing but the channel holds the relay afterwards
  } cases[] = {{32, 0, false}, {31, 2, false}, {30, 1, false},
               {32, 0, true},  {31, 2, true},  {30, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filled << " filled, " << c.batch << " in the batch"
                                      << (c.let_go ? ", relay let go" : ""));
    auto r = relay();
    const std::shared_ptr<BodyChannel> channel = r->channel();
    for (int i = 0; i < c.filled; ++i) {
      std::vector<providers::ChunkItem> items;
      items.push_back(content("a"));
      r->take(items);
    }
    std::vector<providers::ChunkItem> last;
    for (int i = 0; i < c.batch; ++i) last.push_back(content("b"));
    last.push_back(terminal());
    r->take(last);
    if (c.let_go) r.reset();

    std::vector<std::string> received;
    std::string chunk;
    BodyChannel::Next next = BodyChannel::Next::Chunk;
    while ((next = channel->try_receive(chunk)) == BodyChannel::Next::Chunk)
      received.push_back(chunk);
    EXPECT_EQ(next, BodyChannel::Next::End);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(c.filled + c.batch + 2));
    EXPECT_NE(received[received.size() - 2].find(R"("finish_reason":"stop")"), std::string::npos);
    EXPECT_EQ(received.back(), "data: [DONE]\n\n");
  }
}

// The client has waited the stall time (as its connection sees it, at an
// idle comment). A relay that waits for its provider is left to the call's
// idle limit; one whose call is paused while events wait can no longer
// move: its body ends (cut, when even the error event finds no room).
TEST_F(ChatRouteStreamRelayTest, AStallEndsOnlyARelayThatWaitsForNothing) {
  using namespace std::chrono_literals;
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused while events wait" : "waiting for its provider");
    auto r = relay(1ms);
    const int taken = paused ? 33 : 3;
    for (int i = 0; i < taken; ++i) {
      std::vector<providers::ChunkItem> items;
      items.push_back(content("a"));
      r->take(items);
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r->channel()->idle_chunk(), ":\n\n");

    std::string chunk;
    int received = 0;
    BodyChannel::Next next = BodyChannel::Next::Chunk;
    while ((next = r->channel()->try_receive(chunk)) == BodyChannel::Next::Chunk) ++received;
    if (paused) {
      EXPECT_EQ(next, BodyChannel::Next::Aborted);
      EXPECT_EQ(received, 32);
      EXPECT_EQ(r->call(), nullptr);
    } else {
      EXPECT_EQ(next, BodyChannel::Next::Empty);
      EXPECT_EQ(received, 3);
      EXPECT_NE(r->call(), nullptr);
    }
  }
}

}  // namespace
}  // namespace tarsk::gateway
