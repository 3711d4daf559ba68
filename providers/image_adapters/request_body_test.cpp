// The JSON bodies of the generic road, compared as compact text so that the
// member order is checked byte for byte.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/json/value.hpp"
#include "providers/image_adapters/request_body.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;

// The file name can be fixed because the bodies take just the data and the MIME type from an
// image.
ReferenceImage image(std::string data, std::string mime = "image/png") {
  return {std::move(data), "in.png", std::move(mime)};
}

// The tables rely on these values: n is left untouched, which the expected bodies show as 1, and
// "webp" lets a Gemini row prove that the output format reaches the body.
ImageRequest base_request(const char* model) {
  ImageRequest request;
  request.model = model;
  request.prompt = "cat";
  request.size = "1024x1024";
  request.quality = "high";
  request.output_format = "webp";
  return request;
}

// An error comes back as text with the prefix "error: ", so one column of a table can hold bodies
// and failures alike.
std::string body_text(std::string_view adapter, const ImageRequest& request,
                      const ImageAdapterConfig& config = {}) {
  auto body = build_image_request_body(adapter, request, config);
  if (!body) return "error: " + body.error().display();
  return base::json::compact(*body);
}

// Each row starts from base_request, lets `change` alter the request and the configuration, and
// compares the full text. A member missing from `expected` is therefore a claim that it is not
// sent.
TEST(ImageRequestBody, FixedTablesPerVendor) {
  struct Case {
    const char* adapter;
    const char* model;
    std::function<void(ImageRequest&, ImageAdapterConfig&)> change;
    const char* expected;
  };
  // Writes through the pointer the request already holds. Rows capture this lambda by reference,
  // so it has to be declared before the table and live until the loop has run.
  const auto params = [](ImageRequest& r, Json value) { *r.parameters = std::move(value); };
  const Case cases[] = {
      {"xai_images", "grok-imagine-image",
       [&](auto& r, auto&) {
         // resolution is given first, yet the body has aspect_ratio first: the builder's order
         // counts, not the request's. The internal member is absent from the expected text.
         params(
             r,
             {{"resolution", "2k"}, {"_tarsk_reference_mode", "base64"}, {"aspect_ratio", "1:1"}});
       },
       R"({"model":"grok-imagine-image","prompt":"cat","n":1,"response_format":"b64_json",)"
       R"("aspect_ratio":"1:1","resolution":"2k"})"},
      {"xai_images", "grok-imagine-image", [](auto& r, auto&) { r.images = {image("AB")}; },
       R"({"model":"grok-imagine-image","prompt":"cat","n":1,"response_format":"b64_json",)"
       R"("image":{"type":"image_url","url":"data:image/png;base64,QUI="}})"},
      {"xai_images", "grok-imagine-image",
       [](auto& r, auto&) {
         // A second image switches from "image" to the "images" array, where each entry keeps its
         // own MIME type. "C" is a single byte, hence the padded "Qw==".
         r.images = {image("AB"), image("C", "image/jpeg")};
         r.n = 3;
       },
       R"({"model":"grok-imagine-image","prompt":"cat","n":3,"response_format":"b64_json",)"
       R"("images":[{"type":"image_url","url":"data:image/png;base64,QUI="},)"
       R"({"type":"image_url","url":"data:image/jpeg;base64,Qw=="}]})"},
      // extra_body: a known member in place, a new one last.
      {"xai_images", "grok-imagine-image",
       [](auto&, auto& c) {
         *c.extra_body = Json{{"n", 4}, {"_tarsk_reference_mode", "x"}, {"user", "u1"}};
       },
       R"({"model":"grok-imagine-image","prompt":"cat","n":4,"response_format":"b64_json","user":"u1"})"},
      {"glm_images", "glm-image",
       [](auto& r, auto&) {
         // Covers both sides of the exact match: size "auto" vanishes, quality "AUTO" is sent.
         r.size = "auto";
         r.quality = "AUTO";
       },
       R"({"model":"glm-image","prompt":"cat","quality":"AUTO"})"},
      {"glm_images", "cogview-4", [](auto& r, auto&) { r.quality = ""; },
       R"({"model":"cogview-4","prompt":"cat","size":"1024x1024"})"},
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [&](auto& r, auto&) {
         // The count goes out as batch_size for this model, and guidance_scale, given before seed,
         // ends up after it.
         r.n = 4;
         params(r, {{"guidance_scale", 7.5}, {"seed", 9}});
       },
       R"({"model":"Kwai-Kolors/Kolors","prompt":"cat","image_size":"1024x1024","batch_size":4,)"
       R"("seed":9,"guidance_scale":7.5})"},
      {"siliconflow_images", "Qwen/Qwen-Image",
       [&](auto& r, auto&) {
         // A size of "auto" leaves no image_size, and this profile sends no count either.
         r.size = "auto";
         params(r, {{"num_inference_steps", 30}});
       },
       R"({"model":"Qwen/Qwen-Image","prompt":"cat","num_inference_steps":30})"},
      {"siliconflow_images", "Qwen/Qwen-Image-Edit-2509",
       [](auto& r, auto&) {
         // Of five images three are sent: "4" and "5" appear nowhere in the body. The base
         // request's size is missing too, because the edit profile does not read it.
         r.images = {image("1"), image("2"), image("3"), image("4"), image("5")};
       },
       R"({"model":"Qwen/Qwen-Image-Edit-2509","prompt":"cat","image":"data:image/png;base64,MQ==",)"
       R"("image2":"data:image/png;base64,Mg==","image3":"data:image/png;base64,Mw=="})"},
      {"siliconflow_images", "Qwen/Qwen-Image-Edit",
       [](auto& r, auto&) { r.images = {image("1")}; },
       R"({"model":"Qwen/Qwen-Image-Edit","prompt":"cat","image":"data:image/png;base64,MQ=="})"},
      // A profile named from another vendor: only model and prompt.
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto&, auto& c) { c.param_profile = "openai_gpt_image_2"; },
       R"({"model":"Kwai-Kolors/Kolors","prompt":"cat"})"},
      // Gemini, each mode.
      {"gemini_images", "gemini-2.5-flash-image", [](auto& r, auto&) { r.images = {image("AB")}; },
       R"({"contents":[{"parts":[{"text":"cat"},{"inlineData":{"mimeType":"image/png","data":"QUI="}}]}],)"
       R"("generationConfig":{"responseModalities":["TEXT","IMAGE"],)"
       R"("responseFormat":{"image":{"mimeType":"image/webp"}}}})"},
      {"gemini_images", "gemini-2.5-flash-image",
       [&](auto& r, auto&) {
         // "jpg" is not matched as "jpeg", so the format falls back to image/png. The parameters
         // come out in the builder's order, aspectRatio before imageSize.
         r.output_format = "jpg";
         params(r, {{"image_size", "2K"}, {"aspect_ratio", "16:9"}});
       },
       R"({"contents":[{"parts":[{"text":"cat"}]}],"generationConfig":{"responseModalities":["TEXT","IMAGE"],)"
       R"("responseFormat":{"image":{"mimeType":"image/png","aspectRatio":"16:9","imageSize":"2K"}}}})"},
      {"gemini_images", "gemini-2.5-flash-image",
       [](auto&, auto& c) {
         *c.extra_body = Json{{"generationConfig", {{"x", 1}}}};
       },
       R"({"contents":[{"parts":[{"text":"cat"}]}],"generationConfig":{"x":1}})"},
      {"gemini_images", "gemini-3.1-flash-image",
       [&](auto& r, auto&) {
         // No API mode is configured here, so the mode follows from the model name, and the body
         // takes the "input" form instead of "contents".
         r.output_format = "jpeg";
         r.images = {image("AB")};
         params(r, {{"image_size", "1K"}, {"aspect_ratio", "1:1"}});
       },
       R"({"model":"gemini-3.1-flash-image","input":[{"type":"text","text":"cat"},)"
       R"({"type":"image","mime_type":"image/png","data":"QUI="}],"store":false,)"
       R"("response_format":{"type":"image","mime_type":"image/jpeg","aspect_ratio":"1:1","image_size":"1K"}})"},
      {"gemini_images", "imagen-4.0-generate-001",
       [&](auto& r, auto&) {
         // The count arrives as sampleCount, while the image and the mask are set to show that
         // this mode leaves them out. person_generation comes last although it was given first.
         r.n = 3;
         r.images = {image("AB")};
         r.mask = image("M");
         params(r, {{"person_generation", "allow_all"}, {"aspect_ratio", "4:3"}});
       },
       R"({"instances":[{"prompt":"cat"}],"parameters":{"sampleCount":3,"aspectRatio":"4:3",)"
       R"("personGeneration":"allow_all"}})"},
      {"gemini_images", "gemini-2.5-flash-image",
       [](auto&, auto& c) { c.gemini_api_mode = GeminiApiMode::Predict; },
       R"({"instances":[{"prompt":"cat"}],"parameters":{"sampleCount":1}})"},
      {"openai_chat", "x", [](auto&, auto&) {},
       "error: Validation error: Unknown image adapter: openai_chat"},
  };
  for (const Case& c : cases) {
    ImageRequest request = base_request(c.model);
    ImageAdapterConfig config;
    c.change(request, config);
    EXPECT_EQ(body_text(c.adapter, request, config), c.expected) << c.adapter << " " << c.model;
  }
}

TEST(ImageRequestBody, GenericFieldMap) {
  struct Case {
    // The map sorts by source name, so the order in which a row writes its fields has no effect.
    std::map<std::string, std::string> fields;
    std::function<void(ImageRequest&)> change;
    const char* expected;
  };
  // In the second row the fields are handled as n, prompt, size: "parameters" is created first,
  // then "input", and size joins the existing "parameters". In the third, prompt turns "input"
  // into a text, so size cannot go below it. The malformed paths have an empty piece in the
  // middle, one at the start, or nothing at all.
  const Case cases[] = {
      {{}, [](auto&) {}, R"({"model":"m","prompt":"cat"})"},
      {{{"prompt", "input.text"}, {"size", "parameters.size"}, {"n", "parameters.count"}},
       [](auto&) {},
       R"({"parameters":{"count":1,"size":"1024x1024"},"input":{"text":"cat"}})"},
      {{{"prompt", "input"}, {"size", "input.size"}},
       [](auto&) {},
       "error: Validation error: Image mapping target is not an object"},
      {{{"prompt", "a..b"}},
       [](auto&) {},
       "error: Validation error: Invalid generic image field mapping: a..b"},
      {{{"prompt", ".a"}},
       [](auto&) {},
       "error: Validation error: Invalid generic image field mapping: .a"},
      {{{"prompt", ""}},
       [](auto&) {},
       "error: Validation error: Invalid generic image field mapping: "},
      // A source the request lacks is skipped before its path is read.
      {{{"mask", "a..b"}, {"prompt", "p"}}, [](auto&) {}, R"({"p":"cat"})"},
      {{{"mask", "m"}, {"images", "refs"}, {"output_format", "fmt"}},
       [](auto& r) {
         // The expected order follows the source names images, mask, output_format, not the order
         // of the row. The empty output_format is still sent, since generic_json drops no empty
         // text.
         r.images = {image("AB")};
         r.mask = image("M", "image/webp");
         r.output_format = "";
       },
       R"({"refs":["data:image/png;base64,QUI="],"m":"data:image/webp;base64,TQ==","fmt":""})"},
      // Parameters: a known name replaces in place; internal ones never pass.
      {{{"model", "model"}, {"style", "s"}, {"_tarsk_reference_mode", "leak"}},
       [](auto& r) {
         *r.parameters =
             Json{{"_tarsk_reference_mode", "multipart"}, {"model", "other"}, {"style", 2}};
       },
       R"({"model":"other","s":2})"},
  };
  for (const Case& c : cases) {
    ImageRequest request = base_request("m");
    c.change(request);
    ImageAdapterConfig config;
    config.mapping.request_fields = c.fields;
    EXPECT_EQ(body_text("generic_json", request, config), c.expected);
  }
}

TEST(ImageRequestBody, OutputFormatMimeType) {
  EXPECT_EQ(output_format_mime_type("jpeg"), "image/jpeg");
  EXPECT_EQ(output_format_mime_type("webp"), "image/webp");
  // The match neither folds case nor trims: "JPEG", and "webp " with its trailing blank, count as
  // unknown.
  for (const char* other : {"png", "jpg", "", "JPEG", "webp "}) {
    EXPECT_EQ(output_format_mime_type(other), "image/png") << other;
  }
}

}  // namespace
}  // namespace tarsk::providers
