/*
 * Drives the model test commands through the dispatcher against a fake HTTP server, so that
 * arguments, wire format, streaming, error texts and cancelling are checked from the call down to
 * the request the server received. Small helpers build SSE frames and server scripts, the fixture
 * stores providers and records progress, and `expect_outcome` compares a result apart from its
 * times. Tests that need a short time limit or a failing progress sink call the runner directly,
 * and the last one works on the registry alone. After each fixture test the teardown demands an
 * empty registry, so a test must let its runs end before it returns.
 */
#include "app/commands/model_test/model_test_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "app/commands/model_test/model_test_registry.hpp"
#include "app/commands/model_test/model_test_runner.hpp"
#include "app/testing/command_fixture.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "core/crypto.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "platform/event_sink.hpp"
#include "providers/registry.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeConnection;
using testing::FakeHttpServer;

// Stored encrypted with a provider unless a test asks for none. The tests look for it in the
// Authorization header and make sure that it does not turn up in error details.
constexpr std::string_view kKey = "sk-test-secret-123";

core::Model model(std::string id, core::ModelType type = core::ModelType::Chat) {
  core::Model m;
  m.model_id = id;
  m.name = id;
  m.model_type = type;
  m.enabled = true;
  return m;
}

// An OpenAI-style content delta, and the frame that ends a choice.
std::string content(std::string_view text) {
  // The number of braces matters: nlohmann reads a list as an object if each element is a pair
  // that starts with a string, and as an array otherwise. The extra pair here makes `choices` an
  // array with one object in it.
  return base::json::compact(
      ordered_json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}
// The same frame with its text under `reasoning_content`, which has to count as thinking and not
// as visible text.
std::string reasoning(std::string_view text) {
  return base::json::compact(
      ordered_json{{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}});
}
// The delta is empty, so this frame adds no text and carries just the reason that decides the
// outcome, such as `stop` or `length`.
std::string finish(std::string_view reason) {
  return base::json::compact(ordered_json{
      {"choices", {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", reason}}}}});
}
// One complete call in a single delta. `arguments` is JSON inside a string, so `{}` stands for a
// call without arguments.
std::string tool_call() {
  ordered_json call = {{"index", 0},
                       {"id", "call_1"},
                       {"type", "function"},
                       {"function", {{"name", "lookup"}, {"arguments", "{}"}}}};
  return base::json::compact(
      ordered_json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

// Answers every request with these SSE data frames and ends the body.
FakeHttpServer::Script sse_script(std::vector<std::string> frames) {
  // The frames are captured by value because the script runs after this function has returned.
  return [frames](FakeConnection& conn) {
    // The loop lets one connection that is kept open serve several requests, as when a test runs
    // the command more than once against the same server.
    while (conn.read_request()) {
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      for (const auto& frame : frames) conn.write_sse(frame);
      conn.end_chunks();
    }
  };
}

// Sends these frames, then keeps the response open until the client leaves
// (which `left` reports).
FakeHttpServer::Script stalling_script(std::vector<std::string> frames,
                                       testing::Signal* left = nullptr) {
  // `left` is a borrowed pointer, so the signal has to outlive the server that runs the script.
  // The cancel test declares the signal before the server for this reason, since locals are
  // destroyed in reverse order.
  return [frames, left](FakeConnection& conn) {
    if (!conn.read_request()) return;
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& frame : frames) conn.write_sse(frame);
    // The signal is given only if the client left within the 20 seconds, so that a wait that
    // merely ran out is not taken for a dropped transfer.
    if (conn.wait_for_disconnect(20s) && left) left->notify();
  };
}

// Gives each test the commands, a provider registry and a sink that records events. The
// application is handed a plain pointer to `events_`, so the sink is a member and not a local of
// `SetUp`.
class ModelTestCommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves just the function it stands in. The macro makes a failure in the
    // base class stop here too, before the state it was to prepare is used.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    states_.manage(registry_);
    app_.events = &events_;
    add_commands(model_test_commands());
  }

  void TearDown() override {
    // Whatever happened, no test stays registered.
    state_->model_tests.with([](const ModelTestRegistry& registry) {
      EXPECT_TRUE(registry.tests.empty());
      // A pair left behind would make the next test of that model answer `already_running`,
      // although nothing runs.
      EXPECT_TRUE(registry.active_pairs.empty());
    });
  }

  // A stored provider with one key (unless none) and these models.
  std::string add_provider(core::ProviderType type, std::string api_host,
                           std::vector<core::Model> models,
                           std::optional<std::string_view> key = kKey) {
    core::CreateProviderInput input;
    input.name = "Fake";
    input.provider_type = type;
    input.api_host = std::move(api_host);
    input.enabled = true;
    auto provider = core::create_provider_record(db_.pool(), input);
    EXPECT_TRUE(provider) << provider.error().display();
    // Without a key the provider and its models are still stored, so a test of it gets past the
    // provider and model checks and ends with `no_active_key`.
    if (key) {
      // Sealed with the master key of the state that the commands run on; with another key the
      // command could not decrypt it.
      auto sealed = core::encrypt_secret(*key, state_->master_key);
      EXPECT_TRUE(sealed);
      EXPECT_TRUE(core::add_provider_key_record(db_.pool(), provider->id, *sealed, "sk-test-..."));
    }
    EXPECT_TRUE(core::save_provider_models(db_.pool(), provider->id, models));
    return provider->id;
  }

  std::string chat_provider(const FakeHttpServer& server) {
    // The `custom` type speaks the chat completions format, so a host that ends in `/v1` is called
    // at `/v1/chat/completions`.
    return add_provider(core::ProviderType::custom, server.url("/v1"), {model("m-chat")});
  }

  // `test_model` through the dispatcher; the result as JSON, or the error
  // text as a JSON string.
  ordered_json test_model(ordered_json args) {
    // A case that names its own channel keeps its progress apart from the default one, as the
    // refused second test does with `channel:second`.
    if (!args.contains("onEvent")) args["onEvent"] = "channel:progress-1";
    auto answer = call("test_model", args);
    // Because an error comes back as a string value, callers check `is_object()` before they read
    // fields: looking up a key in a JSON string throws.
    if (answer.kind != platform::InvokeAnswer::Kind::Json) return answer.body;
    return base::json::parse(answer.body).value();
  }
  ordered_json test_chat(const std::string& provider_id, std::string test_id = "t1") {
    return test_model({{"testId", test_id}, {"providerId", provider_id}, {"modelId", "m-chat"}});
  }

  // The progress messages sent on a channel, in order.
  std::vector<std::string> progress(std::string_view channel = "progress-1") const {
    std::vector<std::string> out;
    // The sink files a message under `channel:` and the channel's name. Payloads stay raw text, so
    // comparing them also checks the order of their keys.
    for (const auto& event : events_.named("channel:" + std::string(channel))) {
      out.push_back(event.payload);
    }
    return out;
  }

  // Runs the test directly, with a progress sink of the test's own.
  std::expected<ModelTestResult, std::string> run(const ModelTestRequest& request,
                                                  const ModelTestProgressSink& sink,
                                                  std::chrono::milliseconds limit = 120s) {
    // Goes past the dispatcher, because the command takes its limit from the environment and its
    // own sink cannot fail. Here a test picks a limit of some hundred milliseconds or a sink that
    // refuses a message.
    ModelTestOptions options;
    options.time_limit = limit;
    return run_model_test(*state_, *registry_, request, sink, options);
  }

  std::shared_ptr<providers::ProviderRegistry> registry_ =
      std::make_shared<providers::ProviderRegistry>();
  platform::RecordingEventSink events_;
};

// What a result says, beside its times.
struct Outcome {
  std::string status;
  // Kept as JSON values and not as strings, so that null stays different from an empty text.
  ordered_json error_code;
  ordered_json error_detail;
  ordered_json response_preview;
  // Tells whether a first text time is there at all; its value changes from run to run and cannot
  // be compared.
  bool first_text;
};

Outcome outcome_of(const ordered_json& result) {
  // `at` throws when a key is missing, so a result that lacks one of these fields fails the test
  // and is not mistaken for one that holds null.
  return {result.at("status").get<std::string>(), result.at("error_code"),
          result.at("error_detail"), result.at("response_preview"),
          !result.at("first_text_ms").is_null()};
}

void expect_outcome(const ordered_json& result, const Outcome& expected, const std::string& label) {
  const std::string text = base::json::compact(result);
  // This assertion leaves the helper but not the test that called it. The table of early checks
  // therefore asks `is_object()` again before it reads further fields.
  ASSERT_TRUE(result.is_object()) << label << ": " << text;
  const Outcome got = outcome_of(result);
  EXPECT_EQ(got.status, expected.status) << label << ": " << text;
  EXPECT_EQ(got.error_code, expected.error_code) << label << ": " << text;
  EXPECT_EQ(got.error_detail, expected.error_detail) << label << ": " << text;
  EXPECT_EQ(got.response_preview, expected.response_preview) << label << ": " << text;
  EXPECT_EQ(got.first_text, expected.first_text) << label << ": " << text;
}

// The expected value for a field that the result holds as JSON null.
const ordered_json kNull = nullptr;
const std::string kNoVisibleText = "The model did not return visible text";

TEST_F(ModelTestCommandsTest, ConfigListsTheFixedParametersAndAllThirteenProviderTypes) {
  auto answer = call("get_model_test_config", ordered_json::object());
  // The answer is compared as text, so the order of the fields and of the provider types is part
  // of the contract. The adjacent raw literals join into one line without breaks.
  EXPECT_EQ(
      answer.body,
      R"({"default_prompt":"Say 1","max_prompt_chars":2000,"timeout_secs":120,"adapter_kinds":[)"
      R"({"provider_type":"openai","kinds":["chat","embedding"]},)"
      R"({"provider_type":"custom","kinds":["chat","embedding"]},)"
      R"({"provider_type":"openai_responses","kinds":["chat","embedding"]},)"
      R"({"provider_type":"deepseek","kinds":["chat","embedding"]},)"
      R"({"provider_type":"xai","kinds":["chat","embedding"]},)"
      R"({"provider_type":"glm","kinds":["chat","embedding"]},)"
      R"({"provider_type":"siliconflow","kinds":["chat","embedding","rerank"]},)"
      R"({"provider_type":"anthropic","kinds":["chat"]},)"
      R"({"provider_type":"gemini","kinds":["chat","embedding"]},)"
      R"({"provider_type":"jina","kinds":["rerank"]},)"
      R"({"provider_type":"cohere","kinds":["rerank"]},)"
      R"({"provider_type":"voyage","kinds":["rerank"]},)"
      R"({"provider_type":"bedrock","kinds":["chat"]}]})");
}

TEST_F(ModelTestCommandsTest, PassingChatTestAnswersTheWholeRecordAndSendsItsProgressInOrder) {
  // The reply comes in two pieces, `Hel` and `lo`. They have to be joined to `Hello` in the
  // preview, while `first_text` is reported once, for the first piece.
  FakeHttpServer server(sse_script({content("Hel"), content("lo"), finish("stop"), "[DONE]"}));
  const std::string provider_id = chat_provider(server);
  // Taken before the call, so `checked_at` may equal it within the same second but cannot be
  // smaller.
  const auto before = base::time::now_unix_seconds();
  auto result = test_chat(provider_id);

  ASSERT_TRUE(result.is_object()) << base::json::compact(result);
  std::vector<std::string> keys;
  // An ordered JSON object keeps its keys as they were written, so this list checks the order of
  // the record's fields and not just their presence.
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("test_id", "provider_id", "model_id", "status",
                                           "first_text_ms", "total_ms", "checked_at",
                                           "response_preview", "error_code", "error_detail"));
  EXPECT_EQ(result["test_id"], "t1");
  EXPECT_EQ(result["provider_id"], provider_id);
  EXPECT_EQ(result["model_id"], "m-chat");
  expect_outcome(result, {"passed", kNull, kNull, "Hello", true}, "passed");
  EXPECT_LE(result["first_text_ms"].get<std::uint64_t>(), result["total_ms"].get<std::uint64_t>());
  EXPECT_GE(result["checked_at"].get<std::int64_t>(), before);

  // The time is measured and so cannot be written down in advance. Building the expected message
  // from the result also proves that the record and the progress message carry the same number.
  const auto first_text_ms = result["first_text_ms"].get<std::uint64_t>();
  EXPECT_THAT(progress(),
              ::testing::ElementsAre(R"({"type":"registered","test_id":"t1"})",
                                     R"({"type":"request_started","test_id":"t1"})",
                                     R"({"type":"first_text","test_id":"t1","first_text_ms":)" +
                                         std::to_string(first_text_ms) + "}"));

  // The default prompt, streamed, as the provider's own wire format.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  // The key was stored encrypted, so finding it in plain form here shows that the command
  // decrypted it for the call.
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));
  auto body = base::json::parse(request.body).value();
  EXPECT_EQ(body["model"], "m-chat");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], base::json::parse(R"([{"role":"user","content":"Say 1"}])").value());
}

// Two things decide an outcome: how the stream ended, and whether it brought visible text. A reply
// cut by `length` is `incomplete` either way, but with text it keeps the preview and has no
// detail, and without text it says that none was visible.
TEST_F(ModelTestCommandsTest, ChatOutcomesFollowTheReply) {
  const std::string long_text(600 * 2, 'x');
  std::string long_accented;
  // Each of these characters takes two bytes in UTF-8. The 600 characters are 1200 bytes, and the
  // preview has to keep 500 characters, which are 1000 bytes; a cut that counted bytes would keep
  // half as much.
  for (int i = 0; i < 600; ++i) long_accented += "\u00e9";
  std::string preview_accented;
  for (int i = 0; i < 500; ++i) preview_accented += "\u00e9";

  static const std::string kDone = "[DONE]";
  // The split think tag arrives as `<thi`, then `nk>plan</think>  Ans`, then `wer`. The tag must
  // be recognised across the pieces and the blanks after it trimmed, which leaves `Answer`. Blank
  // text alone trims to nothing and so fails as `empty_result`, whereas thinking alone is
  // `thinking_only`.
  const struct {
    std::string label;
    std::vector<std::string> frames;
    Outcome expected;
  } cases[] = {
      {"visible text and stop",
       {content(" Hi "), finish("stop"), kDone},
       {"passed", kNull, kNull, "Hi", true}},
      {"think tags split over chunks, then text",
       {content("<thi"), content("nk>plan</think>  Ans"), content("wer"), finish("stop"), kDone},
       {"passed", kNull, kNull, "Answer", true}},
      {"preview cut to 500 characters",
       {content(long_accented), finish("stop"), kDone},
       {"passed", kNull, kNull, preview_accented, true}},
      {"only a think block",
       {content("<think>pondering</think>"), finish("stop"), kDone},
       {"incomplete", "thinking_only", kNoVisibleText, kNull, false}},
      {"only reasoning content",
       {reasoning("pondering"), finish("stop"), kDone},
       {"incomplete", "thinking_only", kNoVisibleText, kNull, false}},
      {"text cut by the output limit",
       {content("Partial"), finish("length"), kDone},
       {"incomplete", "output_limit", kNull, "Partial", true}},
      {"output limit without text",
       {reasoning("hm"), finish("length"), kDone},
       {"incomplete", "output_limit", kNoVisibleText, kNull, false}},
      {"unknown finish reason",
       {content("Odd"), finish("weird"), kDone},
       {"incomplete", "unknown_finish_reason", kNull, "Odd", true}},
      {"content filter",
       {content("Bad"), finish("content_filter"), kDone},
       {"failed", "content_filter", "The model filtered the response", "Bad", true}},
      {"tool call without text",
       {tool_call(), finish("tool_calls"), kDone},
       {"incomplete", "tool_calls", kNoVisibleText, kNull, false}},
      {"tool call with text",
       {content("Calling"), tool_call(), finish("tool_calls"), kDone},
       {"incomplete", "tool_calls", kNull, "Calling", true}},
      {"blank text only",
       {content("  \n "), finish("stop"), kDone},
       {"failed", "empty_result", kNoVisibleText, kNull, false}},
      {"text, then the stream ends without its end",
       {content("Half")},
       {"incomplete", "incomplete_stream", "Stream ended without a protocol terminal event", "Half",
        true}},
      {"nothing, then the stream ends",
       {},
       {"failed", "incomplete_stream", "Stream ended without a protocol terminal event", kNull,
        false}},
  };
  for (const auto& c : cases) {
    // A server's script is fixed when it is made, so each case gets its own server, and with the
    // new address its own provider.
    FakeHttpServer server(sse_script(c.frames));
    const std::string provider_id = chat_provider(server);
    expect_outcome(test_chat(provider_id), c.expected, c.label);
  }
}

TEST_F(ModelTestCommandsTest, ServiceErrorsShowTheKeyRedactedAndCut) {
  const std::string echoed = "Incorrect API key provided: " + std::string(kKey);
  // Counts requests and not connections, as the second test may reuse the first one's connection.
  // It is atomic because the script runs outside the test's own thread.
  std::atomic<int> answered{0};
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      // The second request gets a very long error body.
      const std::string body = answered++ == 0
                                   ? R"({"error":{"message":")" + echoed + R"("}})"
                                   : std::string(kKey) + std::string(5000, 'e') + std::string(kKey);
      // The first body quotes the key in the middle of a message. The second has it at both ends
      // of 5000 letters, so one copy falls in the part that is kept and the other far beyond the
      // cut.
      conn.respond(401, body, {{"Content-Type", "application/json"}});
    }
  });
  const std::string provider_id = chat_provider(server);

  auto result = test_chat(provider_id);
  ASSERT_TRUE(result.is_object()) << base::json::compact(result);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["error_code"], "provider");
  const auto detail = result["error_detail"].get<std::string>();
  EXPECT_THAT(detail, ::testing::StartsWith("Provider error: "));
  EXPECT_THAT(detail, ::testing::HasSubstr("401"));
  EXPECT_THAT(detail, ::testing::HasSubstr("Incorrect API key provided: [REDACTED]"));
  EXPECT_THAT(detail, ::testing::Not(::testing::HasSubstr(std::string(kKey))));
  // The service did answer, even if with an error, so the time of the call is kept.
  EXPECT_FALSE(result["total_ms"].is_null());

  auto long_result = test_chat(provider_id, "t2");
  const auto long_detail = long_result["error_detail"].get<std::string>();
  // The body alone is longer than 5000 characters, so the detail must be cut, and to exactly 2000.
  // The start of the body has to survive the cut with its key already replaced.
  EXPECT_EQ(long_detail.size(), 2000u);
  EXPECT_THAT(long_detail, ::testing::HasSubstr("[REDACTED]eee"));
  EXPECT_THAT(long_detail, ::testing::Not(::testing::HasSubstr(std::string(kKey))));
}

TEST_F(ModelTestCommandsTest, ChecksBeforeTheCallEndTheTestWithoutTimes) {
  // The server would answer each chat request well, so a check that let a case through would show
  // up as a passed test or in the request count after the table.
  FakeHttpServer server(sse_script({content("ok"), finish("stop"), "[DONE]"}));
  const std::string url = server.url("/v1");
  const std::string custom =
      add_provider(core::ProviderType::custom, url,
                   {model("m-chat"), model("m-voice", core::ModelType::Voice),
                    model("m-image", core::ModelType::Image)});
  const std::string anthropic = add_provider(
      core::ProviderType::anthropic, url,
      {model("claude", core::ModelType::Chat), model("embed", core::ModelType::Embedding)});
  const std::string jina = add_provider(core::ProviderType::jina, url, {model("m-chat")});
  const std::string keyless =
      add_provider(core::ProviderType::custom, url, {model("m-chat")}, std::nullopt);
  const std::string disabled_key = add_provider(core::ProviderType::custom, url, {model("m-chat")});
  // Edited in the database after the provider was stored. The key itself stays valid and is merely
  // switched off, and the answer must be the same as for a provider without keys.
  db_.exec("UPDATE provider_keys SET enabled = 0 WHERE provider_id = '" + disabled_key + "'");
  const std::string broken_key = add_provider(core::ProviderType::custom, url, {model("m-chat")});
  // The expected error follows from this text: its first character outside the base64 alphabet is
  // the hyphen, code 45, at offset 3 after `not`.
  db_.exec("UPDATE provider_keys SET key_encrypted = 'not-base64!' WHERE provider_id = '" +
           broken_key + "'");
  const std::string bad_headers = add_provider(core::ProviderType::custom, url, {model("m-chat")});
  // Valid JSON of the wrong shape: a list where a map of header names to values is needed.
  db_.exec("UPDATE providers SET custom_headers = '[1]' WHERE id = '" + bad_headers + "'");

  // One character over the limit of 2000. A prompt of exactly 2000 is accepted, which the trimming
  // test checks.
  const std::string too_long(2001, 'p');
  // Some cases hinge on small differences. `M-CHAT` is not found although `m-chat` exists, so ids
  // are matched with their case; ` High ` is trimmed in the message but still refused, where
  // `high` would be accepted. A model kind that the provider cannot serve is `unsupported` and not
  // `failed`.
  const struct {
    std::string label;
    ordered_json args;
    Outcome expected;
  } cases[] = {
      {"prompt over the limit",
       {{"providerId", custom}, {"modelId", "m-chat"}, {"prompt", "  " + too_long + "  "}},
       {"failed", "invalid_prompt", "model test prompt exceeds 2000 characters", kNull, false}},
      {"unknown reasoning level",
       {{"providerId", custom}, {"modelId", "m-chat"}, {"thinkingLevel", " High "}},
       {"failed", "invalid_reasoning", "unsupported reasoning level: High", kNull, false}},
      {"unknown provider",
       {{"providerId", "nope"}, {"modelId", "m-chat"}},
       {"failed", "provider", "Not found: Provider nope", kNull, false}},
      {"unknown template",
       {{"providerId", "builtin_nope"}, {"modelId", "m-chat"}},
       {"failed", "provider", "Not found: Built-in provider nope", kNull, false}},
      {"model not on the provider",
       {{"providerId", custom}, {"modelId", "M-CHAT"}},
       {"failed", "model_not_found", "Model not found on this provider", kNull, false}},
      {"voice model",
       {{"providerId", custom}, {"modelId", "m-voice"}},
       {"unsupported", "unsupported", kNull, kNull, false}},
      {"image model",
       {{"providerId", custom}, {"modelId", "m-image"}},
       {"unsupported", "unsupported", kNull, kNull, false}},
      {"embedding on anthropic",
       {{"providerId", anthropic}, {"modelId", "embed"}},
       {"unsupported", "unsupported", kNull, kNull, false}},
      {"chat on jina",
       {{"providerId", jina}, {"modelId", "m-chat"}},
       {"unsupported", "unsupported", kNull, kNull, false}},
      {"no key",
       {{"providerId", keyless}, {"modelId", "m-chat"}},
       {"failed", "no_active_key", "Not found: No active key for provider " + keyless, kNull,
        false}},
      {"every key disabled",
       {{"providerId", disabled_key}, {"modelId", "m-chat"}},
       {"failed", "no_active_key", "Not found: No active key for provider " + disabled_key, kNull,
        false}},
      {"key that does not decrypt",
       {{"providerId", broken_key}, {"modelId", "m-chat"}},
       {"failed", "provider", "Crypto error: Base64 decode failed: Invalid symbol 45, offset 3.",
        kNull, false}},
      {"custom headers that are no map",
       {{"providerId", bad_headers}, {"modelId", "m-chat"}},
       {"failed", "custom_headers",
        "Invalid custom headers: invalid type: sequence, expected a map", kNull, false}},
  };
  for (const auto& c : cases) {
    // The arguments are copied because the table is const. One test id serves all cases, which
    // works as each test gives its id back when it ends.
    ordered_json args = c.args;
    args["testId"] = "check";
    auto result = test_model(args);
    expect_outcome(result, c.expected, c.label);
    if (result.is_object()) {
      EXPECT_TRUE(result["total_ms"].is_null()) << c.label;
      // The result names the provider that was asked for, even when there is none with that id, as
      // for `nope` and `builtin_nope`.
      EXPECT_EQ(result["provider_id"], c.args["providerId"]) << c.label;
    }
  }
  // Together with the null total times above, this proves that each case ended before anything was
  // sent.
  EXPECT_EQ(server.requests().size(), 0u);

  // A check that passes reaches the adapter: the Anthropic adapter calls the
  // service, whose chat-completions stream is not the Messages protocol.
  auto later = test_model({{"testId", "later"}, {"providerId", anthropic}, {"modelId", "claude"}});
  expect_outcome(later,
                 {"failed", "provider", "Provider error: Malformed stream event", kNull, false},
                 "anthropic chat");
  EXPECT_EQ(server.requests().at(0).target, "/v1/messages");
  // This time a call was made, so its total time is present although the reply could not be used.
  EXPECT_FALSE(later["total_ms"].is_null());

  // Settings that cannot be read fail the test.
  db_.exec("INSERT INTO settings (key, value) VALUES ('font_size', '\"big\"')");
  auto unreadable = test_model({{"testId", "s"}, {"providerId", custom}, {"modelId", "m-chat"}});
  EXPECT_EQ(unreadable["error_code"], "settings");
  EXPECT_THAT(unreadable["error_detail"].get<std::string>(),
              ::testing::StartsWith("Validation error: Invalid stored application settings: "));
}

TEST_F(ModelTestCommandsTest, PromptAndLevelAreTrimmedAndABlankPromptMeansTheDefault) {
  FakeHttpServer server(sse_script({content("ok"), finish("stop"), "[DONE]"}));
  const std::string provider_id = chat_provider(server);
  std::string at_limit;
  // These 2000 characters are 4000 bytes. The limit counts characters, so the prompt just fits and
  // must be sent uncut.
  for (int i = 0; i < 2000; ++i) at_limit += "\u00e9";
  const struct {
    ordered_json prompt;
    std::string sent;
  } cases[] = {{" \n\t ", "Say 1"}, {"  Hi there ", "Hi there"}, {at_limit, at_limit}};
  for (const auto& c : cases) {
    // The level has blanks around it in each case and must be trimmed before it is looked up;
    // otherwise the test would end as `invalid_reasoning` and send no request.
    auto result = test_model({{"testId", "p"},
                              {"providerId", provider_id},
                              {"modelId", "m-chat"},
                              {"prompt", c.prompt},
                              {"thinkingLevel", "  high "}});
    EXPECT_EQ(result["status"], "passed") << base::json::compact(result);
    // The runs follow one another, so the last request the server recorded belongs to the run that
    // has just answered.
    auto body = base::json::parse(server.requests().back().body).value();
    EXPECT_EQ(body["messages"][0]["content"], c.sent);
  }
}

TEST_F(ModelTestCommandsTest, TestIdsAreCheckedAndFreedAfterTheAnswer) {
  FakeHttpServer server(sse_script({content("ok"), finish("stop"), "[DONE]"}));
  const std::string provider_id = chat_provider(server);
  // An empty id, a blank one and one of 129 characters, which is one more than the longest
  // accepted id of 128.
  for (const std::string& id : {std::string(""), std::string(" \t "), std::string(129, 'i')}) {
    // A bad id is turned down before there is a test to report on, so the answer is an error text
    // without a record, and no progress is sent.
    EXPECT_EQ(test_chat(provider_id, id), "Invalid model test ID") << id.size();
  }
  EXPECT_TRUE(progress().empty());
  const std::string longest(128, 'i');
  EXPECT_EQ(test_chat(provider_id, longest)["status"], "passed");
  // Using the same id again works only because the first run gave it up before its answer came
  // back; otherwise this call would be told that the id is already registered.
  EXPECT_EQ(test_chat(provider_id, longest)["status"], "passed");
}

TEST_F(ModelTestCommandsTest, BuiltInTemplateIsStoredFirstAndNamedInTheResult) {
  // The prefix `builtin_` names a template, which the command first stores as a provider with an
  // id of its own. The template brings no key, so the test ends at `no_active_key` and does not
  // call the service.
  auto result =
      test_model({{"testId", "b"}, {"providerId", "builtin_openai"}, {"modelId", "gpt-4.1"}});
  const std::string stored = db_.value("SELECT id FROM providers WHERE builtin_id = 'openai'");
  EXPECT_EQ(result["provider_id"], stored);
  EXPECT_NE(stored, "builtin_openai");
  expect_outcome(
      result,
      {"failed", "no_active_key", "Not found: No active key for provider " + stored, kNull, false},
      "template");
}

TEST_F(ModelTestCommandsTest, EmbeddingAndRerankTestsCheckTheAnswerShape) {
  // The request holds a single text, so exactly one vector with at least one number, or one score
  // for document 0, counts as an answer. The preview of three numbers is `dim 3`, and the score
  // 0.97314 is shown with four decimals as `score 0.9731`.
  const struct {
    std::string label;
    core::ProviderType type;
    core::ModelType model_type;
    std::string answer;
    Outcome expected;
  } cases[] = {
      {"one vector",
       core::ProviderType::custom,
       core::ModelType::Embedding,
       R"({"data":[{"embedding":[0.5,-1.25,2],"index":0}]})",
       {"passed", kNull, kNull, "dim 3", false}},
      {"two vectors",
       core::ProviderType::custom,
       core::ModelType::Embedding,
       R"({"data":[{"embedding":[0.5],"index":0},{"embedding":[0.5],"index":1}]})",
       {"failed", "empty_result", "Embedding response was empty or invalid", kNull, false}},
      {"empty vector",
       core::ProviderType::custom,
       core::ModelType::Embedding,
       R"({"data":[{"embedding":[],"index":0}]})",
       {"failed", "empty_result", "Embedding response was empty or invalid", kNull, false}},
      {"one score",
       core::ProviderType::siliconflow,
       core::ModelType::Rerank,
       R"({"results":[{"index":0,"relevance_score":0.97314}]})",
       {"passed", kNull, kNull, "score 0.9731", false}},
      {"score of another document",
       core::ProviderType::siliconflow,
       core::ModelType::Rerank,
       R"({"results":[{"index":1,"relevance_score":0.5}]})",
       {"failed", "empty_result", "Rerank response was empty or invalid", kNull, false}},
      {"no results",
       core::ProviderType::siliconflow,
       core::ModelType::Rerank,
       R"({"results":[]})",
       {"failed", "empty_result", "Rerank response was empty or invalid", kNull, false}},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference is fine here, as the server is destroyed at the end of this
    // turn of the loop while the table lives on.
    FakeHttpServer server([&](FakeConnection& conn) {
      while (conn.read_request())
        conn.respond(200, c.answer, {{"Content-Type", "application/json"}});
    });
    const std::string provider_id =
        add_provider(c.type, server.url("/v1"), {model("m", c.model_type)});
    // The turns share one progress channel, so the earlier messages have to go or the count of two
    // below would be wrong.
    events_.clear();
    auto result = test_model({{"testId", "e"}, {"providerId", provider_id}, {"modelId", "m"}});
    expect_outcome(result, c.expected, c.label);
    // Answers of the wrong shape keep their total time as well, since the call itself was
    // completed.
    EXPECT_FALSE(result["total_ms"].is_null()) << c.label;
    EXPECT_EQ(progress().size(), 2u) << c.label;  // no first_text
    ASSERT_EQ(server.requests().size(), 1u) << c.label;
    auto body = base::json::parse(server.requests()[0].body).value();
    if (c.model_type == core::ModelType::Embedding) {
      EXPECT_EQ(server.requests()[0].target, "/v1/embeddings");
      EXPECT_EQ(body["input"], base::json::parse(R"(["Tarsk model test"])").value())
          << base::json::compact(body);
    } else {
      EXPECT_EQ(server.requests()[0].target, "/v1/rerank");
      EXPECT_EQ(body["query"], "Tarsk model test");
      EXPECT_EQ(body["documents"], base::json::parse(R"(["Tarsk model test"])").value());
      EXPECT_EQ(body["top_n"], 1);
    }
  }
}

TEST_F(ModelTestCommandsTest, TimeLimitEndsTheCallAndKeepsWhatItMeasured) {
  // Sends one piece of text and then stalls, so the limit strikes in the middle of a reply. What
  // was measured up to then, the first text time and the preview, must still be in the result.
  FakeHttpServer chat(stalling_script({content("Hel")}));
  const std::string chat_id = chat_provider(chat);
  auto ignore = [](const ordered_json&) -> std::expected<void, std::string> { return {}; };
  auto result = run({"slow", chat_id, "m-chat", std::nullopt, std::nullopt}, ignore, 400ms);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, ModelTestStatus::Timeout);
  EXPECT_EQ(result->error_code, "timeout");
  EXPECT_EQ(result->error_detail, std::nullopt);
  // An exact comparison is possible because a timed-out test reports the limit itself as its
  // total, not the slightly longer time that really passed.
  EXPECT_EQ(result->total_ms, 400u);
  EXPECT_TRUE(result->first_text_ms);
  EXPECT_EQ(result->response_preview, "Hel");
  EXPECT_TRUE(chat.requests().size() == 1);

  // Reads the request but does not answer at all, to show that the limit also ends the wait for a
  // reply that is not streamed.
  FakeHttpServer embed([](FakeConnection& conn) {
    if (conn.read_request()) conn.wait_for_disconnect(20s);
  });
  const std::string embed_id = add_provider(core::ProviderType::custom, embed.url("/v1"),
                                            {model("e", core::ModelType::Embedding)});
  const auto started = std::chrono::steady_clock::now();
  auto stalled = run({"slow", embed_id, "e", std::nullopt, std::nullopt}, ignore, 300ms);
  // The server would hold on for 20 seconds, so returning within 5 proves that the limit ended the
  // call and not the server. The wide margin above 300 ms allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, ModelTestStatus::Timeout);
  EXPECT_EQ(stalled->total_ms, 300u);
  EXPECT_EQ(stalled->response_preview, std::nullopt);
}

TEST_F(ModelTestCommandsTest, CancelDuringTheReplyStopsTheStreamAndKeepsThePreview) {
  testing::Signal left;
  FakeHttpServer server(stalling_script({content("Hel")}, &left));
  const std::string provider_id = chat_provider(server);
  // `test_model` blocks until the test is over, so it runs on another thread while this one
  // watches the progress and cancels.
  auto running = std::async(std::launch::async, [&] { return test_chat(provider_id, "c1"); });
  // The third message is `first_text`, so waiting for it makes sure that `Hel` has arrived and the
  // preview can be kept. The loop gives up after 500 turns of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && progress().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(progress().size(), 3u);

  // Cancelling an id that no test has is not an error and answers `null` just like a hit. The wait
  // of 200 ms that follows has to run out, which shows that the running test was left alone.
  EXPECT_EQ(call("cancel_model_test", {{"testId", "other"}}).body, "null");
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(call("cancel_model_test", {{"testId", "c1"}}).body, "null");
  auto result = running.get();
  expect_outcome(result, {"cancelled", "cancelled", kNull, "Hel", true}, "cancelled");
  EXPECT_FALSE(result["total_ms"].is_null());
  // Cancelling sends no progress message of its own; the caller learns of it from the result.
  EXPECT_EQ(progress().size(), 3u);
  EXPECT_TRUE(left.wait(5s));  // the transfer was dropped
}

TEST_F(ModelTestCommandsTest, SecondTestOfTheSameModelIsRefusedWhileTheFirstRuns) {
  // The first connection stalls; later ones answer at once.
  FakeHttpServer server([](FakeConnection& conn) {
    // Goes by connection and not by request. The first test occupies connection 0 for as long as
    // it runs, so a later test has to come in on another one and is answered at once.
    const bool first = conn.index() == 0;
    while (conn.read_request()) {
      conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      if (first) {
        conn.wait_for_disconnect(20s);
        return;
      }
      conn.write_sse(content("ok"));
      conn.write_sse(finish("stop"));
      conn.write_sse("[DONE]");
      conn.end_chunks();
    }
  });
  const std::string provider_id = chat_provider(server);
  auto first = std::async(std::launch::async, [&] { return test_chat(provider_id, "first"); });
  // A request at the server means that the first test has registered its id and claimed its model.
  // Without this wait the calls below could overtake it and would not be refused.
  ASSERT_TRUE(server.wait_for_requests(1));

  // The two refusals differ. A repeated id cannot be registered, so the command answers with an
  // error text. A new id for the same model is registered and sends that one message, then finds
  // the pair taken and ends with a `failed` record.
  EXPECT_EQ(test_chat(provider_id, "first"), "Model test ID is already registered");
  auto second = test_model({{"testId", "second"},
                            {"providerId", provider_id},
                            {"modelId", "m-chat"},
                            {"onEvent", "channel:second"}});
  expect_outcome(
      second,
      {"failed", "already_running", "A test for this model is already running", kNull, false},
      "second");
  EXPECT_EQ(progress("second"),
            std::vector<std::string>{R"({"type":"registered","test_id":"second"})"});

  EXPECT_EQ(call("cancel_model_test", {{"testId", "first"}}).body, "null");
  // `get` waits until the first test has answered, and by then it has released its id and pair, so
  // the next call can use both again.
  EXPECT_EQ(first.get()["status"], "cancelled");
  // The pair and the id are free again.
  EXPECT_EQ(test_chat(provider_id, "first")["status"], "passed");
}

TEST_F(ModelTestCommandsTest, ProgressThatCannotBeDeliveredEndsTheTest) {
  FakeHttpServer server(sse_script({content("Hello"), finish("stop"), "[DONE]"}));
  const std::string provider_id = chat_provider(server);
  const ModelTestRequest request{"p", provider_id, "m-chat", std::nullopt, std::nullopt};
  // Makes a sink that accepts messages until one of the given type comes and fails on that one,
  // like a channel that closes at this point. The type is copied into the sink, as the sink is
  // used after this call has returned.
  const auto closed_at = [](std::string type) {
    return [type](const ordered_json& message) -> std::expected<void, std::string> {
      if (message["type"] == type) return std::unexpected("channel closed");
      return {};
    };
  };

  // Failure at the very first message ends the run with an error and no record. From the next
  // message on, the same failure gives a `cancelled` record with the code `progress_closed`.
  EXPECT_EQ(run(request, closed_at("registered")).error(),
            "Failed to register model test progress: channel closed");

  auto started = run(request, closed_at("request_started"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, ModelTestStatus::Cancelled);
  EXPECT_EQ(started->error_code, "progress_closed");
  // The message that failed announces the request, so no call had been timed yet. In the next run
  // the call is under way when the sink fails, and both times are present.
  EXPECT_EQ(started->total_ms, std::nullopt);

  auto first_text = run(request, closed_at("first_text"));
  ASSERT_TRUE(first_text);
  EXPECT_EQ(first_text->status, ModelTestStatus::Cancelled);
  EXPECT_EQ(first_text->error_code, "progress_closed");
  EXPECT_TRUE(first_text->first_text_ms);
  EXPECT_TRUE(first_text->total_ms);
  EXPECT_EQ(first_text->response_preview, std::nullopt);  // the text that came before it

  // A cancel that comes before the call: no times at all, and no request.
  const std::size_t requests = server.requests().size();
  // The id is registered before the first message goes out, so the sink can cancel its own test
  // from inside. It reports success, so it is the cancel flag and not a lost message that ends the
  // test, and the code is `cancelled`.
  auto cancel_on_register = [&](const ordered_json&) -> std::expected<void, std::string> {
    cancel_registered_model_test(state_->model_tests, "p");
    return {};
  };
  auto cancelled = run(request, cancel_on_register);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, ModelTestStatus::Cancelled);
  EXPECT_EQ(cancelled->error_code, "cancelled");
  EXPECT_EQ(cancelled->total_ms, std::nullopt);
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(ModelTestRegistryTest, PairTakenOverByAnotherTestStaysWhenTheFirstLeaves) {
  Guarded<ModelTestRegistry> registry;
  auto a = ModelTestRegistration::add(registry, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->claim_pair("p", "m"), ModelTestRegistration::PairClaim::Claimed);
  auto b = ModelTestRegistration::add(registry, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->claim_pair("p", "m"), ModelTestRegistration::PairClaim::Busy);
  // Being refused one pair does not spoil the registration: b can still claim a pair that is free.
  EXPECT_EQ(b->claim_pair("p", "other"), ModelTestRegistration::PairClaim::Claimed);

  // A pair handed to b behind a's back (a registration that vanished) stays b's.
  registry.with([](ModelTestRegistry& r) {
    r.active_pairs[{"p", "m"}] = "b";
    r.tests.erase("b");
  });
  // The pair of `q` and `m` is free, yet the claim is refused, because the id b is no longer in
  // the registry. A claim without an id would leave a pair that no test stands for.
  EXPECT_EQ(b->claim_pair("q", "m"), ModelTestRegistration::PairClaim::NotRegistered);
  // Here a still counts the pair of `p` and `m` as its own, while the registry names b. Releasing
  // must compare the stored id before it removes the pair, or it would free a model that b is
  // testing.
  a->release();
  registry.with([](const ModelTestRegistry& r) {
    EXPECT_FALSE(r.tests.contains("a"));
    // The assertion comes before `at`, which throws for a missing pair. It leaves the lambda
    // alone, and the test goes on after it.
    ASSERT_TRUE(r.active_pairs.contains({"p", "m"}));
    EXPECT_EQ(r.active_pairs.at({"p", "m"}), "b");
  });

  // Cancelling sets only the named test's flag.
  auto c = ModelTestRegistration::add(registry, "c");
  auto d = ModelTestRegistration::add(registry, "d");
  cancel_registered_model_test(registry, "c");
  // No test is called `C`, so this call finds nothing to cancel and has to return quietly.
  cancel_registered_model_test(registry, "C");
  EXPECT_TRUE(c->cancel_token().stop_requested());
  EXPECT_FALSE(d->cancel_token().stop_requested());
}

}  // namespace
}  // namespace tarsk::app
