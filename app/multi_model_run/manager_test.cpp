// The multi-model run manager over scripted steps: each target's reply is a
// promise the test (or a cancellation) fulfils, so every interleaving the
// tests need is reached without a model service. The snapshots are compared
// as the interface receives them, from the recorded events.
#include "app/multi_model_run/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/turns/conversation_runs.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Models whose name starts with "broken" cannot start; every other target's
// reply is "s-{model}" with message "msg-{model}" and ends when the test
// completes it or a cancellation reaches it.
class ScriptedSteps final : public MultiModelRunSteps {
 public:
  std::expected<std::string, std::string> persist_user_message(
      std::string_view, std::string_view content,
      const std::vector<core::AttachmentInput>&) override {
    if (content == "refused") return std::unexpected(std::string("Message content rejected"));
    return std::string("user-1");
  }
  std::expected<ReplyStreamHandle, std::string> start_target_stream(
      const MultiModelTargetStart& start) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(start);
    if (start.model_id.starts_with("broken")) {
      return std::unexpected("No active key for " + start.model_id);
    }
    const std::string stream = "s-" + start.model_id;
    std::promise<ReplyCompletion> promise;
    ReplyStreamHandle handle{stream, "msg-" + start.model_id, promise.get_future()};
    replies_[stream] = std::move(promise);
    settled_.erase(stream);
    return handle;
  }
  std::expected<std::string, std::string> record_target_failure(
      std::string_view, std::string_view, const core::MultiModelTarget& target, std::string_view,
      std::int32_t version_index) override {
    return "err-" + target.model_id + "-" + std::to_string(version_index);
  }
  void cancel_streams(std::string_view, const std::optional<std::string>& stream_id) override {
    std::lock_guard lock(mutex_);
    cancels_.push_back(stream_id.value_or("*"));
    for (auto& [id, promise] : replies_) {
      if (!stream_id || *stream_id == id) settle(id, {ReplyCompletionKind::cancelled, {}});
    }
  }

  void end(const std::string& model, ReplyCompletion completion) {
    std::lock_guard lock(mutex_);
    settle("s-" + model, std::move(completion));
  }
  // Drops a reply's channel without a value.
  void drop(const std::string& model) {
    std::lock_guard lock(mutex_);
    replies_.erase("s-" + model);
  }
  bool streaming(const std::string& model) {
    std::lock_guard lock(mutex_);
    return replies_.contains("s-" + model);
  }
  std::vector<MultiModelTargetStart> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::string> cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  void settle(const std::string& id, ReplyCompletion completion) {
    auto it = replies_.find(id);
    if (it == replies_.end() || settled_.contains(id)) return;
    settled_.insert(id);
    it->second.set_value(std::move(completion));
  }
  std::mutex mutex_;
  std::vector<MultiModelTargetStart> starts_;
  std::vector<std::string> cancels_;
  std::map<std::string, std::promise<ReplyCompletion>> replies_;
  std::set<std::string> settled_;
};

class MultiModelRunManagerTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    app_.events = &sink_;
    state_->multi_model_runs = manager_;
    env_.app = app_;
    env_.state = state_;
    env_.steps = steps_;
    env_.runner = runner_;
    exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('c', 't', 'm', 'p', 1, 1)");
  }
  void TearDown() override { runner_->join_all_for_testing(); }

  void exec(const std::string& sql) {
    auto conn = state_->db.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((**conn).execute(sql)) << sql;
  }
  void settings(std::string_view mode, int interval) {
    exec(fmt::format(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('multi_model_execution_mode', "
        "'\"{}\"'), ('multi_model_sequential_interval_seconds', '{}')",
        mode, interval));
  }
  MultiModelRunManager& manager() { return *manager_; }
  static MultiModelStartInput input(std::vector<std::string> models) {
    MultiModelStartInput in;
    in.conversation_id = "c";
    in.content = "question";
    in.thinking_budget = 512;
    in.thinking_level = "high";
    std::vector<core::MultiModelTarget> targets;
    for (auto& m : models) targets.push_back({"p", m, {}});
    in.targets = std::move(targets);
    return in;
  }
  // The multi-model snapshots announced so far, with the random run id
  // written "RUN".
  std::vector<std::string> snapshots() {
    std::vector<std::string> out;
    for (const auto& e : sink_.named(kMultiModelRunUpdatedEvent)) out.push_back(masked(e.payload));
    return out;
  }
  std::string masked(std::string text) const {
    if (run_id_.empty()) return text;
    for (auto at = text.find(run_id_); at != std::string::npos; at = text.find(run_id_)) {
      text.replace(at, run_id_.size(), "RUN");
    }
    return text;
  }
  // Waits until a snapshot holding `part` was announced.
  bool announced(const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& s : snapshots()) {
        if (s.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool ended() { return announced(R"("activeRun":null)"); }
  MultiModelRunSnapshot started(MultiModelStartInput in) {
    auto snapshot = manager().start(env_, std::move(in));
    EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error());
    if (!snapshot) return {};
    run_id_ = snapshot->active_run->run_id;
    return *snapshot;
  }

  platform::RecordingEventSink sink_;
  std::shared_ptr<MultiModelRunManager> manager_ = std::make_shared<MultiModelRunManager>();
  std::shared_ptr<ScriptedSteps> steps_ = std::make_shared<ScriptedSteps>();
  std::shared_ptr<ReplyTaskRunner> runner_ = std::make_shared<ReplyTaskRunner>();
  MultiModelRunEnv env_;
  std::string run_id_;
};

TEST_F(MultiModelRunManagerTest, StartChecksComeInOrderAndLeaveNothingBehind) {
  EXPECT_EQ(base::json::compact(multi_model_run_snapshot_to_json(manager().snapshot("c"))),
            R"({"conversationId":"c","revision":0,"activeRun":null})");
  const auto refused = [&](MultiModelStartInput in) {
    auto answer = manager().start(env_, std::move(in));
    EXPECT_FALSE(answer);
    EXPECT_FALSE(get_conversation_run(*state_, "c")) << "the conversation run is left behind";
    return answer ? std::string() : answer.error();
  };
  auto none = input({});
  none.targets.reset();  // the conversation has none stored
  EXPECT_EQ(refused(none), "multi_model_targets must not be empty");
  EXPECT_EQ(refused(input({"a", "a"})),
            "multi_model_targets must not contain duplicate provider/model pairs");
  auto ghost = input({"a"});
  ghost.conversation_id = "ghost";
  EXPECT_THAT(refused(ghost), HasSubstr("ghost"));
  settings("parallel", 301);
  EXPECT_EQ(refused(input({"a"})), "multi_model_sequential_interval_seconds must be 0..=300");
  settings("parallel", 300);
  auto bad_message = input({"a"});
  bad_message.content = "refused";
  EXPECT_EQ(refused(bad_message), "Message content rejected");
  // A failed start announced its short-lived run and then its end; the
  // reservation left the revision raised once, with no run.
  const auto updates = sink_.named(kConversationRunUpdatedEvent);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_THAT(updates[0].payload, HasSubstr(R"("phase":"preparing")"));
  EXPECT_EQ(updates[1].payload, R"({"conversationId":"c","revision":0,"snapshot":null})");
  EXPECT_EQ(updates[3].payload, updates[1].payload);
  EXPECT_TRUE(snapshots().empty());
  EXPECT_EQ(manager().snapshot("c").revision, 1u);
  EXPECT_FALSE(manager().snapshot("c").active_run);

  // A conversation that is answering refuses a run.
  auto chat = begin_conversation_run(state_, "c", "r", "r", ConversationRunMode::chat);
  ASSERT_TRUE(chat);
  EXPECT_EQ(manager().start(env_, input({"a"})).error(), kConversationBusyText);
}

TEST_F(MultiModelRunManagerTest, ParallelRunStartsInTurnAndEndsAfterEveryOutcome) {
  settings("parallel", 0);
  auto in = input({"m1", "broken", "m3"});
  std::vector<core::MultiModelTarget> targets = *in.targets;
  targets[2].thinking_level = std::optional<std::string>("default");
  in.targets = targets;
  const auto first = started(std::move(in));
  EXPECT_EQ(
      masked(base::json::compact(multi_model_run_snapshot_to_json(first))),
      R"({"conversationId":"c","revision":2,"activeRun":{"runId":"RUN","conversationId":"c",)"
      R"("parentMessageId":"user-1","mode":"parallel","intervalSeconds":0,"phase":"starting",)"
      R"("nextStartAt":null,"targets":[{"index":0,"target":{"providerId":"p","modelId":"m1"},"state":"queued"},)"
      R"({"index":1,"target":{"providerId":"p","modelId":"broken"},"state":"queued"},)"
      R"({"index":2,"target":{"providerId":"p","modelId":"m3","thinkingLevel":"default"},"state":"queued"}]}})");
  // The conversation is busy with the run: a chat reply is refused.
  EXPECT_EQ(get_conversation_run(*state_, "c")->mode, ConversationRunMode::multi_model);
  EXPECT_TRUE(state_->multi_model_runs->has_active_run("c"));

  ASSERT_TRUE(announced(R"("modelId":"m3","thinkingLevel":"default"},"state":"streaming")"));
  steps_->end("m3", {ReplyCompletionKind::failed, "Stream failed"});
  steps_->end("m1", {ReplyCompletionKind::completed, {}});
  ASSERT_TRUE(ended());
  runner_->join_all_for_testing();

  const auto starts = steps_->starts();
  ASSERT_EQ(starts.size(), 3u);
  // Slots and companions by index; the run's thinking only where the target
  // has none of its own.
  EXPECT_EQ(starts[0].version_index, 0);
  EXPECT_FALSE(starts[0].companion);
  EXPECT_EQ(starts[0].thinking_budget, 512u);
  EXPECT_EQ(starts[0].thinking_level, "high");
  EXPECT_TRUE(starts[2].companion);
  EXPECT_EQ(starts[2].version_index, 2);
  EXPECT_FALSE(starts[2].thinking_budget);
  EXPECT_FALSE(starts[2].thinking_level);

  const auto all = snapshots();
  ASSERT_GE(all.size(), 3u);
  // The last snapshot before the end: every outcome applied, stream ids kept.
  EXPECT_THAT(all[all.size() - 2],
              HasSubstr(R"("targets":[{"index":0,"target":{"providerId":"p","modelId":"m1"},)"
                        R"("state":"complete","streamId":"s-m1","messageId":"msg-m1"},)"
                        R"({"index":1,"target":{"providerId":"p","modelId":"broken"},)"
                        R"("state":"error","messageId":"err-broken-1",)"
                        R"("error":"No active key for broken"},)"
                        R"({"index":2,"target":{"providerId":"p","modelId":"m3",)"
                        R"("thinkingLevel":"default"},"state":"error","streamId":"s-m3",)"
                        R"("messageId":"msg-m3","error":"Stream failed"}])"));
  // Target 1's failure was recorded before target 2 started.
  std::size_t failed_at = 0, third_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!failed_at &&
        all[i].find(R"("state":"error","messageId":"err-broken-1")") != std::string::npos)
      failed_at = i;
    if (!third_at &&
        all[i].find(R"("thinkingLevel":"default"},"state":"starting")") != std::string::npos)
      third_at = i;
  }
  EXPECT_LT(failed_at, third_at);
  // The end: the conversation run closed before the final snapshot.
  const auto events = sink_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, kConversationRunUpdatedEvent);
  EXPECT_EQ(events[events.size() - 2].payload,
            R"({"conversationId":"c","revision":0,"snapshot":null})");
  EXPECT_EQ(events.back().payload, R"({"conversationId":"c","revision":)" +
                                       std::to_string(manager().snapshot("c").revision) +
                                       R"(,"activeRun":null})");
  EXPECT_FALSE(get_conversation_run(*state_, "c"));
  // The revision kept growing: a second run starts above it.
  const std::uint64_t before = manager().snapshot("c").revision;
  EXPECT_EQ(started(input({"m1"})).revision, before + 2);
  for (int i = 0; i < 500 && steps_->starts().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  steps_->end("m1", {ReplyCompletionKind::completed, {}});
}

TEST_F(MultiModelRunManagerTest, SequentialRunWaitsBetweenTargetsAndSkipsTheCurrentOne) {
  settings("sequential", 1);
  started(input({"m1", "m2", "m3"}));
  EXPECT_EQ(manager().skip(env_, "no-such-run").error(), "没有可跳过的当前模型");
  ASSERT_TRUE(announced(R"("modelId":"m1"},"state":"streaming")"));
  EXPECT_FALSE(steps_->streaming("m2"));  // one after another
  const auto before = std::chrono::system_clock::now();
  steps_->end("m1", {ReplyCompletionKind::completed, {}});
  ASSERT_TRUE(announced(R"("phase":"waiting")"));
  // During the pause there is nothing to skip.
  EXPECT_EQ(manager().skip(env_, run_id_).error(), "没有可跳过的当前模型");
  const auto waiting = manager().snapshot("c");
  ASSERT_TRUE(waiting.active_run);
  ASSERT_TRUE(waiting.active_run->next_start_at);
  const auto expected =
      std::chrono::duration_cast<std::chrono::milliseconds>((before + 1s).time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(*waiting.active_run->next_start_at),
              static_cast<double>(expected), 500.0);
  // A finished sequential target gives its stream id back.
  EXPECT_EQ(waiting.active_run->targets[0].state, MultiModelTargetState::complete);
  EXPECT_FALSE(waiting.active_run->targets[0].stream_id);

  ASSERT_TRUE(announced(R"("modelId":"m2"},"state":"streaming")"));
  auto skipped = manager().skip(env_, run_id_);
  ASSERT_TRUE(skipped);
  EXPECT_THAT(steps_->cancels(), ElementsAre("s-m2"));
  ASSERT_TRUE(announced(R"("modelId":"m2"},"state":"skipped")"));
  // A reply whose channel closes without a value counts as skipped too.
  ASSERT_TRUE(announced(R"("modelId":"m3"},"state":"streaming")"));
  steps_->drop("m3");
  ASSERT_TRUE(ended());
  const auto all = snapshots();
  EXPECT_THAT(all[all.size() - 2], HasSubstr(R"("modelId":"m3"},"state":"skipped")"));
  // No pause after the last target.
  EXPECT_THAT(all[all.size() - 2], HasSubstr(R"("phase":"running")"));
}

TEST_F(MultiModelRunManagerTest, StopDuringAPauseEndsTheRunBeforeItAnswers) {
  settings("sequential", 300);
  started(input({"m1", "m2"}));
  ASSERT_TRUE(announced(R"("modelId":"m1"},"state":"streaming")"));
  steps_->end("m1", {ReplyCompletionKind::completed, {}});
  ASSERT_TRUE(announced(R"("phase":"waiting")"));
  const auto stopped = manager().stop(env_, run_id_);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->active_run);
  EXPECT_EQ(steps_->starts().size(), 1u);  // m2 never started
  // Nothing had a stream: every stream of the conversation was cancelled.
  EXPECT_THAT(steps_->cancels(), ElementsAre("*"));
  const auto all = snapshots();
  ASSERT_GE(all.size(), 2u);
  EXPECT_THAT(all[all.size() - 3], HasSubstr(R"("modelId":"m2"},"state":"queued")"));
  // The run's end and the stop both announce the final snapshot; only the
  // first closes the conversation run, which followed the run's phase.
  EXPECT_EQ(all[all.size() - 1], all[all.size() - 2]);
  std::vector<std::string> phases;
  for (const auto& e : sink_.named(kConversationRunUpdatedEvent)) {
    const auto at = e.payload.find(R"("phase":")");
    phases.push_back(at == std::string::npos
                         ? "none"
                         : e.payload.substr(at + 9, e.payload.find('"', at + 9) - at - 9));
  }
  EXPECT_THAT(phases, ElementsAre("preparing", "streaming", "stopping", "none"));
  EXPECT_EQ(manager().stop(env_, run_id_).error(), "没有进行中的多模型回答");
}

TEST_F(MultiModelRunManagerTest, StopDuringAParallelRunSkipsTheStartedReplies) {
  settings("parallel", 0);
  started(input({"m1", "m2"}));
  ASSERT_TRUE(announced(R"("modelId":"m2"},"state":"streaming")"));
  EXPECT_EQ(manager().skip(env_, run_id_).error(), "没有可跳过的当前模型");
  steps_->end("m1", {ReplyCompletionKind::completed, {}});
  const auto stopped = manager().stop(env_, run_id_);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->active_run);
  EXPECT_THAT(steps_->cancels(), ::testing::Contains("s-m2"));
  const auto all = snapshots();
  EXPECT_THAT(all[all.size() - 3], HasSubstr(R"("modelId":"m1"},"state":"complete")"));
  EXPECT_THAT(all[all.size() - 3], HasSubstr(R"("modelId":"m2"},"state":"skipped")"));
}

TEST_F(MultiModelRunManagerTest, TheEndClosesOnlyTheRunsOwnConversationRun) {
  // A chat reply began after the run's conversation run had ended: the
  // run's announcement leaves it alone.
  auto chat = begin_conversation_run(state_, "c", "chat-run", "s", ConversationRunMode::chat);
  ASSERT_TRUE(chat);
  MultiModelRunSnapshot over{"c", 7, std::nullopt};
  emit_multi_model_run_updated(app_, *state_, over, std::string("multi-model-run"));
  EXPECT_EQ(get_conversation_run(*state_, "c")->run_id, "chat-run");
  EXPECT_TRUE(sink_.named(kConversationRunUpdatedEvent).empty());
  emit_multi_model_run_updated(app_, *state_, over, std::string("chat-run"));
  EXPECT_FALSE(get_conversation_run(*state_, "c"));
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, kConversationRunUpdatedEvent);
  EXPECT_EQ(events[2].payload, R"({"conversationId":"c","revision":7,"activeRun":null})");
}

}  // namespace
}  // namespace tarsk::app
