// The Bedrock adapter against the loopback Bedrock fake, which checks every
// request's SigV4 signature with botocore (tests/support/fake_bedrock.py).
#include "providers/bedrock/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/json/parse.hpp"
#include "providers/bedrock/client.hpp"
#include "tests/support/fake_bedrock.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id contains a ":", so any path built from it shows whether the model id was percent-encoded
// before signing and sending.
constexpr std::string_view kClaude = "anthropic.claude-3-5-sonnet-20240620-v1:0";

// One fake serves the whole suite, and nothing in SetUp resets its request counts, so the counts
// asserted below are running totals. A new test that posts to a path counted elsewhere can
// therefore change another test's result; give it a model id of its own.
class BedrockAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the raw static pointer here, and TearDownTestSuite gives it back with
    // delete. The session token becomes part of the suite's credential, which is why the
    // hand-written credential in CallFailures repeats it.
    fake_ = testing::FakeBedrock::start({.session_token = "session-tok"}).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a fake that did not start is reported by
    // each test instead of being dereferenced. The endpoint variable can be set this late because
    // bedrock_client reads it anew on every call.
    ASSERT_NE(fake_, nullptr) << "the Bedrock fake (python3 with botocore) did not start";
    ::setenv("TARSK_BEDROCK_ENDPOINT_URL", fake_->url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TARSK_BEDROCK_ENDPOINT_URL"); }

  // A context that works as it stands; the failure tests spoil one or two fields of a fresh copy.
  static ProviderRequestContext context() {
    ProviderRequestContext ctx;
    ctx.api_key = fake_->stored_credential();
    ctx.provider_id = "aws";
    // The spaces are deliberate: the region goes into the signing scope, so requests made with
    // this context depend on it being trimmed to "us-east-1" first.
    ctx.aws_region = " us-east-1 ";
    return ctx;
  }

  static core::ChatRequest request(std::string_view model) {
    core::ChatRequest request;
    request.model = std::string(model);
    request.messages = {core::text_message("system", "Be brief."),
                        core::text_message("user", "Hi")};
    return request;
  }

  // Collects chunks and errors alike until the stream ends, so callers find a failure as the last
  // item rather than as a separate result.
  static std::vector<ChunkItem> drain(ChunkStream stream) {
    std::vector<ChunkItem> items;
    for (;;) {
      // The 20 s deadline is renewed for each item, so it bounds one wait and not the whole
      // stream.
      auto next = stream.next(StreamClock::now() + 20s);
      if (next.kind == ChunkStream::Next::Kind::End) return items;
      if (next.kind == ChunkStream::Next::Kind::TimedOut) {
        // ADD_FAILURE does not stop the test; the items received so far are returned, and the
        // caller's own size check still runs.
        ADD_FAILURE() << "stream stalled";
        return items;
      }
      items.push_back(std::move(*next.item));
    }
  }

  static testing::FakeBedrock* fake_;
  // A non-static member, so each test has its own guard, built before SetUp and destroyed after
  // TearDown. ProxyChoices changes the proxy variables and does not reset them in its own body.
  testing::ProxyEnvironmentGuard proxy_environment_;
};

testing::FakeBedrock* BedrockAdapterTest::fake_ = nullptr;

TEST_F(BedrockAdapterTest, ConverseReply) {
  auto reply = BedrockAdapter().chat(context(), request(kClaude));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->id, "bedrock-" + std::string(kClaude));
  EXPECT_EQ(reply->model, kClaude);
  EXPECT_EQ(reply->content, "Hello");
  EXPECT_FALSE(reply->thinking);
  ASSERT_TRUE(reply->tool_calls);
  ASSERT_EQ(reply->tool_calls->size(), 1u);
  const core::ToolCall& call = reply->tool_calls->front();
  EXPECT_EQ(call.id, "tooluse_1");
  EXPECT_EQ(call.type, "function");
  EXPECT_EQ(call.function.name, "lookup");
  // Both sides are parsed before comparing, so key order and spacing in the serialized arguments
  // do not matter. Numbers, booleans, null and nesting must still survive the conversion.
  EXPECT_EQ(*base::json::parse(call.function.arguments),
            *base::json::parse(R"({"x":1.5,"list":[true,null]})"));
  // 12 + 4 is 16, not 20, so this would fail if the adapter summed the two counts instead of
  // passing on the reported total.
  EXPECT_EQ(reply->usage, (core::TokenUsage{12, 4, 20}));  // the service's total
  // The ":" of the model id went out as one encoded label (and was signed so).
  EXPECT_EQ(fake_->requests_to("/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse"), 1u);
}

// The cases fail at different stages: before anything is sent, in the service's answer, or while a
// successful reply is converted. Only the last kind names its cause; every refusal by the service
// gives the same category text.
TEST_F(BedrockAdapterTest, CallFailures) {
  // The credential is well formed, so it passes the parser and the call fails only when the
  // service checks the signature.
  auto wrong_secret = [] {
    ProviderRequestContext ctx = context();
    ctx.api_key = R"({"version":1,"kind":"aws_sigv4","access_key_id":"AKIDEXAMPLE",)"
                  R"("secret_access_key":"wrong","session_token":"session-tok"})";
    return ctx;
  };
  // Region and credential are both unusable, so the error text tells which one is checked first.
  // The two spaces trim to an empty region, which counts as missing.
  auto no_region = [] {
    ProviderRequestContext ctx = context();
    ctx.aws_region = "  ";
    ctx.api_key = "not a credential";
    return ctx;
  };
  const struct {
    std::string_view name;
    ProviderRequestContext ctx;
    std::string_view model;
    std::string_view error;
  } cases[] = {
      {"unknown model", context(), "unknown-model",
       "Provider error: AWS Bedrock request failed: service error"},
      {"signature refused", wrong_secret(), kClaude,
       "Provider error: AWS Bedrock request failed: service error"},
      {"reasoning block", context(), "reasoning",
       "Provider error: AWS Bedrock does not support reasoning content persistence"},
      {"no output", context(), "no-output", "Provider error: Bedrock returned no message output"},
      {"region before credential", no_region(), kClaude,
       "Validation error: AWS Region is required for Bedrock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = BedrockAdapter().chat(c.ctx, request(c.model));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), c.error);
    // Neither the secret nor the signature shows in the error.
    EXPECT_THAT(reply.error().display(), ::testing::Not(HasSubstr("wJalrXUtnFEMI")));
  }
  EXPECT_EQ(BedrockAdapter().embed(context(), {}).error().display(),
            "Provider error: AWS Bedrock embeddings are not supported");
}

// The back-off waits are real, so this test takes as long as the delays between attempts. The
// order of the calls matters, because the later count includes the earlier request.
TEST_F(BedrockAdapterTest, ThrottlingIsRetriedUnlessRetriesAreDisabled) {
  auto once = single_attempt_bedrock_adapter().chat(context(), request("throttled"));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().display(), "Provider error: AWS Bedrock request failed: service error");
  EXPECT_EQ(fake_->requests_to("/model/throttled/converse"), 1u);

  // The fake throttles only the first request of "throttled-once".
  auto retried = BedrockAdapter().chat(context(), request("throttled-once"));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(fake_->requests_to("/model/throttled-once/converse"), 2u);

  // Every attempt is throttled, so all three default attempts are used. The path already had one
  // request from the single-attempt call, which makes the total 1 + 3 = 4.
  auto always = BedrockAdapter().chat(context(), request("throttled"));
  ASSERT_FALSE(always);
  EXPECT_EQ(always.error().display(), "Provider error: AWS Bedrock request failed: service error");
  EXPECT_EQ(fake_->requests_to("/model/throttled/converse"), 1u + 3u);

  // A stop ends the back-off wait.
  std::stop_source stop;
  // The stop is requested before the call begins. Only failure is asserted, not its text: send
  // reports a dispatch failure if the HTTP layer cancels, but the last service error if the stop
  // is first noticed in the back-off wait.
  stop.request_stop();
  ProviderRequestContext stopped = context();
  stopped.stop = stop.get_token();
  EXPECT_FALSE(BedrockAdapter().chat(stopped, request("throttled")));
}

TEST_F(BedrockAdapterTest, StreamedReplies) {
  auto text = drain(BedrockAdapter().chat_stream(context(), request("stream-text")));
  // Two content chunks and one closing chunk: usage and finish reason come with the item marked
  // done, not with the text.
  ASSERT_EQ(text.size(), 3u);
  ASSERT_TRUE(text[2]) << text[2].error().display();
  EXPECT_EQ(text[0]->content, "Hel");
  EXPECT_EQ(text[1]->content, "lo");
  EXPECT_TRUE(text[2]->done);
  EXPECT_EQ(text[2]->usage, (core::TokenUsage{10, 5, 15}));
  EXPECT_EQ(text[2]->finish_reason, core::FinishReason::Stop);

  auto tools = drain(BedrockAdapter().chat_stream(context(), request("stream-tools")));
  // A stream with only tool calls yields a single item. It holds both calls with their complete
  // arguments, so a consumer never has to join argument fragments.
  ASSERT_EQ(tools.size(), 1u);
  ASSERT_TRUE(tools[0]) << tools[0].error().display();
  // Unlike in ConverseReply, the arguments are compared as exact text, so a change in spacing or
  // key order fails here.
  EXPECT_EQ(tools[0]->tool_calls,
            (std::vector<core::ToolCall>{
                {"tooluse_a", "function", {"get_weather", R"({"city":"Oslo","days":[1,2]})"}},
                {"tooluse_b", "function", {"get_time", R"({"zone":"UTC"})"}}}));
  EXPECT_EQ(tools[0]->usage, (core::TokenUsage{0, 7, 7}));
  EXPECT_EQ(tools[0]->finish_reason, core::FinishReason::ToolCalls);
}

// chat_stream returns a stream and not a Result, so even a failure before the first frame arrives
// as an item. In every case the error must be the last item, after the chunks already delivered.
TEST_F(BedrockAdapterTest, StreamFailures) {
  const struct {
    std::string_view model;
    // Content chunks expected ahead of the error. For "stream-no-stop" the value 2 means three
    // items in all: two chunks, then the error for the missing end.
    std::size_t chunks_before;
    std::string_view error;
  } cases[] = {
      {"stream-exception", 1, "Provider error: Bedrock stream failed: service error"},
      {"stream-bad-crc", 1, "Provider error: Bedrock stream failed: response error"},
      {"stream-huge-frame", 1, "Provider error: Bedrock stream failed: response error"},
      {"stream-no-stop", 2, "Provider error: Stream ended without a protocol terminal event"},
      {"stream-reasoning", 0,
       "Provider error: AWS Bedrock does not support reasoning content persistence"},
      {"unknown-model", 0, "Provider error: AWS Bedrock request failed: service error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto items = drain(BedrockAdapter().chat_stream(context(), request(c.model)));
    // Lists what arrived, for the message of the size check; without it a wrong count would not
    // tell which error or chunk was unexpected.
    std::string seen;
    for (const auto& item : items) seen += (item ? "chunk; " : item.error().display() + "; ");
    ASSERT_EQ(items.size(), c.chunks_before + 1) << seen;
    for (std::size_t i = 0; i < c.chunks_before; ++i) EXPECT_TRUE(items[i] && items[i]->content);
    ASSERT_FALSE(items.back());
    EXPECT_EQ(items.back().error().display(), c.error);
  }
  ProviderRequestContext no_region = context();
  // An absent region gives the same error as the blank one in CallFailures, here as the only item
  // of the stream.
  no_region.aws_region.reset();
  auto items = drain(BedrockAdapter().chat_stream(no_region, request("stream-text")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().display(), "Validation error: AWS Region is required for Bedrock");
}

TEST_F(BedrockAdapterTest, ListsActiveStreamingTextModels) {
  auto models = BedrockAdapter().list_models(context());
  ASSERT_TRUE(models) << models.error().display();
  // The size check guards the indexing below and also shows that models failing the filter were
  // left out.
  ASSERT_EQ(models->size(), 2u);
  const core::Model& claude = (*models)[0];
  EXPECT_EQ(claude.model_id, kClaude);
  EXPECT_EQ(claude.name, "Claude 3.5 Sonnet");
  EXPECT_EQ(claude.group_name, "Anthropic");
  EXPECT_EQ(claude.provider_id, "aws");
  EXPECT_EQ(claude.model_type, core::ModelType::Chat);
  EXPECT_EQ(claude.capabilities,
            (std::vector{core::ModelCapability::TextChat, core::ModelCapability::Vision}));
  const core::Model& llama = (*models)[1];
  EXPECT_EQ(llama.model_id, "meta.llama3-8b-instruct-v1:0");
  // This model is listed under its own id and without a group, so code using the list must accept
  // an empty group_name.
  EXPECT_EQ(llama.name, llama.model_id);
  EXPECT_FALSE(llama.group_name);
  EXPECT_EQ(llama.capabilities, std::vector{core::ModelCapability::TextChat});
  // value_or(false) makes an error result fail the expectation in the same way as a rejected key.
  EXPECT_TRUE(BedrockAdapter().validate_key(context()).value_or(false));
}

// Calls bedrock_client directly, so the refusals are seen without any request. Cases with several
// bad settings pin down the order of the checks: region, then credential, then proxy.
TEST_F(BedrockAdapterTest, ClientSettingsAreCheckedInOrder) {
  // An empty key means "keep the fake's valid credential", so a case can reach the proxy checks
  // without spelling one out.
  auto with = [](std::optional<std::string> region, std::string key,
                 std::optional<core::ProviderProxyConfig> proxy) {
    ProviderRequestContext ctx = context();
    ctx.aws_region = std::move(region);
    if (!key.empty()) ctx.api_key = std::move(key);
    ctx.proxy_config = std::move(proxy);
    return ctx;
  };
  using Proxy = core::ProviderProxyConfig;
  const struct {
    std::string_view name;
    ProviderRequestContext ctx;
    std::string_view error;
  } cases[] = {
      {"no region", with(std::nullopt, "{", Proxy{"socks5", {}, {}}),
       "Validation error: AWS Region is required for Bedrock"},
      {"region naming another host", with("x.example.com/", "", std::nullopt),
       "Validation error: Invalid AWS Region: x.example.com/"},
      {"credential before proxy",
       with("us-east-1",
            R"({"version":2,"kind":"aws_sigv4",)"
            R"("access_key_id":"a","secret_access_key":"s"})",
            Proxy{"socks5", {}, {}}),
       "Validation error: Unsupported AWS credential data version"},
      {"version beyond 8 bits",
       with("us-east-1",
            R"({"version":300,"kind":"aws_sigv4",)"
            R"("access_key_id":"a","secret_access_key":"s"})",
            std::nullopt),
       "Validation error: Invalid AWS credential data"},
      {"socks5", with("us-east-1", "", Proxy{"socks5", "127.0.0.1", 1080}),
       "Provider error: AWS Bedrock does not support SOCKS5 proxy configuration"},
      {"HTTP in capitals", with("us-east-1", "", Proxy{"HTTP", "127.0.0.1", 8080}),
       "Provider error: Unsupported Bedrock proxy type: HTTP"},
      {"http without address", with("us-east-1", "", Proxy{"http", " ", 8080}),
       "Validation error: HTTP proxy address is required"},
      {"http without port", with("us-east-1", "", Proxy{"http", "10.0.0.1", std::nullopt}),
       "Validation error: HTTP proxy port is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clients = bedrock_client(c.ctx, false);
    ASSERT_FALSE(clients);
    EXPECT_EQ(clients.error().display(), c.error);
  }

  ::unsetenv("TARSK_BEDROCK_ENDPOINT_URL");
  auto clients = bedrock_client(with(" eu-west-1 ", "", Proxy{"http", " 10.0.0.1 ", 8080}), true);
  ASSERT_TRUE(clients) << clients.error().display();
  EXPECT_EQ(clients->runtime.base_url(), "https://bedrock-runtime.eu-west-1.amazonaws.com");
  EXPECT_EQ(clients->control.base_url(), "https://bedrock.eu-west-1.amazonaws.com");
  EXPECT_EQ(clients->runtime.max_attempts(), 1u);
  EXPECT_EQ(clients->runtime.http().proxy(), base::http::ProxySettings::http("10.0.0.1", 8080));
}

TEST_F(BedrockAdapterTest, ProxyChoices) {
  auto proxy = testing::ProxyProcess::start_tinyproxy(testing::tinyproxy_program());
  ASSERT_NE(proxy, nullptr) << "tinyproxy did not start";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());

  // "http": every request goes through the proxy.
  ProviderRequestContext through = context();
  through.proxy_config = core::ProviderProxyConfig{"http", "127.0.0.1", proxy->port()};
  auto models = BedrockAdapter().list_models(through);
  ASSERT_TRUE(models) << models.error().display();
  // The list call would also succeed over a direct connection, so the proxy's own log is what
  // proves the route.
  EXPECT_THAT(proxy->log(), HasSubstr("foundation-models"));

  // No proxy record: direct, even with proxy variables pointing nowhere.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("http_proxy", dead.c_str(), 1);
  // Success is the proof here: had the variables been followed, the connection would have gone to
  // a port where nothing listens.
  EXPECT_TRUE(BedrockAdapter().list_models(context()));
  // "system" follows the variables, which lead nowhere.
  ProviderRequestContext system = context();
  system.proxy_config = core::ProviderProxyConfig{"system", {}, {}};
  // A dispatch failure is retried, so the single-attempt adapter keeps this case from sitting
  // through two back-off waits.
  auto refused = single_attempt_bedrock_adapter().list_models(system);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Provider error: AWS Bedrock request failed: dispatch failure");
}

}  // namespace
}  // namespace tarsk::providers
