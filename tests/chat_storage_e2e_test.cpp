// A chat reply whose stream can no longer be stored, through the real
// program: its data folder on a small file system that fills up while the
// reply streams. The reply ends as failed, its error naming the storage
// failure, in the terminal event and a chat-stream-error, and its row says
// so (with the text that streamed) once the disk has room again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes zeros into `file` until the file system refuses more.
void fill_up(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const std::string block(64 << 10, '\0');
  while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
  }
  std::fclose(out);
}

class ChatStorageE2eTest : public testing::ProgramTest {
 protected:
  ChatStorageE2eTest()
      : upstream_([this](testing::FakeConnection& conn) {
          while (auto request = conn.read_request()) {
            conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
            conn.write_sse(testing::chat_delta({{"content", "Hello"}}));
            // The test fills the disk while the reply streams.
            if (!disk_full_.wait(60s)) return;
            for (int i = 0; i < 20; ++i)
              conn.write_sse(testing::chat_delta({{"content", std::string(4096, 'w')}}));
            conn.write_sse(testing::chat_delta(Json::object(), "stop"));
            conn.write_sse("[DONE]");
            conn.end_chunks();
          }
        }) {}

  void TearDown() override {
    if (!mounted_) return;
    if (run_) run_->stop();
    ::umount2(data().c_str(), MNT_DETACH);
  }

  fs::path data() const { return home_.path() / ".tarsk"; }

  testing::Signal disk_full_;
  testing::FakeHttpServer upstream_;
  bool mounted_ = false;
};

TEST_F(ChatStorageE2eTest, AReplyThatCannotBeStoredEndsAsFailed) {
  fs::create_directories(data());
  if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  mounted_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string provider_id = add_chat_provider(upstream_.url("/v1"), "m", "sk-storage-test");
  const std::string conversation = ok(
      "create_conversation", {{"title", "t"}, {"modelId", "m"}, {"providerId", provider_id}})["id"];
  auto events = platform::SseClient::open(info_.port, info_.token);
  ASSERT_TRUE(events.has_value());

  EXPECT_EQ(ok("send_message", {{"conversationId", conversation},
                                {"streamId", "s1"},
                                {"content", "hello"},
                                {"attachments", Json::array()}})["role"],
            "user");
  std::vector<platform::SseFrame> frames;
  for (int i = 0; i < 400; ++i) {
    auto frame = (*events)->next_event(30s);
    if (!frame || !*frame) break;
    const auto& f = **frame;
    if (f.event.rfind("chat-stream-", 0) != 0) continue;
    frames.push_back(f);
    if (!disk_full_.is_set()) {
      ASSERT_NO_FATAL_FAILURE(fill_up(data() / "filler"));
      disk_full_.notify();
    }
    if (f.event == "chat-stream-terminal") break;
  }
  ASSERT_GE(frames.size(), 3u);
  const auto payload = [](const platform::SseFrame& frame) {
    return base::json::parse(frame.data).value();
  };
  EXPECT_EQ(frames[frames.size() - 2].event, "chat-stream-error");
  const std::string error = payload(frames[frames.size() - 2])["error"];
  EXPECT_THAT(error, HasSubstr("Failed to persist assistant message: Database error: database or "
                               "disk is full"));
  ASSERT_EQ(frames.back().event, "chat-stream-terminal");
  const Json terminal = payload(frames.back());
  EXPECT_EQ(terminal["outcome"], "error");
  EXPECT_EQ(terminal["error"], error);
  const std::string reply = terminal["message_id"];

  // The row could not say so yet. With room again it does, and the reply
  // is counted, once: a restart changes nothing.
  EXPECT_EQ(column("SELECT status FROM messages WHERE id = '" + reply + "'"),
            std::vector<std::string>{"partial"});
  fs::remove(data() / "filler");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (column("SELECT status FROM messages WHERE id = '" + reply + "'") !=
             std::vector<std::string>{"error"} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(run_->stop());
  ASSERT_NO_FATAL_FAILURE(start());
  ok("list_conversations");
  EXPECT_EQ(column("SELECT status FROM messages WHERE id = '" + reply + "'"),
            std::vector<std::string>{"error"});
  const auto content = column("SELECT content FROM messages WHERE id = '" + reply + "'");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_THAT(content[0], ::testing::StartsWith("Hello" + std::string(4096, 'w')));
  EXPECT_THAT(content[0], HasSubstr("<!-- tarsk-stream-error -->\n" + error));
  EXPECT_THAT(content[0], Not(HasSubstr("Tarsk was closed")));
  EXPECT_EQ(column("SELECT message_count FROM conversations WHERE id = '" + conversation + "'"),
            std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tarsk
