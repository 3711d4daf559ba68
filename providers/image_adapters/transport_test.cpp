// Image submissions against a loopback image service that records every raw
// request: the URL, authentication and body each adapter and Gemini mode
// sends (bodies compared on the raw text, so member order counts), the
// OpenAI images road's JSON bodies and multipart forms (read back by
// Python's email parser), refusals that send nothing, redaction of the key
// in every error, and the provider's proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "providers/image_adapters/registry.hpp"
#include "providers/image_adapters/transport.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/form_parts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

// Tests look for this value in headers, the query, error texts and the log.
constexpr const char* kKey = "sk-draw-secret";

// One answer every adapter reads one image from ("AB").
constexpr const char* kAnyAnswer =
    R"({"data":[{"b64_json":"QUI="}],"images":[{"b64_json":"QUI="}],)"
    R"("predictions":[{"bytesBase64Encoded":"QUI="}]})";

// Takes raw bytes, not base64: "AB" appears as "QUI=" in JSON bodies and as AB in forms.
ReferenceImage png(std::string data, std::string file_name = "in.png") {
  return {std::move(data), std::move(file_name), "image/png"};
}

// The parts of a multipart body as Python's email parser reads them.
std::string python_form_parts(const RecordedRequest& request) {
  return testing::python_form_parts(request.header("Content-Type").value_or(""), request.body);
}

// Runs requests through the registry's adapters against a local server. The handler calls route_
// for every request, so a test can change the answer by assigning route_. Member order matters:
// route_ is declared before server_, so it exists before the handler can run and is destroyed
// after the server.
class ImageTransportTest : public ::testing::Test {
 protected:
  using Route = std::function<void(FakeConnection&, const RecordedRequest&)>;

  // Serves several requests on one connection, until read_request yields none.
  ImageTransportTest()
      : server_([this](FakeConnection& connection) {
          while (auto request = connection.read_request()) route_(connection, *request);
        }) {
    ctx_.api_key = kKey;
    // The expected targets start with /v1 because of this path.
    ctx_.base_url = server_.url("/v1");
    ctx_.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  }

  // "auto" for size and quality is left out of the bodies the tests expect, so a case that wants
  // them sent sets its own values. n keeps its default of 1.
  ImageRequest request(const char* model, ImageOperation operation = ImageOperation::Generate) {
    ImageRequest r;
    r.model = model;
    r.prompt = "cat";
    r.size = "auto";
    r.quality = "auto";
    r.output_format = "png";
    r.operation = operation;
    return r;
  }

  // "ok {bytes}" or the error's display text.
  std::string submit(std::string_view adapter, ImageRequest r, const ImageAdapterConfig& config) {
    // Goes through ImageAdapter::generate, so the adapter's own id is what reaches
    // send_image_request.
    auto result = registry_.get(adapter)->generate(ctx_, std::move(r), config);
    if (!result) return result.error().display();
    // A remote task is reported before the outcome is read as Completed, because std::get would
    // throw on it.
    if (result->is_pending()) return "pending";
    return "ok " + std::get<ImageResult::Completed>(result->outcome).images.at(0).data;
  }

  RecordedRequest last() {
    const auto all = server_.requests();
    // An empty record makes a later comparison fail instead of reading the back of an empty list.
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // Declared first, so it is in place before the server is constructed and outlasts the rest of
  // the fixture.
  testing::ProxyEnvironmentGuard clean_environment_;
  Route route_ = [](FakeConnection& connection, const RecordedRequest&) {
    connection.respond(200, kAnyAnswer);
  };
  FakeHttpServer server_;
  ImageAdapterRegistry registry_ = build_image_adapter_registry();
  ProviderRequestContext ctx_;
};

// Bodies are compared as whole strings, so a change in member order, an extra member or a dropped
// null fails the test. gemini_images appears three times, once for each of its default paths.
TEST_F(ImageTransportTest, GenericRoadSendsEachVendorsRequest) {
  struct Case {
    const char* adapter;
    const char* model;
    ImageOperation operation;
    std::function<void(ImageRequest&, ImageAdapterConfig&)> change;
    const char* target;
    const char* auth;  // "name: value" of the key's header, or "" when it is elsewhere
    const char* body;
  };
  const auto none = [](ImageRequest&, ImageAdapterConfig&) {};
  const Case cases[] = {
      {"xai_images", "grok-imagine-image", ImageOperation::Edit,
       [](auto& r, auto&) { r.images = {png("AB")}; }, "/v1/images/edits",
       "Authorization: Bearer sk-draw-secret",
       R"({"model":"grok-imagine-image","prompt":"cat","n":1,"response_format":"b64_json",)"
       R"("image":{"type":"image_url","url":"data:image/png;base64,QUI="}})"},
      {"glm_images", "glm-image", ImageOperation::Generate,
       [](auto& r, auto&) {
         // GLM sizes must parse as WIDTHxHEIGHT, so the default "auto" would be refused. 1280 lies
         // in 1024..=2048 and divides by 32, and 1280 * 1280 = 1638400 is under the pixel limit.
         r.size = "1280x1280";
         r.quality = "hd";
       },
       "/v1/images/generations", "Authorization: Bearer sk-draw-secret",
       R"({"model":"glm-image","prompt":"cat","size":"1280x1280","quality":"hd"})"},
      {"siliconflow_images", "Kwai-Kolors/Kolors", ImageOperation::Generate,
       [](auto& r, auto& c) {
         // Reaches the body under the name image_size, and the count of images as batch_size.
         r.size = "1024x1024";
         // With this mode auth_header names the header, which then holds the bare key without
         // "Bearer".
         c.auth_mode = ImageAuthMode::ApiKeyHeader;
         c.auth_header = "X-Key";
       },
       "/v1/images/generations", "X-Key: sk-draw-secret",
       R"({"model":"Kwai-Kolors/Kolors","prompt":"cat","image_size":"1024x1024","batch_size":1})"},
      {"gemini_images", "gemini-2.5-flash-image", ImageOperation::Generate, none,
       "/v1/models/gemini-2.5-flash-image:generateContent", "x-goog-api-key: sk-draw-secret",
       R"({"contents":[{"parts":[{"text":"cat"}]}],"generationConfig":{"responseModalities":)"
       R"(["TEXT","IMAGE"],"responseFormat":{"image":{"mimeType":"image/png"}}}})"},
      {"gemini_images", "gemini-3-pro-image", ImageOperation::Generate, none, "/v1/interactions",
       "x-goog-api-key: sk-draw-secret",
       R"({"model":"gemini-3-pro-image","input":[{"type":"text","text":"cat"}],"store":false,)"
       R"("response_format":{"type":"image","mime_type":"image/png"}})"},
      {"gemini_images", "imagen-4.0-generate-001", ImageOperation::Generate,
       [](auto&, auto& c) { c.auth_mode = ImageAuthMode::Query; },
       "/v1/models/imagen-4.0-generate-001:predict?key=sk-draw-secret", "",
       R"({"instances":[{"prompt":"cat"}],"parameters":{"sampleCount":1}})"},
      {"generic_json", "flux", ImageOperation::Generate,
       [](auto& r, auto& c) {
         // The mapping nests prompt and size under input by their dotted paths. The expected body
         // has model first although the mapping lists it last, and the null webhook from
         // extra_body is kept.
         r.size = "1024x1024";
         c.auth_mode = ImageAuthMode::None;
         c.mapping.request_fields = {
             {"prompt", "input.prompt"}, {"size", "input.size"}, {"model", "model"}};
         *r.parameters = Json{{"_tarsk_reference_mode", "base64"}};
         *c.extra_body = Json{{"webhook", nullptr}};
       },
       "/v1/images/generations", "",
       R"({"model":"flux","input":{"prompt":"cat","size":"1024x1024"},"webhook":null})"},
  };
  for (const Case& c : cases) {
    ImageRequest r = request(c.model, c.operation);
    ImageAdapterConfig config;
    c.change(r, config);
    EXPECT_EQ(submit(c.adapter, std::move(r), config), "ok AB") << c.adapter;
    const RecordedRequest sent = last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.target) << c.adapter;
    EXPECT_EQ(sent.body, c.body) << c.adapter;
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Team"), "blue");
    // An empty auth covers two cases: Query, whose key is checked through the target, and None.
    if (*c.auth) {
      // The trailing CRLF pins the end of the value, so anything after the key would fail the
      // match.
      EXPECT_THAT(sent.raw_head, HasSubstr(std::string(c.auth) + "\r\n")) << c.adapter;
    } else {
      EXPECT_EQ(sent.header("Authorization"), std::nullopt) << c.adapter;
    }
    // Only the generic_json case sets an internal parameter, so that is where this check bites.
    EXPECT_THAT(sent.body, Not(HasSubstr("_tarsk_")));
  }
}

// A configured template takes precedence over the default path, and an edit falls back to
// `endpoint` only under generic_json: the same "/gen/{model}" gives /v1/gen/m there but
// /v1/images/edits for xai_images.
TEST_F(ImageTransportTest, GenericEndpointsByAdapterAndOperation) {
  struct Case {
    const char* adapter;
    const char* model;
    ImageOperation operation;
    std::optional<std::string> endpoint;
    std::optional<std::string> edit_endpoint;
    const char* target;
  };
  const Case cases[] = {
      {"xai_images", "grok-imagine-image", ImageOperation::Generate, "/gen/{model}", std::nullopt,
       "/v1/gen/grok-imagine-image"},
      {"xai_images", "grok-imagine-image", ImageOperation::Edit, "/gen/{model}", std::nullopt,
       "/v1/images/edits"},
      {"generic_json", "m", ImageOperation::Edit, "/gen/{model}", std::nullopt, "/v1/gen/m"},
      {"generic_json", "m", ImageOperation::MaskEdit, "/gen", "/edit", "/v1/edit"},
      {"generic_json", "m", ImageOperation::Edit, std::nullopt, std::nullopt, "/v1/images/edits"},
      {"glm_images", "glm-image", ImageOperation::Edit, std::nullopt, std::nullopt,
       "/v1/images/generations"},
      {"siliconflow_images", "Qwen/Qwen-Image-Edit", ImageOperation::Edit, std::nullopt,
       std::nullopt, "/v1/images/generations"},
      // An absolute template stands as it is, every {model} replaced verbatim.
      {"generic_json", "a/b", ImageOperation::Generate, server_.url("/abs/{model}/x/{model}"),
       std::nullopt, "/abs/a/b/x/a/b"},
      // Default paths keep no placeholder; Gemini's carry the model id.
      {"gemini_images", "imagen-4.0-generate-001", ImageOperation::Generate, std::nullopt,
       std::nullopt, "/v1/models/imagen-4.0-generate-001:predict"},
  };
  for (const Case& c : cases) {
    ImageRequest r = request(c.model, c.operation);
    ImageAdapterConfig config;
    config.endpoint = c.endpoint;
    config.edit_endpoint = c.edit_endpoint;
    // xai_images refuses an edit without a reference image, so every edit case gets one.
    if (c.operation != ImageOperation::Generate) r.images = {png("AB")};
    if (c.operation == ImageOperation::MaskEdit) r.mask = png("M");
    if (std::string_view(c.adapter) == "glm_images") {
      // The built-in GLM profile generates only.
      config.descriptor_override = ImageModelDescriptor{"", {c.operation}, {}, 1, 1, {}};
    }
    EXPECT_EQ(submit(c.adapter, std::move(r), config), "ok AB") << c.adapter;
    EXPECT_EQ(last().target, c.target) << c.adapter;
  }
}

// Covers refusals from two stages: validate_image_request for the first two, and the request body
// builder for the last, which runs after validation but before the send.
TEST_F(ImageTransportTest, ARefusedRequestSendsNothing) {
  ImageRequest r = request("gpt-image-2");
  // 1000 leaves 8 when divided by 16, so the edge rule refuses it before the ratio and pixel rules
  // are reached.
  r.size = "1000x1000";
  EXPECT_EQ(submit("openai_images", r, {}),
            "Validation error: Image model gpt-image-2 parameter size=1000x1000 is invalid; "
            "expected edges <= 3840 and divisible by 16");
  // No images are set and the operation itself is allowed, so the profile's own lower limit on
  // images is what refuses.
  ImageRequest edit = request("grok-imagine-image", ImageOperation::Edit);
  EXPECT_THAT(submit("xai_images", edit, {}), HasSubstr("reference_images=0"));
  ImageAdapterConfig bad_mapping;
  // The dotted path has an empty segment between its two dots.
  bad_mapping.mapping.request_fields = {{"prompt", "a..b"}};
  EXPECT_EQ(submit("generic_json", request("m"), bad_mapping),
            "Validation error: Invalid generic image field mapping: a..b");
  // Stronger than counting requests: not even a connection was opened.
  EXPECT_EQ(server_.connection_count(), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

// A generation carries no reference images and no internal parameters: both are set on the request
// below and neither shows in the expected body.
TEST_F(ImageTransportTest, OpenAiGenerationBody) {
  ImageRequest r = request("gpt-image-2");
  r.n = 2;
  // Pairs with the quality "auto" below: "AUTO" is sent and "auto" is left out, so the exact
  // spelling decides.
  r.size = "AUTO";
  r.quality = "auto";
  r.output_format = "jpeg";
  r.background = "opaque";
  r.output_compression = 40;
  r.images = {png("unused")};
  *r.parameters = Json{{"_tarsk_reference_mode", "base64"}};
  ImageAdapterConfig config;
  // The size reading refuses "AUTO": use a descriptor override with no rules.
  config.descriptor_override = ImageModelDescriptor{"", {ImageOperation::Generate}, {}, 10, 16, {}};
  config.endpoint = "/custom/gen";
  // The extra slashes must not show in the target, which is expected as /v1/custom/gen.
  ctx_.base_url = server_.url("/v1//");
  EXPECT_EQ(submit("openai_images", r, config), "ok AB");
  RecordedRequest sent = last();
  EXPECT_EQ(sent.target, "/v1/custom/gen");
  EXPECT_EQ(sent.body,
            R"({"model":"gpt-image-2","prompt":"cat","n":2,"size":"AUTO","output_format":"jpeg",)"
            R"("background":"opaque","output_compression":40})");
  // Fixes the header order too: authentication, content type, then the custom header.
  EXPECT_THAT(sent.raw_head, HasSubstr("Authorization: Bearer sk-draw-secret\r\nContent-Type: "
                                       "application/json\r\nX-Team: blue\r\n"));

  // DALL-E models never send the format, background or compression.
  ImageRequest dalle = request("dall-e-3");
  dalle.size = "1024x1024";
  dalle.quality = "hd";
  dalle.output_format = "webp";
  dalle.background = "transparent";
  dalle.output_compression = 10;
  // The expected body has no n either: a count of 1 is left out, whereas the count of 2 above was
  // sent.
  EXPECT_EQ(submit("openai_images", dalle, {}), "ok AB");
  EXPECT_EQ(last().target, "/v1/images/generations");
  EXPECT_EQ(last().body,
            R"({"model":"dall-e-3","prompt":"cat","size":"1024x1024","quality":"hd"})");
}

// Steps through the families in turn. From the third on, json_edit and other are reused, each step
// changing what the step before left in the parameters, images or mask, so their order matters.
TEST_F(ImageTransportTest, OpenAiEditsAsFormsOrJsonByFamily) {
  // gpt-image: a form under image[] whatever the internal parameters say.
  ImageRequest gpt = request("gpt-image-1", ImageOperation::MaskEdit);
  gpt.n = 2;
  gpt.size = "1024x1024";
  gpt.quality = "high";
  // Compression is accepted only with jpeg or webp, so the "png" set by request() would be
  // refused.
  gpt.output_format = "webp";
  gpt.output_compression = 70;
  // Two images make two parts of the same name, in order, each with its own file name and type.
  gpt.images = {png("P1", "a.png"), {"JJ", "b.jpg", "image/jpeg"}};
  gpt.mask = png("MM", "mask.png");
  *gpt.parameters = Json{{"_tarsk_reference_mode", "base64"}, {"_tarsk_reference_param", "refs"}};
  EXPECT_EQ(submit("openai_images", gpt, {}), "ok AB");
  RecordedRequest sent = last();
  EXPECT_EQ(sent.target, "/v1/images/edits");
  EXPECT_THAT(sent.header("Content-Type").value_or(""),
              StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(python_form_parts(sent),
            R"([["model",null,null,"gpt-image-1"],["prompt",null,null,"cat"],["n",null,null,"2"],)"
            R"(["size",null,null,"1024x1024"],["quality",null,null,"high"],)"
            R"(["output_format",null,null,"webp"],["output_compression",null,null,"70"],)"
            R"(["image[]","a.png","image/png","P1"],["image[]","b.jpg","image/jpeg","JJ"],)"
            R"(["mask","mask.png","image/png","MM"]])");
  EXPECT_THAT(sent.raw_head, HasSubstr("Authorization: Bearer sk-draw-secret\r\n"));

  // dall-e-2: a form under "image", never the format, background or compression.
  ImageRequest dalle = request("dall-e-2", ImageOperation::Edit);
  dalle.size = "512x512";
  dalle.quality = "standard";
  dalle.output_format = "png";
  dalle.images = {png("D")};
  EXPECT_EQ(submit("openai_images", dalle, {}), "ok AB");
  EXPECT_EQ(python_form_parts(last()),
            R"([["model",null,null,"dall-e-2"],["prompt",null,null,"cat"],)"
            R"(["size",null,null,"512x512"],["quality",null,null,"standard"],)"
            R"(["image","in.png","image/png","D"]])");

  // Another family: JSON unless "multipart", field from the parameters.
  ImageAdapterConfig other;
  // Both edit operations are declared because json_edit switches from Edit to MaskEdit further
  // down.
  other.descriptor_override =
      ImageModelDescriptor{"", {ImageOperation::Edit, ImageOperation::MaskEdit}, {}, 4, 4, {}};
  ImageRequest json_edit = request("my-editor", ImageOperation::Edit);
  json_edit.images = {png("AB")};
  *json_edit.parameters = Json{{"_tarsk_reference_param", ""}};
  // An empty field name ends up as "images" in the body, and with no mode set the edit is JSON.
  EXPECT_EQ(submit("openai_images", json_edit, other), "ok AB");
  sent = last();
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"model":"my-editor","prompt":"cat","output_format":"png",)"
                       R"("images":[{"image_url":"data:image/png;base64,QUI="}]})");

  *json_edit.parameters = Json{{"_tarsk_reference_param", " refs "},
                               {"_tarsk_reference_format", "string"},
                               {"_tarsk_reference_mode", "MULTIPART"}};
  // Several readings meet in the body expected below: " refs " is trimmed, "MULTIPART" does not
  // match "multipart" and so stays JSON, and the "string" format gives bare data URLs instead of
  // image_url objects. The type "weird" is copied into the data URL as it is.
  json_edit.images = {{"AB", "x", "weird"}};
  json_edit.mask = png("M");
  json_edit.operation = ImageOperation::MaskEdit;
  EXPECT_EQ(submit("openai_images", json_edit, other), "ok AB");
  EXPECT_EQ(last().body,
            R"({"model":"my-editor","prompt":"cat","output_format":"png",)"
            R"("refs":["data:weird;base64,QUI="],"mask":"data:image/png;base64,TQ=="})");

  // The same MIME type fails a form; no request leaves.
  const std::size_t before = server_.requests().size();
  *json_edit.parameters = Json{{"_tarsk_reference_mode", "multipart"}};
  // The error comes from building the form, not from validation, hence "Provider error"; the image
  // still carries the type set above.
  EXPECT_EQ(submit("openai_images", json_edit, other),
            "Provider error: Invalid image MIME type: a \"/\" must separate the "
            "type and the subtype: \"weird\"");
  // A JSON edit without images.
  *json_edit.parameters = Json::object();
  json_edit.images.clear();
  // Validation sets only an upper limit on images for this model, so the refusal comes from the
  // client. The mask left over from the step before does not stand in for an image.
  EXPECT_EQ(submit("openai_images", json_edit, other),
            "Provider error: No image provided for edit request");
  // Neither of the last two submissions reached the server.
  EXPECT_EQ(server_.requests().size(), before);
}

// A file name with quotes and line breaks must stay inside its own header. Quote, CR and LF are
// expected as %22, %0D and %0A, and the parsed form then shows a single image part and a single
// model part.
TEST_F(ImageTransportTest, FormNamesCannotAddPartsOrHeaders) {
  ImageRequest r = request("gpt-image-1", ImageOperation::Edit);
  r.images = {png("AB", "x\"; name=\"model\r\nX-Injected: 1\r\n\r\nevil.png")};
  EXPECT_EQ(submit("openai_images", r, {}), "ok AB");
  const RecordedRequest sent = last();
  // Checked on the raw body first and then through a parser, since a form could hold the right
  // text and still split into extra parts.
  EXPECT_THAT(sent.body,
              HasSubstr("filename=\"x%22; name=%22model%0D%0AX-Injected: 1%0D%0A%0D%0Aevil.png\""));
  EXPECT_EQ(
      python_form_parts(sent),
      R"([["model",null,null,"gpt-image-1"],["prompt",null,null,"cat"],)"
      R"(["output_format",null,null,"png"],["image[]","x%22; name=%22model%0D%0AX-Injected: 1%0D%0A%0D%0Aevil.png","image/png","AB"]])");
}

// A key can reach an error text in two ways: the service echoes it, or the transport's own message
// contains it. Both are tried on both roads.
TEST_F(ImageTransportTest, ErrorsNeverCarryTheKey) {
  testing::LogCapture log(base::log::Level::Trace);
  // Echoes both possible key headers, so whichever one the adapter used comes back in the error
  // body; the other adds nothing.
  route_ = [](FakeConnection& connection, const RecordedRequest& request) {
    connection.respond(401, "bad key " + request.header("Authorization").value_or("") + " or " +
                                request.header("x-goog-api-key").value_or(""));
  };
  EXPECT_EQ(submit("openai_images", request("gpt-image-2"), {}),
            "Provider error: OpenAI image API error 401 Unauthorized: bad key "
            "Bearer [REDACTED] or ");
  // The Gemini key travels in x-goog-api-key, so here the Authorization half is the empty one.
  EXPECT_EQ(submit("gemini_images", request("gemini-2.5-flash-image"), {}),
            "Provider error: Image API error (401 Unauthorized): bad key  or "
            "[REDACTED]");

  // A key the transport's own text quotes, sent in the query.
  ctx_.api_key = "Couldn't connect to server";
  // Nothing listens on this port, so the connection fails and the message comes from the transport
  // alone, with the phrase just set as the key inside it.
  ctx_.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  ImageAdapterConfig query;
  query.auth_mode = ImageAuthMode::Query;
  const std::string generic = submit("generic_json", request("m"), query);
  EXPECT_THAT(generic, StartsWith("Provider error: Image submission failed: Failed to connect to"));
  EXPECT_THAT(generic, HasSubstr("[REDACTED]"));
  EXPECT_THAT(generic, Not(HasSubstr(ctx_.api_key)));
  // The OpenAI road words its failures differently from the generic one, and edits differently
  // again, so the prefix also shows which path was taken.
  const std::string openai = submit("openai_images", request("gpt-image-2"), {});
  EXPECT_THAT(openai, StartsWith("Provider error: Image generation failed: Failed to connect"));
  EXPECT_THAT(openai, HasSubstr("[REDACTED]"));
  EXPECT_THAT(openai, Not(HasSubstr(ctx_.api_key)));
  ImageRequest edit = request("gpt-image-2", ImageOperation::Edit);
  edit.images = {png("AB")};
  EXPECT_THAT(submit("openai_images", edit, {}), StartsWith("Provider error: Image edit failed: "));
  // The log was captured at Trace from the start, so these two checks cover both keys: the
  // fixture's for the echoed errors and the phrase for the failed connections.
  EXPECT_THAT(log.text(), Not(HasSubstr(kKey)));
  EXPECT_THAT(log.text(), Not(HasSubstr(ctx_.api_key)));
}

TEST_F(ImageTransportTest, GenericRoadGoesThroughTheProvidersProxy) {
  if (testing::tinyproxy_program().empty()) GTEST_SKIP() << "tinyproxy not found";
  auto proxy = testing::ProxyProcess::start_tinyproxy(testing::tinyproxy_program());
  ASSERT_TRUE(proxy);
  // The server stays directly reachable, so a successful answer alone proves nothing about the
  // proxy; the Via header checked below does.
  ctx_.proxy_config = core::ProviderProxyConfig{"http", "127.0.0.1", proxy->port()};
  const char* adapters[][2] = {{"xai_images", "grok-imagine-image"},
                               {"glm_images", "glm-image"},
                               {"siliconflow_images", "Kwai-Kolors/Kolors"},
                               {"gemini_images", "gemini-2.5-flash-image"},
                               {"generic_json", "m"},
                               {"openai_images", "gpt-image-2"}};
  // The table holds openai_images too, so both roads are covered.
  for (const auto& [adapter, model] : adapters) {
    ImageRequest r = request(model);
    if (std::string_view(adapter) == "glm_images") {
      // Replaces "auto", which the GLM size rule cannot parse.
      r.size = "1280x1280";
      r.quality = "hd";
    }
    if (std::string_view(adapter) == "siliconflow_images") r.size = "1024x1024";
    EXPECT_EQ(submit(adapter, r, {}), "ok AB") << adapter << proxy->log();
    EXPECT_THAT(last().header("Via").value_or(""), HasSubstr("tinyproxy")) << adapter;
  }
  const std::size_t sent = server_.requests().size();
  // With the proxy gone the request must fail; falling back to a direct connection would succeed
  // and raise the count.
  proxy->stop();
  EXPECT_THAT(submit("generic_json", request("m"), {}),
              StartsWith("Provider error: Image submission failed: "));
  EXPECT_EQ(server_.requests().size(), sent);
}

}  // namespace
}  // namespace tarsk::providers
