/*
 * Checks the schema conversions through their exact compact JSON text and error messages. The
 * writer is tested on records built in code; the reader is tested by writing back what it read, so
 * those cases depend on both directions working. Malformed input is compared by message, which
 * pins the wording as well as the refusal.
 */
#include "cadrel-kit/types/tool_input_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace cadrel {
namespace {

namespace json = tarsk::base::json;

// Compares as text, so the order of the members counts, which a comparison of JSON values might
// not show.
std::string written(const ToolInputSchema& schema) {
  return json::compact(tool_input_schema_to_json(schema));
}

TEST(ToolInputSchema, WritesRequiredOnlyWhenNotEmptyAndAdditionalPropertiesAlways) {
  EXPECT_EQ(written(empty_object_schema()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // `required` is empty and `additionalProperties` unset: the first disappears from the output,
  // the second appears as null.
  ToolInputSchema two{.type = "object",
                      .properties = {{"a", json::parse(R"({"type":"string"})").value()},
                                     {"b", json::parse(R"({"type":"integer"})").value()}},
                      .required = {},
                      .additionalProperties = std::nullopt};
  EXPECT_EQ(written(two),
            R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},)"
            R"("additionalProperties":null})");
  // The reverse of the property order, to show that the list is written as given and not sorted.
  two.required = {"b", "a"};
  two.additionalProperties = true;
  EXPECT_EQ(written(two),
            R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},)"
            R"("required":["b","a"],"additionalProperties":true})");
}

TEST(ToolInputSchema, ReadsOutsideSchemasAndDropsUnknownKeys) {
  // The second case has no `properties` and still gets {} when written; in the third, `n` is the
  // number 7, which is no schema but is kept.
  static const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"$schema":"x"})",
       R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],)"
       R"("additionalProperties":null})"},
      {R"({"additionalProperties":null,"type":"object","title":"t"})",
       R"({"type":"object","properties":{},"additionalProperties":null})"},
      {R"({"type":"object","additionalProperties":false,"properties":{"n":7}})",
       R"({"type":"object","properties":{"n":7},"additionalProperties":false})"},
  };
  for (const auto& c : cases) {
    auto schema = schema_value_to_input_schema(json::parse(c.input).value());
    ASSERT_TRUE(schema.has_value()) << c.input << ": " << schema.error().message;
    EXPECT_EQ(written(*schema), c.written) << c.input;
  }
}

TEST(ToolInputSchema, RefusesMalformedSchemas) {
  static const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"properties":{}})", "missing field `type`"},
      {R"({"type":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"object","additionalProperties":{"type":"string"}})",
       "invalid type: map, expected a boolean"},
      {R"({"type":"object","required":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"object","properties":null})", "invalid type: null, expected a map"},
      {R"({"type":"object","type":"object"})", "duplicate field `type`"},
      {R"({"type":"object","properties":{"a":{},"a":{}}})", "duplicate field `a`"},
      {R"(["object"])", "invalid type: sequence, expected struct ToolInputSchema"},
  };
  for (const auto& c : cases) {
    // Parsing must succeed for each input, even with a repeated key, so that the refusal comes
    // from the schema reader.
    auto schema = schema_value_to_input_schema(json::parse(c.input).value());
    ASSERT_FALSE(schema.has_value()) << c.input;
    EXPECT_EQ(schema.error().message, c.error) << c.input;
  }
}

}  // namespace
}  // namespace cadrel
