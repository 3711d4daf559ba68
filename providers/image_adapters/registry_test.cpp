// The image adapter registry: the six adapters, the choice of an adapter
// for a model, where the API key goes on the wire, endpoint URLs and the
// resolution of a job's target.

#include "providers/image_adapters/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/http_client.hpp"
#include "providers/image_adapters/http.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using core::ProviderType;

// Pins the order as well as the ids, since adapters() exposes the insertion order to callers.
TEST(ImageAdapterRegistryTest, HoldsTheSixAdaptersInOrder) {
  const ImageAdapterRegistry registry = build_image_adapter_registry();
  std::vector<std::string> ids;
  for (const ImageAdapterHandle& adapter : registry.adapters()) {
    ids.emplace_back(adapter->adapter_id());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openai_images", "xai_images", "glm_images",
                                           "siliconflow_images", "gemini_images", "generic_json"}));
  // Handles compare by address, so this shows that get() hands out the very adapter stored at
  // index 4 and not an equal one.
  EXPECT_EQ(registry.get("gemini_images"), registry.adapters()[4]);
  EXPECT_EQ(registry.get("Gemini_images"), nullptr);
  // An empty id is looked up like any other text and matches no adapter.
  EXPECT_EQ(registry.get(""), nullptr);
  // Each registry is built anew.
  EXPECT_NE(build_image_adapter_registry().get("xai_images"), registry.get("xai_images"));
}

// Sets rules against each other, so that the expected id tells which one won. "GROK-2-IMAGE"
// lower-cases to "grok-2-image", which has neither Grok prefix, so the glm type decides.
// "models/imagen-4.0-generate-001" contains "imagen-" but does not start with it, so the Google
// host rule passes it by. The same Imagen model without the prefix, behind a proxy host, also ends
// at openai_images, because that rule needs both host and model to match.
TEST(ImageAdapterRegistryTest, InfersTheAdapterFirstRuleWins) {
  constexpr const char* kOpenAiHost = "https://api.openai.com";
  constexpr const char* kGoogleHost = "https://generativelanguage.googleapis.com";
  // One filled member is enough to make a mapping count as set. This configuration sends even a
  // Gemini image model on Google's host to generic_json.
  ImageAdapterConfig pending_only;
  pending_only.mapping.pending_statuses = {"queued"};
  // The same for a mapping that holds nothing but a request field.
  ImageAdapterConfig request_field_only;
  request_field_only.mapping.request_fields = {{"prompt", "input.prompt"}};
  // Present but empty counts as absent: the choice goes on to the later rules and ends at the
  // openai default.
  ImageAdapterConfig empty_id;
  empty_id.adapter_id = "";
  // The leading space survives the choice, so the chosen text equals no registry id and the lookup
  // gives null.
  ImageAdapterConfig spaced_id;
  spaced_id.adapter_id = " xai_images";
  // Carries both a mapping and an id, to show that the id is looked at first.
  ImageAdapterConfig named_and_mapped = pending_only;
  named_and_mapped.adapter_id = "glm_images";

  const struct {
    ProviderType type;
    const char* model;
    ImageAdapterConfig config;
    const char* host;
    const char* expected;
  } cases[] = {
      {ProviderType::openai, "dall-e-3", {}, kOpenAiHost, "openai_images"},
      {ProviderType::openai, "dall-e-3", empty_id, kOpenAiHost, "openai_images"},
      {ProviderType::openai, "dall-e-3", spaced_id, kOpenAiHost, " xai_images"},
      {ProviderType::openai, "dall-e-3", named_and_mapped, kOpenAiHost, "glm_images"},
      {ProviderType::gemini, "gemini-3-pro-image", pending_only, kGoogleHost, "generic_json"},
      {ProviderType::openai, "m", request_field_only, kOpenAiHost, "generic_json"},
      {ProviderType::openai, "  Grok-Imagine-Image  ", {}, kOpenAiHost, "xai_images"},
      {ProviderType::glm, "GROK-2-IMAGE", {}, kOpenAiHost, "glm_images"},
      {ProviderType::openai, "dall-e-3", {}, "https://API.X.AI/v1", "xai_images"},
      {ProviderType::custom, "gemini-2.5-flash", {}, kGoogleHost, "openai_images"},
      {ProviderType::gemini, "gemini-2.5-flash", {}, kGoogleHost, "gemini_images"},
      {ProviderType::custom, "Gemini-2.5-Flash-Image", {}, kGoogleHost, "gemini_images"},
      {ProviderType::custom, "models/imagen-4.0-generate-001", {}, kGoogleHost, "openai_images"},
      {ProviderType::custom, "imagen-4.0-generate-001", {}, kGoogleHost, "gemini_images"},
      {ProviderType::custom, "my-nano-banana", {}, kGoogleHost, "gemini_images"},
      {ProviderType::custom,
       "imagen-4.0-generate-001",
       {},
       "https://proxy.example",
       "openai_images"},
      {ProviderType::xai, "m", {}, "", "xai_images"},
      {ProviderType::siliconflow, "m", {}, "", "siliconflow_images"},
      {ProviderType::gemini, "m", {}, "https://proxy.example", "gemini_images"},
      {ProviderType::anthropic, "m", {}, "", "openai_images"},
      {ProviderType::bedrock, "m", {}, "", "openai_images"},
  };
  const ImageAdapterRegistry registry = build_image_adapter_registry();
  for (const auto& c : cases) {
    // Checks the chosen text by itself first, because the handle below cannot show which unknown
    // id was chosen: it is just null.
    EXPECT_EQ(choose_image_adapter_id(c.type, c.model, c.config, c.host), c.expected) << c.model;
    const ImageAdapterHandle adapter =
        infer_image_adapter_id(registry, c.type, c.model, c.config, c.host);
    // A leading space in the expected id marks the row whose adapter must be missing.
    if (std::string_view(c.expected).starts_with(" ")) {
      EXPECT_EQ(adapter, nullptr) << "an unknown configured id is not inferred";
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the handle.
      ASSERT_NE(adapter, nullptr) << c.model;
      EXPECT_EQ(adapter->adapter_id(), c.expected);
    }
  }
}

// Sends real requests to a fake server, so that the target and headers are judged as received and
// not as set on the request object.
TEST(ImageAdapterRegistryTest, TheKeyGoesWhereTheAuthModeSays) {
  // Keeps answering on a connection until read_request yields nothing, so the client may reuse one
  // connection for several rows.
  testing::FakeHttpServer server([](testing::FakeConnection& c) {
    while (auto request = c.read_request()) c.respond(200, "{}");
  });
  ProviderRequestContext ctx;
  // Holds characters that a query must escape: the space becomes "+", "/" becomes "%2F", "+"
  // becomes "%2B" and "&" becomes "%26". Unescaped, "&" would end the parameter early and "+"
  // would read as a space. Headers carry the key unchanged.
  ctx.api_key = "sk a/b+c&d";
  // The rows also fix the finer rules. A configured header name counts in ApiKeyHeader mode, with
  // x-api-key as the default, while Bearer and None ignore it. Bearer on gemini_images means
  // x-goog-api-key. A path that already ends in "?" gets no extra "&" before the key.
  const struct {
    const char* adapter;
    ImageAuthMode mode;
    const char* auth_header;  // nullptr: none
    const char* path;
    const char* target;  // as received
    const char* header;  // "name: value" or "" for none
  } cases[] = {
      {"gemini_images", ImageAuthMode::Bearer, nullptr, "/g", "/g", "x-goog-api-key: sk a/b+c&d"},
      {"openai_images", ImageAuthMode::Bearer, nullptr, "/o", "/o",
       "Authorization: Bearer sk a/b+c&d"},
      {"generic_json", ImageAuthMode::Bearer, "X-Ignored", "/j", "/j",
       "Authorization: Bearer sk a/b+c&d"},
      {"gemini_images", ImageAuthMode::ApiKeyHeader, nullptr, "/h", "/h", "x-api-key: sk a/b+c&d"},
      {"glm_images", ImageAuthMode::ApiKeyHeader, "X-Token", "/h", "/h", "X-Token: sk a/b+c&d"},
      {"xai_images", ImageAuthMode::Query, nullptr, "/q", "/q?key=sk+a%2Fb%2Bc%26d", ""},
      {"gemini_images", ImageAuthMode::Query, nullptr, "/q?alt=json",
       "/q?alt=json&key=sk+a%2Fb%2Bc%26d", ""},
      {"generic_json", ImageAuthMode::Query, nullptr, "/q?", "/q?key=sk+a%2Fb%2Bc%26d", ""},
      {"generic_json", ImageAuthMode::None, "X-Token", "/n", "/n", ""},
  };
  const HttpClient client;
  for (const auto& c : cases) {
    ImageAdapterConfig config;
    config.auth_mode = c.mode;
    // Left unset for null rows, so that the default header name is exercised.
    if (c.auth_header) config.auth_header = c.auth_header;
    base::http::HttpRequest request = new_request("GET", server.url(c.path));
    apply_image_auth(request, c.adapter, ctx, config);
    auto response = client.send(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    // Rows run one after another, so the last recorded request is this row's own.
    const testing::RecordedRequest recorded = server.requests().back();
    EXPECT_EQ(recorded.target, c.target) << c.adapter;
    // Gathers every header whose value holds the raw key, whatever its name. A key sent in two
    // headers, or in a header besides the query, makes the text differ from the expected one.
    std::string key_headers;
    for (const auto& [name, value] : recorded.headers) {
      if (value.find("sk a") != std::string::npos) key_headers += name + ": " + value;
    }
    EXPECT_EQ(key_headers, c.header) << c.adapter << " " << c.target;
  }
}

// A client does not send the fragment to the server, so a key appended after "#top" would never
// arrive. The URL is checked directly and nothing is sent.
TEST(ImageAdapterRegistryTest, QueryKeyGoesBeforeAFragment) {
  ProviderRequestContext ctx;
  ctx.api_key = "k";
  ImageAdapterConfig config;
  config.auth_mode = ImageAuthMode::Query;
  base::http::HttpRequest request = new_request("GET", "https://img.example/a?b=1#top");
  apply_image_auth(request, "generic_json", ctx, config);
  EXPECT_EQ(request.url, "https://img.example/a?b=1&key=k#top");
}

TEST(ImageAdapterRegistryTest, EndpointUrls) {
  const struct {
    std::optional<std::string> base;
    const char* endpoint;
    const char* expected;
  } cases[] = {
      {"https://api.example/v1", "https://other.example/x/{model}",
       "https://other.example/x/{model}"},
      {"https://api.example/v1", "http://plain.example", "http://plain.example"},
      {"https://api.example/v1/", "/v1/images/generations",
       "https://api.example/v1/images/generations"},
      {"https://api.example/v1", "tasks/{task_id}", "https://api.example/v1/tasks/{task_id}"},
      {"https://api.example/v1", "/raw/path!", "https://api.example/v1/raw/path"},
      {std::nullopt, "/tasks/1", "/tasks/1"},
      {"https://api.example/v4", "HTTPS://upper.example",
       "https://api.example/v4/HTTPS://upper.example"},
  };
  for (const auto& c : cases) {
    ProviderRequestContext ctx;
    ctx.base_url = c.base;
    EXPECT_EQ(resolve_image_endpoint_url(ctx, c.endpoint), c.expected) << c.endpoint;
  }
}

TEST(ImageAdapterRegistryTest, ResolvesATargetOnlyForAnOfferedOperation) {
  const ImageAdapterRegistry registry = build_image_adapter_registry();
  core::ProviderConfig provider;
  provider.id = "p1";
  core::Model model;
  model.model_id = "dall-e-3";
  ProviderRequestContext ctx;
  ctx.api_key = "sk-1";

  // `ctx`, `provider` and `model` are passed as lvalues, so the function works on copies and the
  // later calls can use them again.
  auto target =
      resolve_image_operation_target(ctx, provider, model, "k1", registry.get("openai_images"),
                                     ImageAdapterConfig(), ImageOperation::Generate);
  // Reading through `target` without a value would be undefined, so a failure has to end the test
  // here.
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->context.api_key, "sk-1");
  EXPECT_EQ(target->provider.id, "p1");
  EXPECT_EQ(target->key_id, "k1");
  EXPECT_EQ(target->model_id, "dall-e-3");
  EXPECT_EQ(target->adapter, registry.get("openai_images"));
  EXPECT_EQ(target->descriptor,
            registry.get("openai_images")->descriptor("dall-e-3", ImageAdapterConfig()));

  // Same adapter and model as above; only the operation differs, so the refusal comes from the
  // descriptor's list of operations.
  auto edit =
      resolve_image_operation_target(ctx, provider, model, "k1", registry.get("openai_images"),
                                     ImageAdapterConfig(), ImageOperation::Edit);
  EXPECT_EQ(edit.error(), "openai_images does not support the requested image operation");

  // The override leaves Generate as the only operation, so Edit is refused. The error names the
  // adapter that was passed in, although the model id belongs to another vendor: nothing is
  // inferred at this stage.
  ImageAdapterConfig generate_only;
  generate_only.operation_overrides = {{ImageOperation::Generate}};
  model.model_id = "gpt-image-2";
  auto narrowed =
      resolve_image_operation_target(ctx, provider, model, "k1", registry.get("gemini_images"),
                                     generate_only, ImageOperation::Edit);
  EXPECT_EQ(narrowed.error(), "gemini_images does not support the requested image operation");
}

}  // namespace
}  // namespace tarsk::providers
