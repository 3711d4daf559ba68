// The stream relay against its channel alone, with a reader that takes
// nothing for a while: what a client that falls behind sees.

#include "gateway/chat/chat_stream_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/migrated_database.hpp"

namespace tarsk::gateway {
namespace {

class ChatRouteStreamRelayTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  std::shared_ptr<ChatStreamRelay> relay() {
    auto relay = std::make_shared<ChatStreamRelay>(ChatStreamRecord{
        pool(), nullptr, "key-1", "key", "provider-1", "m", std::chrono::steady_clock::now(), {}});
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
  // relay, and the body ends after them.
  static const struct {
    int filled;  // events taken one by one before the last batch
    int batch;   // content events in the last batch, before its end
  } cases[] = {{32, 0}, {31, 2}, {30, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filled << " filled, " << c.batch << " in the batch");
    auto r = relay();
    for (int i = 0; i < c.filled; ++i) {
      std::vector<providers::ChunkItem> items;
      items.push_back(content("a"));
      r->take(items);
    }
    std::vector<providers::ChunkItem> last;
    for (int i = 0; i < c.batch; ++i) last.push_back(content("b"));
    last.push_back(terminal());
    r->take(last);

    std::vector<std::string> received;
    std::string chunk;
    BodyChannel::Next next = BodyChannel::Next::Chunk;
    while ((next = r->channel()->try_receive(chunk)) == BodyChannel::Next::Chunk)
      received.push_back(chunk);
    EXPECT_EQ(next, BodyChannel::Next::End);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(c.filled + c.batch + 2));
    EXPECT_NE(received[received.size() - 2].find(R"("finish_reason":"stop")"), std::string::npos);
    EXPECT_EQ(received.back(), "data: [DONE]\n\n");
  }
}

}  // namespace
}  // namespace tarsk::gateway
