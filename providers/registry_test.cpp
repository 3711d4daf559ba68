// The adapter registry: its thirteen entries, lookups, the entries of the
// types not in this build, and the interface's default operations.

#include "providers/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/types/provider_type.hpp"
#include "providers/anthropic/adapter.hpp"
#include "providers/bedrock/adapter.hpp"
#include "providers/gemini/adapter.hpp"
#include "providers/http_client.hpp"
#include "providers/rerank/rerank_adapter.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// The one item a stream gives before it ends (the stream must end after it).
ChunkItem only_item(ChunkStream stream) {
  // Both waits are bounded, ten seconds for the item and one for the end, so a stalled stream
  // shows up as a wrong kind and not as a hung test.
  auto first = stream.next(StreamClock::now() + 10s);
  EXPECT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  EXPECT_EQ(stream.next(StreamClock::now() + 1s).kind, ChunkStream::Next::Kind::End);
  // A failed EXPECT does not leave the function, so the empty case still needs a guard before the
  // dereference. The error made up here also fails the caller's own comparison of the text.
  if (!first.item) return std::unexpected(core::CoreError::provider("no item"));
  return std::move(*first.item);
}

// Checks the key order, that each known provider type has an adapter of its own, and that near
// misses of a key find nothing.
TEST(ProviderRegistryTest, ThirteenEntriesInTheFixedOrder) {
  ProviderRegistry registry;
  // The order is spelled out again because keys() returns kRegistryKeys itself: comparing it with
  // that constant would hold whatever the constant said.
  EXPECT_EQ(std::vector<std::string>(registry.keys().begin(), registry.keys().end()),
            (std::vector<std::string>{"openai", "custom", "openai_responses", "deepseek", "xai",
                                      "glm", "siliconflow", "anthropic", "bedrock", "gemini",
                                      "jina", "cohere", "voyage"}));
  // Collecting pointers in a set catches two types that share one adapter: with twelve different
  // adapters for thirteen types the size would be 12.
  std::set<const ProviderAdapter*> distinct;
  for (core::ProviderType type : core::ProviderType::all()) {
    const ProviderAdapter* adapter = registry.get(type.as_str());
    EXPECT_NE(adapter, nullptr) << type.as_str();
    distinct.insert(adapter);
  }
  EXPECT_EQ(distinct.size(), kRegistryKeys.size());
  EXPECT_NE(registry.get("openai_responses"), registry.get("openai"));
  EXPECT_NE(registry.get("custom"), registry.get("openai"));
  // These differ from a real key by case, by one trailing space, by being empty, or altogether. A
  // lookup that folded case or trimmed its input would fail here.
  for (const char* key : {"OpenAI", "openai ", "", "unknown"}) {
    EXPECT_EQ(registry.get(key), nullptr) << key;
  }
  // Two registries are independent.
  ProviderRegistry other;
  // Both registries are alive at this point, so different addresses do mean different objects.
  // After a destruction an address could be reused.
  EXPECT_NE(other.get("openai"), registry.get("openai"));
}

// dynamic_cast gives null both for a missing entry and for an adapter of another class, so one
// check covers the two. An UnavailableAdapter under either key would fail it.
TEST(ProviderRegistryTest, AnthropicAndGeminiEntriesAreTheirAdapters) {
  ProviderRegistry registry;
  EXPECT_NE(dynamic_cast<const AnthropicAdapter*>(registry.get("anthropic")), nullptr);
  EXPECT_NE(dynamic_cast<const GeminiAdapter*>(registry.get("gemini")), nullptr);
}

TEST(ProviderRegistryTest, BedrockAndRerankEntriesAreTheirAdapters) {
  ProviderRegistry registry;
  const auto* bedrock = dynamic_cast<const BedrockAdapter*>(registry.get("bedrock"));
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(bedrock, nullptr);
  // One class serves two set-ups: the registry's entry keeps its retries, and the single-attempt
  // adapter has them switched off.
  EXPECT_FALSE(bedrock->disable_retries());
  EXPECT_TRUE(single_attempt_bedrock_adapter().disable_retries());
  // The three keys share one class, and each entry is built with the constants of its own vendor.
  for (const char* key : {"jina", "cohere", "voyage"}) {
    EXPECT_NE(dynamic_cast<const RerankOnlyAdapter*>(registry.get(key)), nullptr) << key;
  }
}

// An adapter that uses the interface's default rerank and key check.
class ListingOnlyAdapter final : public ProviderAdapter {
 public:
  // Takes a whole Result, so the same class can play a provider whose listing works and one whose
  // listing fails.
  explicit ListingOnlyAdapter(core::Result<std::vector<core::Model>> listing)
      : listing_(std::move(listing)) {}
  core::Result<ChatResponse> chat(const ProviderRequestContext&, core::ChatRequest) const override {
    return ChatResponse{};
  }
  ChunkStream chat_stream(const ProviderRequestContext&, core::ChatRequest) const override {
    return ChunkStream::from_error(core::CoreError::provider("unused"));
  }
  core::Result<std::vector<core::Model>> list_models(const ProviderRequestContext&) const override {
    ++calls;
    // Returns a copy, so repeated calls give the same answer.
    return listing_;
  }
  core::Result<EmbedResponse> embed(const ProviderRequestContext&, EmbedRequest) const override {
    return EmbedResponse{};
  }
  // Mutable because list_models is const. It lets a test see that the key check really went
  // through the listing, and how often.
  mutable int calls = 0;

 private:
  core::Result<std::vector<core::Model>> listing_;
};

// The class above overrides neither validate_key nor rerank, so these calls run the interface's
// own versions. Neither needs a server, since the listing is canned.
TEST(ProviderAdapterDefaultsTest, KeyCheckListsModelsAndRerankIsRefused) {
  ProviderRequestContext ctx;
  ListingOnlyAdapter empty_list(std::vector<core::Model>{});
  // An empty list still means a good key: what counts is that the listing succeeded, not how many
  // models it gave.
  EXPECT_EQ(empty_list.validate_key(ctx), true);
  EXPECT_EQ(empty_list.calls, 1);

  ListingOnlyAdapter failing(
      std::unexpected(core::CoreError::provider("OpenAI API error 401 Unauthorized: x")));
  // The listing's error must come through word for word, with nothing put in front of it.
  EXPECT_EQ(failing.validate_key(ctx).error().message(), "OpenAI API error 401 Unauthorized: x");

  // display() puts the kind of error before the text, here "Provider error: ". Checks on message()
  // elsewhere leave that prefix out.
  EXPECT_EQ(empty_list.rerank(ctx, {}).error().display(),
            "Provider error: Rerank is not supported by this provider");
}

// A server that records whether anyone reached it.
FakeHttpServer recording_server() {
  // Answers each request on a connection with 500, so a call that does get through ends with an
  // error and is counted, and does not wait for a reply.
  return FakeHttpServer([](FakeConnection& connection) {
    while (auto request = connection.read_request()) connection.respond(500, "unexpected");
  });
}

TEST(ProviderRegistryTest, OpenAiStyleRerankFailsWithoutTraffic) {
  FakeHttpServer server = recording_server();
  ProviderRegistry registry;
  ProviderRequestContext ctx;
  // The base URL leads to a live server, so an adapter that did send something would be counted
  // below. With a dead address the refusal alone would prove less.
  ctx.base_url = server.url("/v1");
  for (const char* key : {"openai", "custom", "deepseek", "xai", "glm", "openai_responses"}) {
    // The request is well formed, with one document and a top_n of 1, so the refusal cannot be put
    // down to bad input.
    EXPECT_EQ(registry.get(key)->rerank(ctx, RerankRequest{"m", "q", {"a"}, 1}).error().message(),
              "Rerank is not supported by this provider")
        << key;
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ProviderRegistryTest, ChatStreamWithAnUnusableProxyYieldsThatOneError) {
  FakeHttpServer server = recording_server();
  ProviderRegistry registry;
  ProviderRequestContext ctx;
  ctx.base_url = server.url("/v1");
  // The space makes the host unusable as an address, so the client cannot be set up and the
  // failure comes before any connection.
  ctx.proxy_config = core::ProviderProxyConfig{"http", "bad host", 8080};
  core::ChatRequest request;
  request.model = "m";
  request.messages.push_back({"user", std::string("hi"), std::nullopt, std::nullopt, std::nullopt});
  for (const char* key : {"openai", "glm", "openai_responses"}) {
    auto item = only_item(registry.get(key)->chat_stream(ctx, request));
    // ASSERT guards the next line: calling error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(item.has_value()) << key;
    EXPECT_EQ(item.error().message(), "Invalid proxy URL: invalid proxy address: \"bad host\"")
        << key;
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

// The context does carry a key, so falling back to some default host would hand the user's key to
// a service they never named. Each operation must refuse instead.
TEST(ProviderRegistryTest, CustomProviderWithoutBaseUrlSendsNothing) {
  ProviderRegistry registry;
  const ProviderAdapter* custom = registry.get("custom");
  ProviderRequestContext ctx;
  ctx.api_key = "sk-user-secret";
  // An empty host leaves only the path, with no scheme or server in it. The loop sets this base
  // again and then tries a context with no base at all.
  ctx.base_url = provider_base_url("", core::ProviderType::custom);  // "/v1"
  core::ChatRequest request;
  request.model = "m";
  request.messages.push_back({"user", std::string("hi"), std::nullopt, std::nullopt, std::nullopt});
  const std::string expected = "Validation error: Base URL is required";
  for (std::optional<std::string> base :
       {std::optional<std::string>("/v1"), std::optional<std::string>()}) {
    ctx.base_url = base;
    // The stream reports the refusal as its single item, while the four calls below return it
    // directly. The text must be the same in all five.
    EXPECT_EQ(only_item(custom->chat_stream(ctx, request)).error().display(), expected);
    EXPECT_EQ(custom->chat(ctx, request).error().display(), expected);
    EXPECT_EQ(custom->list_models(ctx).error().display(), expected);
    EXPECT_EQ(custom->embed(ctx, EmbedRequest{"e", {"x"}, std::nullopt}).error().display(),
              expected);
    EXPECT_EQ(custom->validate_key(ctx).error().display(), expected);
  }
}

TEST(ContentHelpersTest, ImageUrlObjectAndContentText) {
  // The object holds the URL and nothing else: no empty or null members beside it.
  EXPECT_EQ(base::json::compact(image_url_object("data:image/png;base64,AA")),
            R"({"url":"data:image/png;base64,AA"})");
  using core::ContentPart;
  const std::vector<ContentPart> mixed = {{"text", "a", std::nullopt},
                                          {"image_url", std::nullopt, core::ImageUrl{"u"}},
                                          {"text", "b", std::nullopt}};
  // Text parts are joined by one space and the image between them leaves no trace, so the result
  // is "a b" and not "a  b".
  EXPECT_EQ(core::content_text(mixed), "a b");
  // With no text part at all the result is an empty string.
  EXPECT_EQ(core::content_text(
                std::vector<ContentPart>{{"image_url", std::nullopt, core::ImageUrl{"u"}}}),
            "");
}

}  // namespace
}  // namespace tarsk::providers
