// The pieces of a chat turn that the end-to-end tests cannot reach cheaply:
// the exact payloads, the two registries, stream consumption over scripted
// chunk streams, the retrieval race and the budget arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/commands/turns/chat_stream_events.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/message_streaming.hpp"
#include "app/commands/turns/reply_stream_task.hpp"
#include "app/commands/turns/stream_consumption.hpp"
#include "app/commands/turns/turn_services.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/event_sink.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Five different values, so a payload that swapped two ids would fail its comparison.
const ReplyIdentity kId{"c", "m", "s", "model", "p"};

// The content is set even for an empty text, so text_piece("", true) is a final piece with "" as
// content. A default chunk with done set has no content at all, and several tests rely on that
// difference.
core::ChatStreamChunk text_piece(std::string text, bool done = false) {
  core::ChatStreamChunk c;
  c.content = std::move(text);
  c.done = done;
  return c;
}

// ---- payloads

TEST(ChatStreamEventsTest, PayloadsKeepTheirKeysAndNulls) {
  // Compares the compact text rather than parsed values, so the order of the keys is fixed along
  // with their presence. With no optional ids the three keys vanish, yet content, thinking and
  // usage stay as null.
  ChatStreamChunkEvent bare{"c", "m", std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(
      base::json::compact(chat_stream_chunk_event_to_json(bare)),
      R"({"conversation_id":"c","message_id":"m","chunk":{"content":null,"thinking":null,"done":false,"usage":null}})");

  core::ChatStreamChunk calls;
  // Makes the list present but empty, which must be written as [] and not dropped. In the same way
  // is_final is set to false and must appear, since only an unset value is left out.
  calls.tool_calls.emplace();
  calls.done = true;
  calls.is_final = false;
  calls.finish_reason = core::FinishReason::OutputLimit;
  EXPECT_EQ(
      base::json::compact(chat_stream_chunk_event_to_json(chunk_event(kId, calls))),
      R"({"conversation_id":"c","message_id":"m","stream_id":"s","model_id":"model","provider_id":"p",)"
      R"("chunk":{"content":null,"thinking":null,"done":true,"is_final":false,"usage":null,"tool_calls":[],"finish_reason":"output_limit"}})");

  EXPECT_EQ(
      base::json::compact(
          stream_failure_to_json(make_stream_failure(kId, "slow", "first_packet_timeout", 180))),
      R"({"conversation_id":"c","message_id":"m","stream_id":"s","model_id":"model","provider_id":"p",)"
      R"("error":"slow","kind":"first_packet_timeout","timeout_secs":180})");
  // The fields are filled by position: "x" is the message and "provider_error" the kind. Moving a
  // member of StreamFailure would change what this line builds.
  StreamFailure bare_failure{"c",          "m", std::nullopt,     std::nullopt,
                             std::nullopt, "x", "provider_error", std::nullopt};
  EXPECT_EQ(base::json::compact(stream_failure_to_json(bare_failure)),
            R"({"conversation_id":"c","message_id":"m","error":"x","kind":"provider_error"})");

  // Only the data URI is replaced, and the Markdown around it survives. The raw string needs the
  // delimiter j because its text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(
      base::json::compact(chat_stream_terminal_to_json(ChatStreamTerminal::make(
          "c", "m", "s", ChatStreamOutcome::error, "bad ![x](data:image/png;base64,AAAA)"))),
      R"j({"conversation_id":"c","message_id":"m","stream_id":"s","outcome":"error","error":"bad ![x]([图片接收中])"})j");

  // The first item has a score that is not a number and a rerank score of 0.7f, so it gives null
  // and 0.7. The second has no rerank score but a document name, so one key disappears and the
  // other appears. The unset message_id is null, while the unset stream_id is left out.
  RagContextRetrieved rag;
  rag.conversation_id = "c";
  rag.context.sources.push_back(
      {"knowledge",
       "kb",
       {{"text", NAN, 0.7f, "d", "i", std::nullopt}, {"t2", 0.1f, std::nullopt, "d", "j", "Doc"}}});
  EXPECT_EQ(
      base::json::compact(rag_context_retrieved_to_json(rag)),
      R"({"conversation_id":"c","message_id":null,"sources":[{"source_type":"knowledge","container_id":"kb","items":[)"
      R"({"content":"text","score":null,"rerankScore":0.7,"document_id":"d","id":"i"},)"
      R"({"content":"t2","score":0.1,"document_id":"d","id":"j","document_name":"Doc"}]}]})");
  // Adds to the same record, so this also shows that the "diagnostics" key comes only once there
  // is one. The container is unset and goes out as null, and the arguments are nested as JSON, not
  // as a string.
  rag.diagnostics.push_back({"CODE", "memory", std::nullopt, Json{{"a", 1}}});
  EXPECT_THAT(
      base::json::compact(rag_context_retrieved_to_json(rag)),
      HasSubstr(
          R"("diagnostics":[{"code":"CODE","sourceType":"memory","containerId":null,"args":{"a":1}}])"));
}

// ---- registries

class ConversationRunsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The macro stops this
    // one too, so no commands are added to a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    add_commands(conversation_run_commands());
  }
};

TEST_F(ConversationRunsTest, BeginRefusesABusyConversationAndEndsOnlyItsOwnRun) {
  // The returned guard owns run "r1". While it is in the preparing phase a second run for "c" is
  // refused, whatever its mode, and the snapshot below still shows r1 at revision 1.
  auto first = begin_conversation_run(state_, "c", "r1", "r1", ConversationRunMode::chat);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      begin_conversation_run(state_, "c", "r2", std::nullopt, ConversationRunMode::agent).error(),
      kConversationBusyText);
  EXPECT_EQ(
      base::json::compact(ok("get_conversation_run_snapshot", {{"conversationId", "c"}})),
      R"({"conversationId":"c","runId":"r1","streamId":"r1","messageId":null,"mode":"chat","phase":"preparing",)"
      R"("revision":1,"content":"","thinking":null,"pendingPermission":null,"pendingAsk":null})");
  // One piece of text raises the revision from 1 to 2 and moves the phase from preparing to
  // streaming.
  update_streaming_run(*state_, "c", "r1", "msg", "Hel");
  EXPECT_EQ(get_conversation_run(*state_, "c")->revision, 2u);
  EXPECT_EQ(get_conversation_run(*state_, "c")->phase, ConversationRunPhase::streaming);

  // A finished entry is replaced, one revision on.
  state_->conversation_runs.with(
      [](auto& runs) { runs["c"]->phase = ConversationRunPhase::complete; });
  // The completed entry is still stored, but it no longer counts as active, which is what lets the
  // next begin succeed.
  EXPECT_EQ(ok("list_active_conversation_runs"), Json::array());
  auto second = begin_conversation_run(state_, "c", "r2", std::nullopt, ConversationRunMode::agent);
  ASSERT_TRUE(second);
  // The count continues from the replaced entry, 2 + 1 = 3, instead of starting at 1 again, so a
  // listener can tell the new run's state from an older one by number alone.
  EXPECT_EQ(get_conversation_run(*state_, "c")->revision, 3u);
  // The older guard leaves the newer run alone, once.
  EXPECT_FALSE(first->finish());
  EXPECT_EQ(get_conversation_run(*state_, "c")->run_id, "r2");
  // The first finish of the owning guard removes the entry and says so; the second finds nothing
  // left to end. The snapshot command then answers null, and an update without a snapshot carries
  // revision 0.
  EXPECT_TRUE(second->finish());
  EXPECT_FALSE(second->finish());
  EXPECT_EQ(ok("get_conversation_run_snapshot", {{"conversationId", "c"}}), Json());
  EXPECT_EQ(base::json::compact(conversation_run_update_json("c", std::nullopt)),
            R"({"conversationId":"c","revision":0,"snapshot":null})");
}

TEST_F(ConversationRunsTest, StreamRegistrationsRefuseTakenIdsAndRaiseFlagsWhenDropped) {
  CancelFlag a = new_cancel_flag();
  // The last argument says whether the stream may run beside another one in the same conversation.
  // With false, "s2" is refused below because "s1" is registered for "c"; with true, "s3" is let
  // in.
  auto first = register_active_stream(state_, "c", "s1", a, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(register_active_stream(state_, "c", "s2", new_cancel_flag(), false).error(),
            kConversationBusyText);
  // The same id is refused even beside another stream: the running reply's
  // flag stays reachable.
  EXPECT_EQ(register_active_stream(state_, "d", "s1", new_cancel_flag(), true).error(),
            "Stream s1 is already active");
  CancelFlag b = new_cancel_flag();
  {
    auto beside = register_active_stream(state_, "c", "s3", b, true);
    ASSERT_TRUE(beside);
    // The stream id exists, but under conversation "c". Both ids must match, so a request that
    // names the wrong conversation cancels nothing and reports an error.
    EXPECT_EQ(error("cancel_stream", {{"conversationId", "d"}, {"streamId", "s1"}}),
              "No active stream matched the cancellation request for conversation d");
    // Without a stream id the request reaches both streams of the conversation, so the flags of s1
    // and s3 are raised together.
    EXPECT_EQ(ok("cancel_stream", {{"conversationId", "c"}}), Json());
    EXPECT_TRUE(a->load());
    EXPECT_TRUE(b->load());
  }  // dropped unreleased: its entry goes
  // Only the first release does anything. With s3 dropped at the end of its block and s1 released
  // here, the next cancel request finds no stream for "c".
  EXPECT_TRUE(first->release());
  EXPECT_FALSE(first->release());
  EXPECT_EQ(error("cancel_stream", {{"conversationId", "c"}}),
            "No active stream matched the cancellation request for conversation c");

  CancelFlag dropped = new_cancel_flag();
  { auto gone = register_active_stream(state_, "e", "s9", dropped, false); }
  // Dropping a registration that was not released raises its flag, so work that still holds the
  // flag learns that it should stop. The id is free again afterwards, as the next line shows.
  EXPECT_TRUE(dropped->load());
  EXPECT_TRUE(register_active_stream(state_, "e", "s9", new_cancel_flag(), false).has_value());
}

// ---- stream consumption

struct Script {
  // An item is either a chunk or an unexpected error. Tests fill the struct by position, so {{a,
  // b}, 0ms, true} means items a and b, no delay before them, and a stall after them.
  std::vector<providers::ChunkItem> items;
  std::chrono::milliseconds stall_before{0};  // before the first item
  bool stall_after = false;                   // never ends after the items
};

providers::ChunkStream scripted(Script script) {
  return providers::spawn_provider_stream(
      [script = std::move(script)](providers::ChunkSender& out) mutable {
        // Sleeps in steps of 5 ms and looks at the stop request between them, so a consumer that
        // gives up early does not have to wait out the whole span.
        auto wait = [&](std::chrono::milliseconds span) {
          const auto until = std::chrono::steady_clock::now() + span;
          while (!out.stop_requested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
          }
        };
        wait(script.stall_before);
        for (auto& item : script.items) {
          // A refused send means that nobody takes items any more, so the rest of the script is
          // skipped.
          if (!out.send(std::move(item))) return;
        }
        // The 60 seconds are an upper bound that keeps a broken test from hanging for good. In a
        // passing test a time-out, the size bound or a cancellation asks the stream to stop long
        // before.
        if (script.stall_after) wait(60s);
      });
}

class StreamConsumptionTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    // Points the app at the recording sink, without which the chunk events would be dropped and
    // chunks() would find nothing.
    app_.events = &sink_;
  }
  // Reads the fixture's members anew for each call, so a test changes a limit, the snapshot or the
  // cancel flag between two calls simply by assigning the member. The one secret listed is the
  // text that failure messages must not repeat.
  ConsumedStream consume(Script script, bool strip = false) {
    auto stream = scripted(std::move(script));
    ConsumeStreamInput in;
    in.app = app_;
    in.state = state_;
    in.id = kId;
    in.cancel = cancel_;
    in.first_packet_timeout = first_packet_;
    in.idle_timeout = idle_;
    in.strip_reasoning = strip;
    in.secrets = {"sk-secret-1"};
    in.staging_dir = staging_.path();
    in.snapshot = snapshot_;
    in.snapshot_interval = snapshot_interval_;
    in.max_text_bytes = max_text_;
    return consume_stream(stream, in);
  }
  // Keeps only the "chunk" object of each recorded event, so the tests can compare pieces without
  // repeating the five ids.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.named(kChatStreamChunkEvent)) {
      out.push_back(base::json::compact(base::json::parse(e.payload).value()["chunk"]));
    }
    return out;
  }

  platform::RecordingEventSink sink_;
  CancelFlag cancel_ = new_cancel_flag();
  // Left empty, this and the idle limit below do not end a call; tests set one of them and reset
  // it again before a case that must not time out.
  std::optional<std::chrono::seconds> first_packet_;
  std::optional<std::chrono::seconds> idle_;
  std::function<bool(std::string_view)> snapshot_;
  std::chrono::milliseconds snapshot_interval_{1000};
  std::size_t max_text_ = kMaxReplyTextBytes;
  testing::TempDir staging_;
};

// Four calls share one fixture: each piece heard, nothing heard within a long interval, text heard
// while the provider is silent, and a refused snapshot repeated.
TEST_F(StreamConsumptionTest, SnapshotsHearTheStoredTextWhileItStreams) {
  std::vector<std::string> heard;
  snapshot_ = [&](std::string_view stored) {
    heard.emplace_back(stored);
    return true;
  };
  // With no interval each piece may cause a snapshot at once, which brings out the intermediate
  // forms listed below.
  snapshot_interval_ = 0ms;
  core::ChatStreamChunk thinking;
  thinking.thinking = "t";
  auto out = consume({{thinking, text_piece("a"), text_piece("b"), text_piece("", true)}});
  ASSERT_FALSE(out.failure);
  // The stored form (reasoning inside its marker) up to a piece, in order;
  // the final piece is left to the finished reply. A snapshot waits ten times
  // as long as the last one took, so on a busy machine one may be passed
  // over: what is heard is the first form and then some of the later ones.
  const std::vector<std::string> forms = {"<think data-tarsk=\"1\">\nt",
                                          "<think data-tarsk=\"1\">\nt\n</think>\n\na",
                                          "<think data-tarsk=\"1\">\nt\n</think>\n\nab"};
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), forms.front());
  // The search resumes after the last match, so each form may be heard once and only in order.
  // Hearing the first and third form passes; hearing the first twice fails, because the second
  // search starts behind it.
  auto form = forms.begin();
  for (const auto& stored : heard) {
    form = std::find(form, forms.end(), stored);
    ASSERT_NE(form, forms.end()) << "heard out of order or not a stored form: " << stored;
    ++form;
  }

  // Within the interval: none.
  heard.clear();
  // The interval also counts before the first snapshot: both pieces arrive well within the hour,
  // so not even the first one is heard.
  snapshot_interval_ = 1h;
  ASSERT_FALSE(consume({{text_piece("a"), text_piece("b", true)}}).failure);
  EXPECT_THAT(heard, IsEmpty());

  // A stream that stops sending still has its text heard while it waits.
  snapshot_interval_ = 200ms;
  // The piece arrives before the 200 ms have passed, so it can only be heard while the consumer
  // waits for the next one. The idle limit of 1 s leaves time for that, and the text is heard once
  // although further intervals go by, since it has not changed.
  idle_ = 1s;
  auto stalled = consume({{text_piece("a")}, 0ms, true});
  ASSERT_TRUE(stalled.failure);
  EXPECT_THAT(heard, ElementsAre("a"));

  // A snapshot that could not store (the database held by another writer)
  // is tried again at the next piece, however soon.
  heard.clear();
  idle_.reset();
  snapshot_interval_ = 0ms;
  // Reports failure on the first call, when one text has been heard, and success from the second
  // on. "a" is thus refused and "ab" is stored at the next piece.
  snapshot_ = [&](std::string_view stored) {
    heard.emplace_back(stored);
    return heard.size() > 1;
  };
  ASSERT_FALSE(consume({{text_piece("a"), text_piece("b"), text_piece("", true)}}).failure);
  EXPECT_THAT(heard, ElementsAre("a", "ab"));
}

// The run entry follows the stored text piece by piece (each piece added to
// it, not the whole text copied), and a reply that passes its bound of text
// ends with "reply_too_large".
TEST_F(StreamConsumptionTest, TheRunEntryFollowsAndTheTextIsBounded) {
  // The run must carry the same conversation and stream ids as kId, because consume_stream finds
  // the entry to update by them.
  auto run = begin_conversation_run(state_, kId.conversation_id, kId.stream_id, kId.stream_id,
                                    ConversationRunMode::chat);
  ASSERT_TRUE(run);
  core::ChatStreamChunk last;
  last.done = true;
  auto out = consume({{text_piece("ab"), text_piece("cd"), text_piece("ef"), last}});
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(get_conversation_run(*state_, kId.conversation_id)->content, "abcdef");
  // Another call of the same reply (after a tool step) starts the entry anew.
  ASSERT_FALSE(consume({{text_piece("gh"), last}}).failure);
  EXPECT_EQ(get_conversation_run(*state_, kId.conversation_id)->content, "gh");

  // "abc" makes 3 bytes and fits; "def" makes 6, which passes 5. The piece that crosses the bound
  // is still part of the returned content, but the run entry stays at "abc", and "never" is not
  // added to either.
  max_text_ = 5;
  auto big =
      consume({{text_piece("abc"), text_piece("def"), text_piece("never"), last}, 0ms, true});
  ASSERT_TRUE(big.failure);
  EXPECT_EQ(big.failure->kind, "reply_too_large");
  EXPECT_EQ(big.failure->message, "The reply passed the limit of 64 MiB of text and was stopped");
  EXPECT_EQ(big.content, "abcdef");
  EXPECT_EQ(get_conversation_run(*state_, kId.conversation_id)->content, "abc");
}

// The first piece carries both reasoning and text, so one event must open the marker, close it and
// begin the answer. The streamed form has the data-tarsk attribute, while the finished content has
// totalMs in its place; the time varies from run to run, hence the pattern.
TEST_F(StreamConsumptionTest, ReasoningThenTextIsWrappedAndAnnotated) {
  core::ChatStreamChunk first;
  first.thinking = "a";
  first.content = "b";
  core::ChatStreamChunk last;
  last.done = true;
  last.usage = core::TokenUsage{1, 2, 3};
  auto out = consume({{first, text_piece("c"), last}});
  ASSERT_FALSE(out.failure);
  EXPECT_THAT(out.content,
              ::testing::MatchesRegex("<think totalMs=\"[0-9]+\">\na\n</think>\n\nbc"));
  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->completion_tokens, 2u);
  EXPECT_TRUE(out.first_token_latency_ms);
  // The usage-only final piece is shown with done false; the run entry is
  // not there (no run), which skips the update.
  EXPECT_THAT(
      chunks(),
      ElementsAre(
          R"({"content":"<think data-tarsk=\"1\">\na\n</think>\n\nb","thinking":"","done":false,"usage":null})",
          R"({"content":"c","thinking":null,"done":false,"usage":null})",
          R"({"content":null,"thinking":null,"done":false,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"));
}

TEST_F(StreamConsumptionTest, FinalPiecesAndFailuresFollowTheTable) {
  // A final piece with no text, tool calls or usage. After "x" it simply ends the reply without an
  // event of its own; as the only piece it means an empty response.
  core::ChatStreamChunk empty_final;
  empty_final.done = true;
  core::ToolCall call{"id1", "function", {"lookup", "{}"}};
  core::ChatStreamChunk tools_final;
  tools_final.done = true;
  tools_final.tool_calls = std::vector<core::ToolCall>{call};
  // The same tool call, but the output limit was reached. Its arguments may have been cut off, so
  // the call fails instead of handing over the tools.
  core::ChatStreamChunk length_final = tools_final;
  length_final.finish_reason = core::FinishReason::OutputLimit;
  core::ChatStreamChunk filtered = text_piece("", true);
  filtered.finish_reason = core::FinishReason::ContentFilter;

  // A missing kind stands for success, and events counts the chunk events sent. In the "cut" row
  // the stream ends without a final piece: the one event and the text "x" remain, but the kind is
  // "incomplete_stream".
  const struct {
    const char* name;
    Script script;
    std::optional<std::string> kind;
    std::string content;
    std::size_t events;
  } cases[] = {
      {"nothing to show at the end", {{text_piece("x"), empty_final}}, std::nullopt, "x", 1},
      {"tool calls", {{tools_final}}, std::nullopt, "", 1},
      {"empty", {{empty_final}}, "empty_response", "", 0},
      {"length with tools", {{length_final}}, "incomplete_tool_calls", "", 0},
      {"filtered", {{text_piece("x"), filtered}}, "content_filter", "x", 1},
      {"cut", {{text_piece("x")}}, "incomplete_stream", "x", 1},
      {"error quoting the key",
       {{std::unexpected(core::CoreError::provider("401: bad key sk-secret-1"))}},
       "provider_error",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink gathers events across calls, so without clearing it each row would also count those
    // of the rows before.
    sink_.clear();
    auto out = consume(c.script);
    EXPECT_EQ(out.failure ? out.failure->kind : std::nullopt, c.kind);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(sink_.named(kChatStreamChunkEvent).size(), c.events);
    if (out.failure) {
      // The scripted provider error quotes the key listed in secrets, so this fails if an error
      // text reaches the failure unmasked.
      EXPECT_THAT(out.failure->message, ::testing::Not(HasSubstr("sk-secret-1")));
    }
  }
  sink_.clear();
  auto out = consume({{tools_final}});
  // The tool calls are returned to the caller as well as shown. The event says done but not final,
  // because this provider call is over while the reply goes on after the tools have run.
  EXPECT_EQ(out.tool_calls, std::vector<core::ToolCall>{call});
  EXPECT_THAT(chunks().front(), HasSubstr(R"("done":true,"is_final":false)"));
}

TEST_F(StreamConsumptionTest, TimeOutsAndCancellation) {
  // The provider sends its first item only after 3 s, so the 1 s limit runs out first. The limit
  // appears both in the message and as timeout_secs.
  first_packet_ = 1s;
  auto late = consume({{text_piece("x", true)}, 3s});
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(
      base::json::compact(stream_failure_to_json(*late.failure)),
      R"({"conversation_id":"c","message_id":"m","stream_id":"s","model_id":"model","provider_id":"p",)"
      R"("error":"模型首包超时，已超过 1 秒未收到响应","kind":"first_packet_timeout","timeout_secs":1})");

  first_packet_.reset();
  // Here the first piece does arrive and the silence follows it, so the other limit applies. The
  // text received so far is kept beside the failure.
  idle_ = 1s;
  auto silent = consume({{text_piece("Hel")}, 0ms, true});
  ASSERT_TRUE(silent.failure);
  EXPECT_EQ(silent.failure->kind, "idle_timeout");
  EXPECT_EQ(silent.content, "Hel");

  // A cancellation wins over an item that is already there, and one while
  // the provider is silent ends the call without a failure.
  cancel_->store(true);
  auto cancelled = consume({{text_piece("x", true)}});
  EXPECT_FALSE(cancelled.failure);
  EXPECT_EQ(cancelled.content, "");

  // With both limits off and a provider that stalls, only the flag can end this call early. It has
  // to be a new flag, since the old one is already raised.
  idle_.reset();
  cancel_ = new_cancel_flag();
  // The thread holds its own copy of the flag handle and is joined when the test ends. Raising it
  // after 200 ms gives the reasoning piece time to arrive.
  std::jthread stopper([flag = cancel_] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  core::ChatStreamChunk reasoning;
  reasoning.thinking = "hm";
  auto open = consume({{reasoning}, 0ms, true});
  EXPECT_FALSE(open.failure);
  // Cancelled in the middle of the reasoning, the reply still gets its closing marker and its
  // time, so the stored text does not end inside an open block.
  EXPECT_THAT(open.content,
              ::testing::MatchesRegex("<think totalMs=\"[0-9]+\">\nhm\n</think>\n\n"));
}

// Reasoning can come in two ways, as tags within the text and in the thinking field. This piece
// uses both, and neither may show up in the content or in the event, where thinking is null.
TEST_F(StreamConsumptionTest, StrippedReasoningNeverReachesTheReply) {
  core::ChatStreamChunk piece = text_piece("<think>hidden</think>shown");
  piece.thinking = "also hidden";
  auto out = consume({{piece, text_piece("", true)}}, true);
  EXPECT_EQ(out.content, "shown");
  EXPECT_THAT(chunks().front(), HasSubstr(R"("content":"shown","thinking":null)"));
}

// ---- retrieval

class StalledRetrieval final : public TurnRetrieval {
 public:
  std::expected<MemoryContext, std::string> prepare_memory_context(const std::vector<std::string>&,
                                                                   const std::vector<std::string>&,
                                                                   bool) override {
    return MemoryContext{};
  }
  // Gives back an empty context once it is asked to stop, so the errors expected in the test below
  // must come from collect_rag_context and not from the retrieval itself.
  RetrievalContext run_retrieval(const RetrievalRequest&, std::stop_token stop) override {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    return {};
  }
  std::expected<std::string, std::string> execute_memory_tool(const Json&,
                                                              const MemoryContext&) override {
    return "";
  }
};

TEST(TurnRetrievalTest, TimeOutAndStopLeaveOneErrorPerSource) {
  platform::RecordingEventSink sink;
  AppHandle app;
  app.events = &sink;
  StalledRetrieval retrieval;
  TurnRetrievalInput in;
  in.conversation_id = "c";
  in.message_id = "m";
  in.stream_id = "s";
  // One source of each kind. When the retrieval is broken off, each id gets its own error, the
  // knowledge base at index 0 and the memory namespace at index 1.
  in.knowledge_base_ids = {"kb"};
  in.memory_namespace_ids = {"ns"};
  in.cancel = new_cancel_flag();
  in.time_limit = 1s;
  auto timed_out = collect_rag_context(app, retrieval, in);
  EXPECT_FALSE(timed_out.cancelled);
  ASSERT_EQ(timed_out.context.errors.size(), 2u);
  EXPECT_EQ(timed_out.context.errors[1].source_type, "memory");
  EXPECT_EQ(timed_out.context.errors[0].message, "检索失败：检索超时，已超过 1 秒");

  // The limit now lies far behind the 150 ms after which the flag is raised, so the cancellation
  // must win, with its own message and cancelled set.
  in.time_limit = 60s;
  std::jthread stopper([flag = in.cancel] {
    std::this_thread::sleep_for(150ms);
    flag->store(true);
  });
  auto stopped = collect_rag_context(app, retrieval, in);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.context.errors[0].message, "检索失败：已停止生成");
  // One event for each of the two calls: the timed-out and the cancelled retrieval are both
  // reported. The payload keeps "sources" as [] and has no "empty_results" key.
  ASSERT_EQ(sink.named(kRagContextRetrievedEvent).size(), 2u);
  EXPECT_EQ(sink.named(kRagContextRetrievedEvent)[1].payload,
            R"({"conversation_id":"c","message_id":"m","stream_id":"s","sources":[],"errors":[)"
            R"({"source_type":"knowledge","container_id":"kb","message":"检索失败：已停止生成"},)"
            R"({"source_type":"memory","container_id":"ns","message":"检索失败：已停止生成"}]})");

  // A blank reason leaves only the bare prefix, without a colon. A reason that already starts with
  // the prefix is trimmed and not given a second one.
  EXPECT_EQ(failed_retrieval_context({"kb"}, {}, "  ").errors[0].message, "检索失败");
  EXPECT_EQ(failed_retrieval_context({"kb"}, {}, " 检索失败: x ").errors[0].message, "检索失败: x");
  // The memory section is passed first, yet the knowledge block comes out first, so the order of
  // the blocks does not depend on the input. A section without items still gets its block.
  EXPECT_EQ(build_retrieval_context_blocks({{"memory", "ns", {}}, {"knowledge", "kb", {}}}),
            "<knowledge-retrieval status=\"done\" data-tarsk=\"1\">\n"
            R"([{"source_type":"knowledge","container_id":"kb","items":[]}])"
            "\n</knowledge-retrieval>\n\n<memory-retrieval status=\"done\" data-tarsk=\"1\">\n"
            R"([{"source_type":"memory","container_id":"ns","items":[]}])"
            "\n</memory-retrieval>\n\n");
}

// ---- configuration

TEST(TurnConfigurationTest, BudgetsPreviewsAndToolLimits) {
  // The first row is 128000 - 4096 - 1000 = 122904, less a margin of 2560. The next two leave
  // margins of 512 and 8192, so the margin is neither fixed nor a plain share of the window. In
  // the fourth row the output exceeds the window, which gives 0 and not a wrapped unsigned number.
  // An unknown window or output gives no budget at all, which is different from 0.
  const struct {
    std::optional<std::uint32_t> window, output;
    std::uint64_t tools;
    std::optional<std::uint64_t> budget;
  } cases[] = {
      {128000, 4096, 1000, 120344},
      {8000, 1000, 0, 6488},
      {1000000, 0, 0, 991808},
      {1000, 4096, 0, 0},
      {std::nullopt, 10, 0, std::nullopt},
      {1000, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_input_budget(c.window, c.output, c.tools), c.budget);
  }
  // size() counts bytes and this character takes three in UTF-8, so 600 bytes are cut down to 78.
  // A short prompt comes back unchanged.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "字";
  EXPECT_EQ(prompt_preview(wide).size(), 78u);
  EXPECT_EQ(prompt_preview("short"), "short");
  // Counting stops at the first message of another role, so the system message "d" behind the
  // user's is left out.
  EXPECT_EQ(
      leading_system_count({core::text_message("system", "a"), core::text_message("system", "b"),
                            core::text_message("user", "c"), core::text_message("system", "d")}),
      2u);

  core::McpServer server;
  EXPECT_EQ(tool_call_time_limit(server), 30s);
  for (int bad : {0, -5}) {
    server.execute_timeout_secs = bad;
    EXPECT_EQ(tool_call_time_limit(server), 30s);  // never an instant time-out
  }
  server.execute_timeout_secs = 7;
  EXPECT_EQ(tool_call_time_limit(server), 7s);
}

// ---- tool calls

// Servers "slow" (execute_timeout_secs 1, never answers before its limit or
// stop), "big" (60000 bytes) and "echo" (the arguments back).
class ScriptedToolServers final : public ToolServers {
 public:
  core::Result<std::vector<core::ToolDescriptor>> list_server_tools(
      std::string_view) const override {
    return std::vector<core::ToolDescriptor>{};
  }
  std::optional<core::McpServer> find_tool_server(
      std::string_view tool, const std::vector<std::string>& ids) const override {
    // The server is found only when "srv" is among the enabled ids and the tool is one of the
    // three; the "missing" case below relies on the second check.
    if (std::find(ids.begin(), ids.end(), "srv") == ids.end()) return std::nullopt;
    if (tool != "slow" && tool != "big" && tool != "echo") return std::nullopt;
    core::McpServer server;
    server.id = "srv";
    server.name = "Scripted";
    // Only "slow" gets a limit of its own; the others keep the default, which they do not come
    // near.
    if (tool == "slow") server.execute_timeout_secs = 1;
    return server;
  }
  ToolCallOutcome call_mcp_tool(const core::McpServer&, std::string_view tool,
                                const Json& arguments,
                                std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop) const override {
    if (tool == "big") return {ToolCallOutcome::Kind::Output, std::string(60000, 'x'), false};
    if (tool == "echo")
      return {ToolCallOutcome::Kind::Output, base::json::compact(arguments), false};
    // Looks at the stop request before the deadline, so a cancelled call ends as Cancelled within
    // about 5 ms. Both endings carry no text, which shows that the messages checked below are made
    // by execute_tool_call.
    while (!stop.stop_requested()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return {ToolCallOutcome::Kind::TimedOut, {}, true};
      std::this_thread::sleep_for(5ms);
    }
    return {ToolCallOutcome::Kind::Cancelled, {}, true};
  }
};

TEST(ToolCallTest, ResultsOfEveryOutcome) {
  TurnServices services;
  services.tools = std::make_shared<ScriptedToolServers>();
  services.retrieval = std::make_shared<UnavailableTurnRetrieval>();
  const std::vector<std::string> ids{"srv"};
  // Each call gets a fresh flag and no memory context unless the test passes them, so a raised
  // flag does not leak into the next call by accident.
  const auto call = [&](std::string name, std::string arguments,
                        CancelFlag cancel = new_cancel_flag(),
                        std::optional<MemoryContext> memory = std::nullopt) {
    return execute_tool_call(
        services, ids, memory, cancel,
        core::ToolCall{"id", "function", {std::move(name), std::move(arguments)}});
  };
  // Arguments that do not parse reach the tool as an empty object, and "echo" sends that back. The
  // call is not treated as an error.
  auto echoed = call("echo", "not json");
  EXPECT_EQ(echoed.text, "{}");
  EXPECT_FALSE(echoed.is_error);
  EXPECT_EQ(call("missing", "{}").text,
            "Error: Tool 'missing' not found on any enabled MCP server");
  // The servers do not know this name, yet the answer differs from that for "missing": the memory
  // tool is handled apart from them and needs a memory context, which is absent here.
  EXPECT_EQ(call("tarsk_memory", "{}").text, "Error: Memory tool is not bound for this turn");
  auto big = call("big", "{}");
  EXPECT_THAT(big.text,
              HasSubstr("[MCP tool output truncated: showing first 50000 bytes of 60000 bytes]"));
  auto slow = call("slow", "{}");
  // The time in the message is the server's own limit of 1 s, not the default of 30 s.
  EXPECT_EQ(slow.text, "Error: Tool execution timed out after 1s");
  EXPECT_TRUE(slow.is_error);

  // Raised after 150 ms, well before the limit of 1 s, so the slow call must end as cancelled and
  // not as timed out. The flag stays raised for the echo call that follows.
  CancelFlag cancel = new_cancel_flag();
  std::jthread stopper([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel->store(true);
  });
  EXPECT_EQ(call("slow", "{}", cancel).text, "Error: Tool execution cancelled");
  EXPECT_EQ(call("echo", "{}", cancel).text, "Error: Tool execution cancelled");  // not called
}

TEST(AttachmentInputTest, ReadsObjectsAndArraysWithExactErrors) {
  // The first attachment is an object with an extra key "x", which is ignored; the second is an
  // array read by position. A size of 0 with empty data is accepted.
  auto read = read_attachment_inputs(
      base::json::parse(
          R"([{"file_name":"a.txt","file_type":"text/plain","file_size":2,"data":"aGk=","x":1},)"
          R"(["b.txt","text/plain",0,""]])")
          .value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  // The rows are a missing field, an array with three of the four elements, a negative size, and
  // an object where the outer list belongs. Each expected text is only a part of the message, so
  // the wording around it may change.
  const struct {
    const char* json;
    const char* error;
  } errors[] = {
      {R"([{"file_name":"a","file_type":"t","file_size":1}])", "missing field `data`"},
      {R"([["a","t",1]])", "struct AttachmentInput with 4 elements"},
      {R"([{"file_name":"a","file_type":"t","file_size":-1,"data":""}])", "-1"},
      {R"({})", "a sequence"},
  };
  for (const auto& e : errors) {
    auto failed = read_attachment_inputs(base::json::parse(e.json).value());
    ASSERT_FALSE(failed) << e.json;
    EXPECT_THAT(failed.error().message, HasSubstr(e.error)) << e.json;
  }
}

}  // namespace
}  // namespace tarsk::app
