// Elicitation forms: the checks a form must pass, the questions built from
// its properties and the payload the interface shows.

#include "acp-client/runtime/elicitation_form.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_values.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using tarsk::testing::parsed;

// Wraps the schema in a complete form request and sends it through the request reader, so the
// tests work on schemas as that reader produces them.
schema::ElicitationSchema schema_of(const Json& requested) {
  Json params = Json::object();
  params["message"] = "m";
  params["mode"] = "form";
  params["sessionId"] = "s";
  params["requestedSchema"] = requested;
  auto request = schema::read_create_elicitation(params);
  EXPECT_TRUE(request) << (request ? "" : request.error().message);
  return std::get<schema::ElicitationFormMode>(request->mode).requested_schema;
}

std::expected<std::vector<ElicitationQuestion>, std::string> form(
    std::string_view requested, const std::string& message = "Fill in") {
  return build_elicitation_form(message, schema_of(parsed(requested)));
}

// Gives "(accepted)" for a form that passes, so refusals and acceptances can be compared as plain
// strings.
std::string form_error(std::string_view requested) {
  auto built = form(requested);
  return built ? "(accepted)" : built.error();
}

// The ids are p0, p1 and so on, all different, so the object really has `count` members.
Json properties_of(std::size_t count) {
  Json properties = Json::object();
  for (std::size_t i = 0; i < count; ++i)
    properties["p" + std::to_string(i)] = parsed(R"({"type":"string"})");
  return properties;
}

// The schema lists "b" before "a", so the order of the questions must come from sorting and not
// from the input.
TEST(ElicitationForm, QuestionsFollowAscendingIds) {
  auto questions =
      form(R"({"properties":{"b":{"type":"boolean"},"a":{"type":"string","enum":["x","y"]}}})");
  ASSERT_TRUE(questions) << questions.error();
  ASSERT_EQ(questions->size(), 2u);
  EXPECT_EQ((*questions)[0].id, "a");
  EXPECT_EQ((*questions)[1].id, "b");
  std::vector<std::string> ids;
  // Joins the id and the name to show that the option's label, and not just its position, reaches
  // the interaction option.
  for (const auto& option : form_interaction_options(*questions))
    ids.push_back(option.id + "=" + option.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"answer:0:0=x", "answer:0:1=y", "answer:1:0=true",
                                           "answer:1:1=false"}));
}

TEST(ElicitationForm, RefusalsWithTheirTexts) {
  // One character more than the accepted length.
  const std::string long_text(16385, 'x');
  // Each row breaks one rule and expects the exact text. Rows for bad defaults show two styles: a
  // list default that is not offered names the property, while one that breaks a limit carries the
  // answer checker's own words. The oversized message is tested further down because it is not
  // part of the schema.
  const struct {
    std::string schema;
    std::string error;
  } cases[] = {
      {R"({"properties":{}})", "elicitation form must contain between 1 and 64 properties"},
      {Json{{"properties", properties_of(65)}}.dump(),
       "elicitation form must contain between 1 and 64 properties"},
      {Json{{"title", long_text}, {"properties", properties_of(1)}}.dump(),
       "elicitation schema contains oversized text"},
      {R"({"properties":{"a":{"type":"string"}},"required":["a","a"]})",
       "elicitation schema contains duplicate required fields"},
      {R"({"properties":{"a":{"type":"string"}},"required":["b"]})",
       "elicitation schema requires an unknown property"},
      {R"({"properties":{"  ":{"type":"string"}}})", "elicitation property id is invalid"},
      {Json{{"properties", {{std::string(257, 'i'), {{"type", "string"}}}}}}.dump(),
       "elicitation property id is invalid"},
      {Json{{"properties", {{"a", {{"type", "string"}, {"description", long_text}}}}}}.dump(),
       "elicitation property `a` contains oversized text"},
      {R"({"properties":{"a":{"type":"string","enum":["x","x"]}}})",
       "duplicate elicitation option value `x`"},
      {R"({"properties":{"a":{"type":"color"}}})", "unsupported elicitation property schema"},
      {R"({"properties":{"a":{"type":"array","items":{"type":"number"}}}})",
       "unsupported elicitation multi-select item schema"},
      {R"({"properties":{"a":{"type":"array","minItems":3,"items":{"type":"string","enum":["x","y"]}}}})",
       "elicitation property `a` has an impossible minimum"},
      {R"({"properties":{"a":{"type":"array","minItems":2,"maxItems":1,"items":{"type":"string","enum":["x","y"]}}}})",
       "elicitation property `a` has invalid array bounds"},
      {R"({"properties":{"a":{"type":"array","default":["x","x"],"items":{"type":"string","enum":["x","y"]}}}})",
       "elicitation property `a` has an invalid default"},
      {R"({"properties":{"a":{"type":"array","default":["z"],"items":{"type":"string","enum":["x","y"]}}}})",
       "elicitation property `a` has an invalid default"},
      {R"({"properties":{"a":{"type":"array","maxItems":1,"default":["x","y"],"items":{"type":"string","enum":["x","y"]}}}})",
       "too many elicitation selections; maximum is 1"},
      {R"({"properties":{"a":{"type":"string","minLength":3,"maxLength":2}}})",
       "elicitation property `a` has invalid string bounds"},
      {R"({"properties":{"a":{"type":"number","minimum":3,"maximum":2}}})",
       "elicitation property `a` has invalid number bounds"},
      {R"({"properties":{"a":{"type":"integer","minimum":3,"maximum":2}}})",
       "elicitation property `a` has invalid integer bounds"},
      {R"({"properties":{"a":{"type":"string","format":"date","default":"2024-02-30"}}})",
       "value is not a valid ISO date"},
      {R"({"properties":{"a":{"type":"integer","maximum":5,"default":6}}})",
       "integer is above maximum 5"},
      {R"({"properties":{"a":{"type":"number","minimum":0.5,"default":0.25}}})",
       "number is below minimum 0.5"},
      {R"({"properties":{"q":{"type":"string","_meta":{"codex":{"isOtherAnswer":true,"questionId":"x"}}}}})",
       "elicitation other field references a missing question"},
      {R"({"properties":{"a":{"type":"string"},"o1":{"type":"string","_meta":{"codex":{"isOtherAnswer":true,"questionId":"a"}}},)"
       R"("o2":{"type":"string","_meta":{"_askUserQuestionCustomAnswer":{"isCustomAnswer":true,"questionId":"a"}}}}})",
       "duplicate elicitation other field for `a`"},
      {R"({"properties":{"a":{"type":"string","maxLength":"ten"}}})",
       "elicitation property `a` is invalid: `maxLength`: invalid type: string \"ten\", expected "
       "u32"},
  };
  // The schema is cut to 200 characters in the failure output, as some rows hold more than 16384.
  for (const auto& c : cases) EXPECT_EQ(form_error(c.schema), c.error) << c.schema.substr(0, 200);
  // The limits are inclusive: 64 properties and an id of 256 characters pass, while the table
  // refuses 65 and 257.
  EXPECT_EQ(form_error(Json{{"properties", properties_of(64)}}.dump()), "(accepted)");
  EXPECT_EQ(
      form_error(Json{{"properties", {{std::string(256, 'i'), {{"type", "string"}}}}}}.dump()),
      "(accepted)");

  // RE2 has no lookahead, so this pattern cannot compile. Only the start of the error is compared,
  // as the rest is the text of the pattern compiler.
  auto pattern = form(R"j({"properties":{"a":{"type":"string","pattern":"(?=x)"}}})j");
  ASSERT_FALSE(pattern);
  EXPECT_TRUE(pattern.error().starts_with("elicitation property `a` has an invalid pattern: "))
      << pattern.error();
  // The schema itself is valid, so the refusal can only come from the length of the message.
  EXPECT_EQ(build_elicitation_form(std::string(16385, 'm'),
                                   schema_of(parsed(R"({"properties":{"a":{"type":"string"}}})")))
                .error(),
            "elicitation message is too large");
}

// One form covers several kinds of question together with secrecy, a free-text field and the
// copied limits, and then two small forms cover the choice of the question text.
TEST(ElicitationForm, PayloadOfEachKind) {
  auto questions = form(
      R"({"title":"Setup","properties":{)"
      R"("colour":{"type":"string","title":"Colour","oneOf":[{"const":"r","title":"Red","description":"warm"}],"default":"r"},)"
      R"("count":{"type":"integer","description":"How many","minimum":1,"maximum":9,"default":2},)"
      R"("extra":{"type":"string","_meta":{"codex":{"isOtherAnswer":true,"questionId":"colour","isSecret":true}}},)"
      R"("tags":{"type":"array","minItems":1,"items":{"anyOf":[{"const":"a","title":"A"}]},"default":["a"]},)"
      R"("token":{"type":"string","format":"uri","maxLength":100,"default":"https://x.test","_meta":{"codex":{"isSecret":true}}},)"
      R"("yes":{"type":"boolean","default":true}},"required":["extra"]})",
      "Tell me");
  ASSERT_TRUE(questions) << questions.error();
  const Json payload = render_form_payload(*questions, "Tell me");
  EXPECT_EQ(payload["kind"], "elicitation_form");
  EXPECT_EQ(payload["message"], "Tell me");
  const Json& q = payload["questions"];
  // Six properties give five questions, because "extra" is folded into "colour".
  ASSERT_EQ(q.size(), 5u);
  // The free-text field belongs to "colour"; its flags make colour secret
  // and required.
  EXPECT_EQ(q[0],
            parsed(R"({"id":"colour","title":"Colour","question":"Colour","description":null,)"
                   R"("required":true,"inputType":"secret","secret":true,"allowOther":true,)"
                   R"("otherPropertyId":"extra","multiSelect":false,)"
                   R"("options":[{"label":"Red","description":"warm","value":"r"}]})"));
  // The description serves as both question and description, the title falls back to the id, and
  // the integer bounds and the default stay numbers.
  EXPECT_EQ(
      q[1],
      parsed(
          R"({"id":"count","title":"count","question":"How many","description":"How many",)"
          R"("required":false,"inputType":"integer","secret":false,"allowOther":false,)"
          R"("otherPropertyId":null,"multiSelect":false,"options":[],"minimum":1,"maximum":9,"default":2})"));
  // "tags" comes third by id. Its default stays a list, as sent.
  EXPECT_EQ(q[2]["inputType"], "array");
  EXPECT_EQ(q[2]["multiSelect"], true);
  EXPECT_EQ(q[2]["minItems"], 1);
  EXPECT_EQ(q[2]["default"], parsed(R"(["a"])"));
  // A secret question still passes on its format; its default alone is held back.
  EXPECT_EQ(q[3]["inputType"], "secret");
  EXPECT_EQ(q[3]["format"], "uri");
  EXPECT_FALSE(q[3].contains("default"));
  // Boolean options are generated and not read from the schema, so they have no description, and
  // their values are strings and not JSON booleans.
  EXPECT_EQ(q[4]["options"], parsed(R"([{"label":"true","description":null,"value":"true"},)"
                                    R"({"label":"false","description":null,"value":"false"}])"));

  // One question without a description shows the message; two show their titles.
  auto one = form(R"({"properties":{"a":{"type":"number"}}})", "Only one");
  ASSERT_TRUE(one);
  const Json single = render_form_payload(*one, "Only one")["questions"][0];
  EXPECT_EQ(single["question"], "Only one");
  EXPECT_EQ(single["inputType"], "number");
  // A number question sends an empty list and not null.
  EXPECT_EQ(single["options"], Json::array());
  auto two =
      form(R"({"properties":{"a":{"type":"number"},"b":{"type":"number","title":"Bee"}}})", "Two");
  ASSERT_TRUE(two);
  // With two questions the title is used even though a message was given.
  EXPECT_EQ(render_form_payload(*two, "Two")["questions"][1]["question"], "Bee");
}

}  // namespace
}  // namespace tarsk::acp
