// The pieces every caller of an adapter shares: the provider's custom
// headers, the per-call context, and the time limit on a blocking call.

#include "providers/request_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "providers/call_time_limit.hpp"
#include "providers/http_client.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;

// Runs the parser over a table and folds its three outcomes, an error, no headers or a list, into
// one string that can be compared.
TEST(ProviderRequestPiecesTest, CustomHeadersReadAsAnObjectOfTexts) {
  const struct {
    std::optional<std::string> text;
    std::string expected;  // "none", "a=1;b=2;", or the reader's message
  } cases[] = {
      {std::nullopt, "none"},
      {R"({"X-A":"1","X-B":"2","X-A":"3"})", "X-A=3;X-B=2;"},
      {"{}", ""},
      {R"(["X-A"])", "invalid type: sequence, expected a map"},
      {R"({"X-A":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto headers = parse_custom_headers(c.text);
    std::string shown;
    if (!headers) {
      // There are two layers to open: the outer one tells failure from success, the inner one
      // absent headers from present ones. So "{}" shows as an empty string and missing text as
      // "none".
      shown = headers.error().message;
    } else if (!*headers) {
      shown = "none";
    } else {
      for (const auto& [name, value] : **headers) shown += name + "=" + value + ";";
    }
    EXPECT_EQ(shown, c.expected) << c.text.value_or("<none>");
  }
  // Only the failure is checked, which leaves the parser free in its wording.
  EXPECT_FALSE(parse_custom_headers(std::string("not json")));
}

TEST(ProviderRequestPiecesTest, ContextCarriesTheProviderKeyAndProxy) {
  core::ProviderConfig provider;
  provider.id = "p1";
  provider.provider_type = core::ProviderType::custom;
  // The trailing slash gives provider_base_url something to deal with. The check below calls that
  // function too, so it tests that the builder uses it, not how it joins the parts.
  provider.api_host = "https://llm.example/";
  provider.api_path = "/chat";
  provider.custom_headers = R"({"X-A":"1"})";
  core::AppSettings settings;
  const ProviderRequestContext ctx =
      build_provider_request_context(provider, "sk-1", "k1", settings);
  EXPECT_EQ(ctx.api_key, "sk-1");
  EXPECT_EQ(ctx.key_id, "k1");
  EXPECT_EQ(ctx.provider_id, "p1");
  EXPECT_EQ(ctx.base_url, provider_base_url(provider.api_host, provider.provider_type));
  EXPECT_EQ(ctx.api_path, "/chat");
  ASSERT_TRUE(ctx.custom_headers);
  EXPECT_EQ(*ctx.custom_headers, (CustomHeaders{{"X-A", "1"}}));
  // A default stop token has no source behind it, so stop_possible() is false until the caller
  // sets one.
  EXPECT_FALSE(ctx.stop.stop_possible());
  // Headers that do not read are left out.
  provider.custom_headers = "[1]";
  // "[1]" is valid JSON but not an object, so it gets past the parser and fails the check for a
  // map.
  EXPECT_FALSE(build_provider_request_context(provider, "sk-1", "k1", settings).custom_headers);
}

TEST(ProviderRequestPiecesTest, TimeLimitKeepsASuccessAndTimesOutAFailure) {
  // A call that succeeded keeps its answer even when it ran over.
  auto late_success = call_with_time_limit<bool>(10ms, "Check", [](std::stop_token) {
    // Sleeps 50 ms against a limit of 10 ms and ignores its token, so the limit has surely passed
    // when the answer comes.
    std::this_thread::sleep_for(50ms);
    return core::Result<bool>(true);
  });
  EXPECT_TRUE(late_success && *late_success);
  // This call ends only once a stop is requested, so it also proves that the limit signals the
  // token. Its own "Request failed" must give way to the timeout text, where 1000 ms reads as "1
  // seconds".
  auto late_failure = call_with_time_limit<bool>(1000ms, "Check", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return core::Result<bool>(std::unexpected(core::CoreError::provider("Request failed")));
  });
  ASSERT_FALSE(late_failure);
  EXPECT_EQ(late_failure.error().display(), "Provider error: Check timed out after 1 seconds");
}

}  // namespace
}  // namespace tarsk::providers
