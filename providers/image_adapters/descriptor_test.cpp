// Image model descriptors: the byte-exact written form, and the reader's
// defaults and refusals.

#include "providers/image_adapters/descriptor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::providers {
namespace {

// What the reader gives for `text`: the written form, or the error.
std::string descriptor_outcome(std::string_view text) {
  // Gives success and refusal as one string, so a table case compares a single value and a failed
  // comparison prints the actual error text.
  auto descriptor = parse_image_model_descriptor(text);
  return descriptor ? image_model_descriptor_text(*descriptor) : descriptor.error().message;
}

// The canonical text is already in written form, so reading and writing it must give back the same
// bytes. A member that is lost, reordered or reformatted shows up as a difference.
TEST(ImageDescriptorTest, WrittenFormIsExactAndReadsBack) {
  // Each part pins one rule of the written form. The seed's 0.0 and 9999999999.0 keep their point
  // and use no exponent, a null min stands beside a max of 20.0, and options may mix text, number,
  // boolean and object. The boolean parameter has an object as its default, which shows that
  // reading does not check a default against the kind. 255 is the largest limit that fits, and 0
  // is the smallest.
  const std::string canonical =
      R"({"adapter_id":"siliconflow_images","operations":["generate","edit","mask_edit"],)"
      R"("parameters":[{"key":"seed","kind":"number","default":0.0,"options":[],"min":0.0,)"
      R"("max":9999999999.0},{"key":"guidance_scale","kind":"number","default":7.5,)"
      R"("options":[],"min":null,"max":20.0},{"key":"size","kind":"select","default":null,)"
      R"("options":["a",1,true,{"x":[null]}],"min":null,"max":null},{"key":"raw",)"
      R"("kind":"boolean","default":{"k":"v"},"options":[],"min":null,"max":null}],)"
      R"("max_batch_size":255,"max_reference_images":0,"warnings":[{"code":"legacy_model",)"
      R"("message":"m","deadline":null,"replacement_model_id":"gpt-image-2"},)"
      R"({"code":"x","message":"","deadline":"2026-01-15","replacement_model_id":null}]})";
  EXPECT_EQ(descriptor_outcome(canonical), canonical);

  // Here input and output differ on purpose. In the first case the object form {"edit":null} comes
  // back as the plain name, and the default 1 stays an integer instead of becoming 1.0, because
  // defaults are written as held.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      // Any member order; unknown members dropped; optional members left out
      // come back as null, the two lists as empty arrays.
      {R"({"warnings":[{"message":"m","code":"c"}],"max_reference_images":1,"audited_at":"2026",)"
       R"("official_docs":"https://x","max_batch_size":1,"parameters":[{"default":1,"kind":)"
       R"("string","key":"k","min":null}],"operations":[{"edit":null}],"adapter_id":"a"})",
       R"({"adapter_id":"a","operations":["edit"],"parameters":[{"key":"k","kind":"string",)"
       R"("default":1,"options":[],"min":null,"max":null}],"max_batch_size":1,)"
       R"("max_reference_images":1,"warnings":[{"code":"c","message":"m","deadline":null,)"
       R"("replacement_model_id":null}]})"},
      {R"({"adapter_id":"a","operations":[],"parameters":[],"max_batch_size":0,)"
       R"("max_reference_images":0})",
       R"({"adapter_id":"a","operations":[],"parameters":[],"max_batch_size":0,)"
       R"("max_reference_images":0,"warnings":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(descriptor_outcome(c.text), c.written) << c.text;
}

// Pins the exact message of each refusal, since callers pass these texts on as they are compared
// here.
TEST(ImageDescriptorTest, ReaderRefusalsNameWhatIsWrong) {
  // The fragments are joined so that nearly every case breaks a single rule. `head` leaves out the
  // operations and the reference limit, so a case can add its own bad value for either one.
  const std::string head = R"({"adapter_id":"a","parameters":[],"max_batch_size":1,)";
  const std::string limits = R"("max_reference_images":0)";
  const std::string ops = R"("operations":["generate"])";
  // Wraps one parameter in an otherwise complete descriptor, so that the error can only come from
  // the parameter itself.
  const auto with_parameter = [&](const std::string& parameter) {
    return R"({"adapter_id":"a","max_batch_size":1,)" + ops + "," + limits + R"(,"parameters":[)" +
           parameter + "]}";
  };
  // The case with two adapter ids also lacks required members, so it shows that a repeated member
  // is reported before an absent one. For the limits, 256 and -1 are integers outside 0..255 and
  // are refused by value, while 1.0 is refused by type even though it is whole.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {head + limits + "}", "missing field `operations`"},
      {R"({"adapter_id":"a","adapter_id":"b"})", "duplicate field `adapter_id`"},
      {head + limits + R"(,"operations":["paint"]})",
       "unknown variant `paint`, expected one of `generate`, `edit`, `mask_edit`"},
      {head + limits + R"(,"operations":[{"edit":1}]})",
       "invalid type: integer `1`, expected unit"},
      {head + limits + R"(,"operations":[{}]})",
       "invalid value: map, expected map with a single key"},
      {head + limits + R"(,"operations":[null]})", "invalid type: null, expected string or map"},
      {head + ops + R"(,"max_reference_images":256})", "invalid value: integer `256`, expected u8"},
      {head + ops + R"(,"max_reference_images":-1})", "invalid value: integer `-1`, expected u8"},
      {head + ops + R"(,"max_reference_images":1.0})",
       "invalid type: floating point `1.0`, expected u8"},
      {head + ops + "," + limits + R"(,"warnings":null})",
       "invalid type: null, expected a sequence"},
      {head + ops + "," + limits + R"(,"warnings":[{"code":"c"}]})", "missing field `message`"},
      {with_parameter(R"({"key":"k","kind":"number"})"), "missing field `default`"},
      {with_parameter(R"({"key":"k","kind":"Select","default":null})"),
       "unknown variant `Select`, expected one of `string`, `number`, `boolean`, `select`"},
      {with_parameter(R"({"key":"k","kind":"number","default":null,"min":"1"})"),
       "invalid type: string \"1\", expected f64"},
      {with_parameter(R"({"key":"k","kind":"number","default":null,"options":null})"),
       "invalid type: null, expected a sequence"},
      {R"(["a",[],[],1,0])", "invalid type: sequence, expected struct ImageModelDescriptor"},
      {R"({"adapter_id":"a"} x)", ""},  // the parser's message
  };
  for (const auto& c : cases) {
    auto descriptor = parse_image_model_descriptor(c.text);
    // Stops the test at the first text that is accepted, because the error read below exists only
    // after a refusal.
    ASSERT_FALSE(descriptor) << c.text;
    // An empty expectation checks the refusal alone and leaves the wording to the parser.
    if (*c.error != '\0') {
      EXPECT_EQ(descriptor.error().message, c.error) << c.text;
    }
  }
}

TEST(ImageDescriptorTest, BoundsThatAreNotFiniteAreWrittenAsNull) {
  // Built in memory because JSON text has no way to write infinity or NaN, so the reader could not
  // supply these bounds.
  ImageModelDescriptor descriptor;
  descriptor.adapter_id = "a";
  ImageParameterDescriptor parameter;
  parameter.key = "k";
  parameter.kind = ImageParameterKind::Number;
  parameter.min = -std::numeric_limits<double>::infinity();
  parameter.max = std::numeric_limits<double>::quiet_NaN();
  descriptor.parameters.push_back(parameter);
  const auto written = image_model_descriptor_json(descriptor);
  EXPECT_TRUE(written["parameters"][0]["min"].is_null());
  EXPECT_TRUE(written["parameters"][0]["max"].is_null());
}

TEST(ImageDescriptorTest, EnumerationNames) {
  // The display form and the JSON form of one operation differ (MaskEdit against mask_edit), so
  // this check and the one on the JSON name would catch the two being swapped.
  EXPECT_EQ(image_operation_display_name(ImageOperation::MaskEdit), "MaskEdit");
  EXPECT_EQ(image_operation_display_name(ImageOperation::Generate), "Generate");
  EXPECT_EQ(image_operation_name(ImageOperation::MaskEdit), "mask_edit");
  EXPECT_EQ(reference_image_mode_name(ReferenceImageMode::Base64), "base64");
  EXPECT_EQ(reference_image_format_name(ReferenceImageFormat::Object), "object");
  EXPECT_EQ(read_reference_image_mode(testing::parsed(R"("multipart")")),
            ReferenceImageMode::Multipart);
  // With two variants the message joins them with "or"; the "one of" list appears for three or
  // more, as in the operation cases above.
  EXPECT_EQ(read_reference_image_format(testing::parsed(R"("Object")")).error().message,
            "unknown variant `Object`, expected `string` or `object`");
}

}  // namespace
}  // namespace tarsk::providers
