/*
 * Checks the block writer, the bounded channel and the debug text. The channel tests run real
 * threads against small capacities, so a send or a receive really blocks. Their short sleeps only
 * give the other thread time to reach its wait. What is then asserted is the order of messages,
 * the status each send returns, and how the channel ends from either side.
 */
#include "cadrel-kit/types/messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/json/parse.hpp"
#include "cadrel-kit/testing/scripted.hpp"
#include "cadrel-kit/types/sdk_channel.hpp"

namespace cadrel {
namespace {

// The arguments object lists "z" before "a", so the expected text also pins that parsed keys keep
// their order and are not sorted.
TEST(ContentBlockJson, WritesEveryVariantWithItsKeysInOrder) {
  const std::vector<ContentBlock> blocks = {
      TextBlock{"hi \"there\""},
      ToolUseBlock{.id = "t1",
                   .name = "Read",
                   .input = tarsk::base::json::parse(R"({"z":1,"a":[true]})").value()},
      ToolResultBlock{.tool_use_id = "t1", .content = {}, .is_error = false},
      ToolResultBlock{
          .tool_use_id = "t2",
          .content = {ToolResultText{"out"}, ToolResultImage{{"base64", "image/png", "AAA="}}},
          .is_error = true},
      ThinkingBlock{.thinking = "hmm", .signature = std::nullopt},
      ThinkingBlock{.thinking = "hmm", .signature = "sig"},
      ImageBlock{{"base64", "image/jpeg", "/9j="}},
      ToolUseBlock{.id = "t3", .name = "X", .input = Json()},
  };
  // The raw literals join into one string without spaces or line breaks, so this is a comparison
  // of the exact bytes. An absent signature and an empty input must both appear as null, not be
  // left out.
  EXPECT_EQ(
      messages_to_api_json(blocks).value(),
      R"([{"type":"text","text":"hi \"there\""},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"z":1,"a":[true]}},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"out"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}}],"is_error":true},)"
      R"({"type":"thinking","thinking":"hmm","signature":null},)"
      R"({"type":"thinking","thinking":"hmm","signature":"sig"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j="}},)"
      R"({"type":"tool_use","id":"t3","name":"X","input":null}])");
}

// The byte 0xFF occurs in no valid UTF-8 sequence, so the writer has to report an error.
TEST(ContentBlockJson, TextThatIsNotUtf8CannotBeWritten) {
  EXPECT_FALSE(messages_to_api_json({TextBlock{"bad \xff"}}).has_value());
}

TEST(SdkChannel, SendWaitsForRoomAndKeepsOrder) {
  auto [sender, receiver] = sdk_channel(1);
  ASSERT_EQ(sender.send(sdk::Progress{"one"}), SendStatus::Sent);
  std::atomic<bool> second_sent = false;
  // The thread holds its own counted copy of the sender.
  std::jthread producer([&, s = sender] {
    s.send(sdk::Progress{"two"});
    second_sent = true;
  });
  // "one" fills the single slot, so the second send must wait. A producer that starts late also
  // leaves the flag false, so slow scheduling cannot fail this check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_sent.load()) << "a full channel must hold the sender back";
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<sdk::Progress>(*first).message, "one");
  // Taking "one" freed the slot. This call waits if the producer has not yet queued "two".
  auto second = receiver.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<sdk::Progress>(*second).message, "two");
}

TEST(SdkChannel, EndsWhenEverySenderIsGone) {
  auto [sender, receiver] = sdk_channel(4);
  {
    // The count goes from one to two here, back to one when `sender` is replaced by an empty
    // handle, and to zero at the closing brace, with one message still queued.
    SdkSender copy = sender;
    copy.send(sdk::Status{"x"});
    sender = SdkSender();
  }
  EXPECT_TRUE(receiver.recv().has_value());
  // With no sender left and nothing queued, this returns at once instead of blocking.
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_TRUE(receiver.finished());
}

TEST(SdkChannel, AGoneReceiverClosesEverySendAndWakesAWaitingOne) {
  auto channel = sdk_channel(1);
  SdkSender sender = channel.first;
  // Held by pointer so that the test chooses the moment the receiver is destroyed.
  auto receiver = std::make_unique<SdkReceiver>(std::move(channel.second));
  sender.send(sdk::Status{"fills the channel"});
  // The slot stays full until the reset, so the result is Closed whether the thread was already
  // waiting or starts only afterwards.
  std::jthread producer([&] { EXPECT_EQ(sender.send(sdk::Status{"waits"}), SendStatus::Closed); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  receiver.reset();
  producer.join();
  EXPECT_EQ(sender.send(sdk::Status{"later"}), SendStatus::Closed);
  EXPECT_EQ(SdkSender().send(sdk::Status{"no channel"}), SendStatus::Closed);
}

TEST(SdkChannel, StopGivesUpAWaitButRoomWinsForSendAndStopWinsForSendUnlessStopped) {
  auto [sender, receiver] = sdk_channel(1);
  std::stop_source stop;
  stop.request_stop();
  // Room: `send` delivers even with the stop set; `send_unless_stopped` does not.
  EXPECT_EQ(sender.send_unless_stopped(sdk::Status{"a"}, stop.get_token()), SendStatus::Aborted);
  // "a" left nothing behind, so "b" takes the only slot and the sends below find the channel full.
  EXPECT_EQ(sender.send(sdk::Status{"b"}, stop.get_token()), SendStatus::Sent);
  // Full: the wait is given up.
  EXPECT_EQ(sender.send(sdk::Status{"c"}, stop.get_token()), SendStatus::Aborted);
  std::stop_source later;
  // Here the stop normally arrives during the wait, so the request itself has to wake the sender.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.request_stop();
  });
  EXPECT_EQ(sender.send(sdk::Status{"d"}, later.get_token()), SendStatus::Aborted);
  // "b" comes out first, which shows that the aborted "a" was never queued.
  EXPECT_EQ(std::get<sdk::Status>(*receiver.recv()).message, "b");
}

TEST(SdkMessage, DebugTextNamesTheVariantAndItsFields) {
  // An empty string still prints as a quoted pair, and optionals that are set print inside
  // Some(...).
  EXPECT_EQ(debug_text(sdk::Stage{.stage = "", .retry_attempt = 2, .retry_wait_ms = 4100}),
            R"(Stage { stage: "", retry_attempt: Some(2), retry_wait_ms: Some(4100) })");
  EXPECT_EQ(debug_text(sdk::ToolStart{.tool_use_id = "t",
                                      .tool_name = "Read",
                                      .input = tarsk::base::json::parse(R"({"a":1})").value()}),
            R"(ToolStart { tool_use_id: "t", tool_name: "Read", input: {"a":1} })");
}

}  // namespace
}  // namespace cadrel
