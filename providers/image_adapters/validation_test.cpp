// Image request validation as one table: each case starts from a request
// that passes and changes what it names; the expected text is the whole
// Validation message ("" when the request passes).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/log.hpp"
#include "providers/image_adapters/validation.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;

// One row of the table. `change` edits a fresh passing request and an empty config, so a row names
// only what differs from the baseline; `references` goes to the validator as a bare count, so no
// row has to build image data.
struct Case {
  const char* adapter;
  const char* model;
  // Must hold a callable, since the loop invokes it without a check and an empty std::function
  // throws. Rows that change nothing use the `none` lambda.
  std::function<void(ImageRequest&, ImageAdapterConfig&)> change;
  std::size_t references;
  std::string expected;
};

// Supplies the opening that the messages share; `rest` starts at the key and must carry everything
// after it, as in "n=0 is invalid; expected 1..=10". Rows that don't use it spell out the whole
// message.
std::string bad(std::string_view model, std::string_view rest) {
  return "Image model " + std::string(model) + " parameter " + std::string(rest);
}

// The baseline leaves `n`, the operation and the parameters at their ImageRequest defaults.
// Changing a value here shifts every row, because a baseline value refused by an earlier check
// would hide the message a row is after.
ImageRequest passing_request(const char* model) {
  ImageRequest request;
  request.model = model;
  request.prompt = "a cat";
  request.size = "1024x1024";
  request.quality = "auto";
  request.output_format = "png";
  return request;
}

// Writes through `request.parameters` without testing it, so it relies on a default-built
// ImageRequest having a value there. A key set twice keeps the later value.
void set_parameter(ImageRequest& request, const char* key, Json value) {
  (*request.parameters)[key] = std::move(value);
}

TEST(ImageRequestValidation, TheChecksInOrderWithTheirMessages) {
  const auto none = [](ImageRequest&, ImageAdapterConfig&) {};
  // The two lengths sit on either side of the 480 limit. The estimates agree with four characters
  // per token rounded up: 1920 / 4 is exactly 480, while 1921 / 4 is 480.25 and becomes 481.
  const std::string long_prompt(1921, 'a');  // estimate 481
  const std::string fits_prompt(1920, 'a');  // estimate 480
  // Validation stops at the first failure, so a row aimed at a late check must satisfy the earlier
  // ones. The gpt-image-2 sizes each break a chosen rule: 3840x1024 has 3932160 pixels, within
  // range, but a ratio of 3.75; 512x512 is square but has only 262144 pixels; 4294967296 is one
  // more than 32 bits can hold, so it fails as text before any geometry. The lambdas that capture
  // by reference are called while both prompts are still in scope.
  const Case cases[] = {
      {"openai_images", "gpt-image-2", none, 0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.n = 0; }, 0,
       bad("gpt-image-2", "n=0 is invalid; expected 1..=10")},
      {"gemini_images", "gemini-2.5-flash-image",
       [](auto& r, auto&) {
         // Two images pass the gpt-image-2 limit of 10 but not this model's limit of 1, which
         // shows that the bound comes from the model's descriptor.
         r.n = 2;
         r.output_format = "png";
       },
       0, bad("gemini-2.5-flash-image", "n=2 is invalid; expected 1..=1")},
      {"openai_images", "dall-e-3", [](auto& r, auto&) { r.operation = ImageOperation::Edit; }, 1,
       bad("dall-e-3",
           "operation=Edit is invalid; expected one of the operations declared by this model")},
      {"openai_images", "gpt-image-2",
       [](auto& r, auto& c) {
         // A descriptor without operations refuses even Generate: an empty list means nothing is
         // allowed, not that anything is.
         ImageModelDescriptor empty;
         empty.max_batch_size = 10;
         c.descriptor_override = empty;
         r.operation = ImageOperation::Generate;
       },
       0,
       bad("gpt-image-2",
           "operation=Generate is invalid; expected one of the operations declared by this model")},
      {"gemini_images", "gemini-2.5-flash-image",
       [](auto& r, auto&) { r.operation = ImageOperation::Edit; }, 4,
       bad("gemini-2.5-flash-image", "reference_images=4 is invalid; expected 0..=3")},
      {"gemini_images", "imagen-4.0-generate-001", none, 1,
       bad("imagen-4.0-generate-001", "reference_images=1 is invalid; expected 0..=0")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { set_parameter(r, "style", "vivid"); },
       0,
       bad("gpt-image-2",
           "style=provided is invalid; expected a parameter declared by this model")},
      {"openai_images", "gpt-image-2",
       [](auto& r, auto&) {
         // The reserved prefix exempts a key from the declared-parameter check whatever follows it
         // and whatever type the value has; "style" in the row above has no prefix and is refused.
         set_parameter(r, "_tarsk_reference_mode", "multipart");
         set_parameter(r, "_tarsk_anything", 5);
       },
       0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.quality = "ultra"; }, 0,
       bad("gpt-image-2",
           "quality=\"ultra\" is invalid; expected [String(\"auto\"), String(\"low\"), "
           "String(\"medium\"), String(\"high\")]")},
      // gpt-image-2 geometry.
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "2048x2048"; }, 0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "auto"; }, 0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "+1024x+1024"; }, 0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "4096x4096"; }, 0,
       bad("gpt-image-2", "size=4096x4096 is invalid; expected edges <= 3840 and divisible by 16")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "1000x1000"; }, 0,
       bad("gpt-image-2", "size=1000x1000 is invalid; expected edges <= 3840 and divisible by 16")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "3840x1024"; }, 0,
       bad("gpt-image-2",
           "size=3840x1024 is invalid; expected ratio <= 3:1 and 655360..=8294400 pixels")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "512x512"; }, 0,
       bad("gpt-image-2",
           "size=512x512 is invalid; expected ratio <= 3:1 and 655360..=8294400 pixels")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "1024X1024"; }, 0,
       "Image model gpt-image-2 parameter size=1024X1024 must be auto or WIDTHxHEIGHT"},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = ""; }, 0,
       "Image model gpt-image-2 parameter size= must be auto or WIDTHxHEIGHT"},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.size = "4294967296x16"; }, 0,
       "Image model gpt-image-2 parameter size=4294967296x16 must be auto or WIDTHxHEIGHT"},
      // The legacy family: size is a select, no geometry.
      {"openai_images", "gpt-image-1", [](auto& r, auto&) { r.size = "1536x1024"; }, 0, ""},
      {"openai_images", "gpt-image-1", [](auto& r, auto&) { r.size = "2048x2048"; }, 0,
       bad("gpt-image-1",
           "size=\"2048x2048\" is invalid; expected [String(\"auto\"), "
           "String(\"1024x1024\"), String(\"1536x1024\"), String(\"1024x1536\")]")},
      {"openai_images", "gpt-image-1", [](auto& r, auto&) { r.background = "transparent"; }, 0, ""},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.background = "transparent"; }, 0,
       bad("gpt-image-2",
           "background=\"transparent\" is invalid; expected [String(\"auto\"), "
           "String(\"opaque\")]")},
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.quality = ""; }, 0,
       bad("gpt-image-2",
           "quality=\"\" is invalid; expected [String(\"auto\"), String(\"low\"), "
           "String(\"medium\"), String(\"high\")]")},
      // Compression: the range first, then the output format rule.
      {"openai_images", "gpt-image-2", [](auto& r, auto&) { r.output_compression = 50; }, 0,
       bad("gpt-image-2",
           "output_compression=provided is invalid; expected only with output_format jpeg or "
           "webp")},
      {"openai_images", "gpt-image-2",
       [](auto& r, auto&) {
         // Same compression as the row above, which fails with the baseline "png"; only the format
         // differs, so the pair isolates the format rule.
         r.output_compression = 50;
         r.output_format = "jpeg";
       },
       0, ""},
      {"openai_images", "gpt-image-2",
       [](auto& r, auto&) {
         // With jpeg the format rule is met, so 101 can only fail on the range, whose upper end of
         // 100 is inclusive.
         r.output_compression = 101;
         r.output_format = "jpeg";
       },
       0, bad("gpt-image-2", "output_compression=101 is invalid; expected 0..=100")},
      // Zhipu geometry.
      {"glm_images", "glm-image",
       [](auto& r, auto&) {
         // Both edges lie in 1024..=2048, 1280 / 32 is 40, and 1638400 pixels stay under the cap.
         r.size = "1280x1280";
         // Declared parameters are checked before the size geometry, so the glm rows set a quality
         // these models accept; otherwise a quality message could come first.
         r.quality = "hd";
       },
       0, ""},
      {"glm_images", "glm-image",
       [](auto& r, auto&) {
         // Only the edge limit is broken: 2080 / 32 is 65 and the 2129920 pixels are under the
         // cap, but 2080 exceeds 2048.
         r.size = "1024x2080";
         r.quality = "hd";
       },
       0,
       bad("glm-image",
           "size=1024x2080 is invalid; expected edges 1024..=2048, divisible by 32, pixels <= "
           "4194304")},
      {"glm_images", "glm-image",
       [](auto& r, auto&) {
         // Breaks two rules at once, being under 1024 and not a multiple of 32; the geometry rules
         // share one message, so the text is the same.
         r.size = "1000x1000";
         r.quality = "hd";
       },
       0,
       bad("glm-image",
           "size=1000x1000 is invalid; expected edges 1024..=2048, divisible by 32, pixels <= "
           "4194304")},
      {"glm_images", "glm-image",
       [](auto& r, auto&) {
         // "auto" passes for gpt-image-2 but has no meaning in the Zhipu rule, which wants
         // explicit dimensions and words its message differently.
         r.size = "auto";
         r.quality = "hd";
       },
       0, "Image model glm-image parameter size=auto must use WIDTHxHEIGHT"},
      {"glm_images", "cogview-4",
       [](auto& r, auto&) {
         // Isolates the pixel cap: 1040 / 16 is 65 and both edges are in range, but 2048 * 1040 is
         // 2129920, above 2097152.
         r.size = "2048x1040";
         r.quality = "hd";
       },
       0,
       bad("cogview-4",
           "size=2048x1040 is invalid; expected edges 512..=2048, divisible by 16, pixels <= "
           "2097152")},
      {"glm_images", "cogview-4",
       [](auto& r, auto&) {
         // 2048 * 1024 is exactly 2097152, so this row pins the cap as inclusive.
         r.size = "2048x1024";
         r.quality = "hd";
       },
       0, ""},
      // Numbers: range with shortest decimals, and the numeric check.
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto& r, auto&) { set_parameter(r, "guidance_scale", 25); }, 0,
       bad("Kwai-Kolors/Kolors", "guidance_scale=25 is invalid; expected 0..=20")},
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto& r, auto&) { set_parameter(r, "guidance_scale", 20.25); }, 0,
       bad("Kwai-Kolors/Kolors", "guidance_scale=20.25 is invalid; expected 0..=20")},
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto& r, auto&) { set_parameter(r, "seed", 1e10); }, 0,
       bad("Kwai-Kolors/Kolors", "seed=10000000000 is invalid; expected 0..=9999999999")},
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto& r, auto&) { set_parameter(r, "guidance_scale", "7"); }, 0,
       "Image model Kwai-Kolors/Kolors parameter guidance_scale must be numeric"},
      {"siliconflow_images", "Kwai-Kolors/Kolors",
       [](auto& r, auto&) { set_parameter(r, "guidance_scale", 7.5); }, 0, ""},
      // Imagen's prompt length.
      {"gemini_images", "imagen-4.0-fast-generate-001",
       [&](auto& r, auto&) { r.prompt = long_prompt; }, 0,
       bad("imagen-4.0-fast-generate-001",
           "prompt_tokens_estimate=481 is invalid; expected 0..=480")},
      {"gemini_images", "imagen-4.0-fast-generate-001",
       [&](auto& r, auto&) { r.prompt = fits_prompt; }, 0, ""},
      {"xai_images", "grok-imagine-image",
       [&](auto& r, auto&) {
         // The same prompt that Imagen refuses passes here, so the length limit is tied to the
         // Imagen profiles. The empty size, an error for gpt-image-2, is accepted too.
         r.prompt = long_prompt;
         r.size = "";
       },
       0, ""},
      // xAI edits need a reference image.
      {"xai_images", "grok-imagine-image",
       [](auto& r, auto&) { r.operation = ImageOperation::Edit; }, 1, ""},
      {"xai_images", "grok-imagine-image",
       [](auto& r, auto&) { r.operation = ImageOperation::Edit; }, 0,
       bad("grok-imagine-image", "reference_images=0 is invalid; expected 1..=3 for image edit")},
      {"xai_images", "grok-imagine-image", none, 0, ""},
      // generic_json without an override falls back to the gpt-image-2 rules.
      {"generic_json", "my-model", [](auto& r, auto&) { r.size = "1000x1000"; }, 0,
       bad("my-model", "size=1000x1000 is invalid; expected edges <= 3840 and divisible by 16")},
      // An override with a numeric option and an open lower bound.
      {"generic_json", "custom",
       [](auto& r, auto& c) {
         // The override replaces the built-in descriptor, so it has to list an operation and a
         // batch size itself or the first checks would refuse the request.
         ImageModelDescriptor d;
         d.operations = {ImageOperation::Generate};
         d.max_batch_size = 1;
         ImageParameterDescriptor steps;
         steps.key = "steps";
         steps.kind = ImageParameterKind::Number;
         // `min` stays unset and is printed as -inf, while 8 exceeds the fractional maximum.
         steps.max = 7.5;
         d.parameters.push_back(steps);
         // Declared but given no value in this row, so it is skipped rather than treated as
         // missing.
         ImageParameterDescriptor hdr;
         hdr.key = "hdr";
         hdr.kind = ImageParameterKind::Boolean;
         hdr.options = {Json(true)};
         d.parameters.push_back(hdr);
         c.descriptor_override = d;
         set_parameter(r, "steps", 8);
       },
       0, bad("custom", "steps=8 is invalid; expected -inf..=7.5")},
      {"generic_json", "custom",
       [](auto& r, auto& c) {
         ImageModelDescriptor d;
         d.operations = {ImageOperation::Generate};
         d.max_batch_size = 1;
         ImageParameterDescriptor hdr;
         hdr.key = "hdr";
         hdr.kind = ImageParameterKind::Boolean;
         // Mixing a boolean with a number shows that the message labels each option by its own
         // JSON type, Bool(true) and Number(2).
         hdr.options = {Json(true), Json(2)};
         d.parameters.push_back(hdr);
         c.descriptor_override = d;
         set_parameter(r, "hdr", false);
       },
       0, bad("custom", "hdr=false is invalid; expected [Bool(true), Number(2)]")},
  };
  // Request and config are rebuilt for each row, so an override or parameter from one row cannot
  // leak into the next.
  for (const Case& c : cases) {
    ImageRequest request = passing_request(c.model);
    ImageAdapterConfig config;
    c.change(request, config);
    const auto result = validate_image_request(c.adapter, request, c.references, config);
    // Success becomes the empty string, which lets one comparison cover passing and failing rows.
    const std::string got = result ? "" : result.error().message();
    // EXPECT keeps the loop going after a mismatch, and the streamed text tells which row it was.
    EXPECT_EQ(got, c.expected) << c.adapter << " " << c.model << " size=" << request.size;
    if (!result) {
      // Read only on failure, since a successful result holds no error.
      EXPECT_EQ(result.error().kind(), core::CoreError::Kind::Validation);
    }
  }
}

TEST(ImageRequestValidation, LogsTheProfileAtTrace) {
  // Has to exist before the validations run, and at Trace, to catch their events.
  testing::LogCapture log(base::log::Level::Trace);
  ImageAdapterConfig custom;
  ImageModelDescriptor d;
  d.operations = {ImageOperation::Generate};
  d.max_batch_size = 1;
  custom.descriptor_override = d;
  ASSERT_TRUE(validate_image_request("openai_images", passing_request("gpt-image-2"), 0, {}));
  ASSERT_TRUE(validate_image_request("generic_json", passing_request("m"), 0, custom));
  const auto lines = log.lines_starting_with("Validating image model profile");
  // ASSERT guards the indexing below; two validations must give exactly two events.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, base::log::Level::Trace);
  EXPECT_EQ(lines[0].target, "tarsk_providers::image_adapters::profiles");
  EXPECT_EQ(lines[0].message,
            "Validating image model profile adapter_id=\"openai_images\" model_id=\"gpt-image-2\" "
            "audited_at=\"2026-07-29\" "
            "official_docs=\"https://platform.openai.com/docs/guides/image-generation\"");
  // An override is reported as "custom" in place of a documentation address; only that field is
  // pinned for this line.
  EXPECT_NE(lines[1].message.find("official_docs=\"custom\""), std::string::npos)
      << lines[1].message;
}

}  // namespace
}  // namespace tarsk::providers
