// Reply text with generated images, reasoning text and tool-call finishing.

#include "providers/openai_compat/reply_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;

// Boxes the members of a JSON object one by one, so a table row can write a reply's additional
// keys as one literal. An empty object gives empty fields.
ExtraFields extra(const Json& object) {
  ExtraFields fields;
  for (const auto& [key, value] : object.items()) fields[key] = base::json::JsonBox(value);
  return fields;
}

// Builds the nested form, {"image_url": {"url": ...}}. The string form, {"image_url": "..."}, is
// spelled out in the rows that need it, because both shapes have to be accepted.
Json image(const std::string& url) { return Json{{"image_url", Json{{"url", url}}}}; }

const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

// Runs one reply per row and compares the whole resulting text. Text comes first, then the images
// as Markdown, with a blank line between blocks. A rejected image adds neither a block nor a
// separator, so the row with ten bad entries still gives exactly "only text".
TEST(ReplyTextWithImagesTest, Table) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    Json extra_fields;
    // No value means the reply has nothing to show, which differs from an empty string: content ""
    // without images is expected to give no value.
    std::optional<std::string> expected;
  } cases[] = {
      {"text and one image", "Here it is", Json{{"images", Json::array({image(kPng)})}},
       "Here it is\n\n![image](" + kPng + ")"},
      {"image only", std::nullopt, Json{{"images", Json::array({image(kPng)})}},
       "![image](" + kPng + ")"},
      {"image_url as a string, two images", "t",
       Json{{"images",
             Json::array({Json{{"image_url", kPng}}, image("data:image/gif;base64,R0lGOD==")})}},
       "t\n\n![image](" + kPng + ")\n\n![image](data:image/gif;base64,R0lGOD==)"},
      {"the same image twice in one message", std::nullopt,
       Json{{"images", Json::array({image(kPng), image(kPng)})}}, "![image](" + kPng + ")"},
      {"media type and prefix normalised", std::nullopt,
       Json{{"images", Json::array({image("  DATA:IMAGE/JPG;BASE64,/9j/4AAQ  "),
                                    image("data:Image/WebP;base64,UklGR")})}},
       "![image](data:image/jpeg;base64,/9j/4AAQ)\n\n![image](data:image/webp;base64,UklGR)"},
      {"rejected images leave the text alone", "only text",
       Json{{"images",
             Json::array({image("https://example.com/a.png"),
                          image("data:image/svg+xml;base64,PHN2Zz4="),
                          image("data:image/png;base64,iVBOR\nw0KGgo="),
                          image("data:image/png;base64,iVBOR-w0_KGgo="),
                          image("data:image/png;base64,iVBOR)"),
                          image("data:image/png,iVBORw0KGgo="), image("data:image/png;base64"),
                          Json{{"image_url", 5}}, Json{{"url", kPng}}, Json(kPng)})}},
       "only text"},
      {"Unicode white space around the URL", std::nullopt,
       Json{{"images", Json::array({image("\xe3\x80\x80" + kPng + "\xc2\xa0")})}},
       "![image](" + kPng + ")"},
      {"images not an array", "x", Json{{"images", Json{{"image_url", kPng}}}}, "x"},
      {"output_text stands in for content", std::nullopt, Json{{"output_text", "from extra"}},
       "from extra"},
      {"first key that gives text wins", std::nullopt,
       Json{{"value", "v"}, {"text", 5}, {"parts", Json::array({Json{{"text", "p"}}})}}, "p"},
      {"content wins over extra text", "c", Json{{"text", "t"}}, "c"},
      {"nothing", std::nullopt, Json{{"other", "x"}}, std::nullopt},
      {"empty content and no images", "", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh set per row is needed because most rows reuse kPng. With one shared set, the first
    // row would mark it as seen and later rows would lose their image.
    SeenImages seen;
    EXPECT_EQ(reply_text_with_images(c.content, extra(c.extra_fields), seen), c.expected) << c.name;
  }
}

// The set belongs to the caller and carries the memory between calls. One set per stream shows a
// repeated image once, while a new set shows it again.
TEST(ReplyTextWithImagesTest, SeenImagesSpanOneStream) {
  const ExtraFields fields = extra(Json{{"images", Json::array({image(kPng)})}});
  SeenImages stream_seen;
  EXPECT_EQ(reply_text_with_images(std::string("a"), fields, stream_seen),
            "a\n\n![image](" + kPng + ")");
  // The image was recorded by the call before, so the text comes back alone, without a trailing
  // blank line.
  EXPECT_EQ(reply_text_with_images(std::string("b"), fields, stream_seen), "b");
  // With no content and the one image already seen, nothing is left and the result has no value.
  EXPECT_EQ(reply_text_with_images(std::nullopt, fields, stream_seen), std::nullopt);

  SeenImages new_stream;
  EXPECT_EQ(reply_text_with_images(std::nullopt, fields, new_stream), "![image](" + kPng + ")");
}

// The limit is inclusive and counts the characters after the comma, not the whole URL. A payload
// of kMaxImagePayloadChars is shown and one character more is rejected.
TEST(ReplyTextWithImagesTest, PayloadLengthLimit) {
  const std::string at_limit(kMaxImagePayloadChars, 'A');
  SeenImages seen;
  auto shown = reply_text_with_images(
      std::nullopt,
      extra(Json{{"images", Json::array({image("data:image/png;base64," + at_limit)})}}), seen);
  ASSERT_TRUE(shown.has_value());
  // The output is longer than the payload by exactly the Markdown wrapper and the URL prefix, so
  // nothing was cut off or added.
  EXPECT_EQ(shown->size(),
            at_limit.size() + std::string("![image](data:image/png;base64,)").size());
  // The leading B makes the payload one character too long and also different from the one already
  // in seen, so the missing result comes from the length and not from the duplicate check.
  EXPECT_EQ(reply_text_with_images(
                std::nullopt,
                extra(Json{{"images", Json::array({image("data:image/png;base64,B" + at_limit)})}}),
                seen),
            std::nullopt);
}

// Pins the order reasoning_content, then reasoning, then the first detail. Presence decides, not
// emptiness: an empty reasoning_content still wins over "r". Later details are not searched, so a
// first detail without text gives no value even when "d2" follows.
TEST(ReasoningTextTest, Table) {
  auto message = [](std::optional<std::string> rc, std::optional<std::string> r,
                    std::optional<std::vector<ReasoningDetail>> details) {
    OpenAIMessageResp m;
    m.reasoning_content = std::move(rc);
    m.reasoning = std::move(r);
    m.reasoning_details = std::move(details);
    return m;
  };
  using Details = std::vector<ReasoningDetail>;
  const struct {
    OpenAIMessageResp message;
    std::optional<std::string> expected;
  } cases[] = {
      {message("rc", "r", Details{{"d"}}), "rc"},
      {message("", "r", std::nullopt), ""},
      {message(std::nullopt, "r", Details{{"d"}}), "r"},
      {message(std::nullopt, std::nullopt, Details{{"d1"}, {"d2"}}), "d1"},
      {message(std::nullopt, std::nullopt, Details{{std::nullopt}, {"d2"}}), std::nullopt},
      {message(std::nullopt, std::nullopt, Details{}), std::nullopt},
      {message(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reasoning_text(cases[i].message), cases[i].expected) << "case " << i;
  }
}

// The number in a made-up id is the call's position in the list, not a count of missing ids: blank
// ids at positions 0 and 2 give call_tarsk_0 and call_tarsk_2. Names are trimmed and a blank type
// becomes "function", but arguments pass through untouched, even the unfinished {"q": text.
TEST(FlushToolCallsTest, IdsTypesAndNames) {
  std::vector<ToolCallAccumulator> accumulators = {
      {"", "function", " search ", "{\"q\":"},
      {"call_7", "  ", "fetch", ""},
      {"  ", "custom", "run", "{}"},
  };
  auto calls = flush_tool_calls(accumulators);
  // The result has two layers: the outer one tells success from error, the inner one tells calls
  // from no calls. Both are asserted before the double dereference below.
  ASSERT_TRUE(calls.has_value());
  ASSERT_TRUE(calls->has_value());
  const std::vector<core::ToolCall> expected = {
      {"call_tarsk_0", "function", {"search", "{\"q\":"}},
      {"call_7", "function", {"fetch", ""}},
      {"call_tarsk_2", "custom", {"run", "{}"}},
  };
  EXPECT_EQ(**calls, expected);

  // No accumulators is a success without calls, not an error.
  EXPECT_EQ(flush_tool_calls({}).value(), std::nullopt);

  // One blank name fails the whole flush, although the calls around it are complete.
  accumulators[1].name = "  ";
  auto failed = flush_tool_calls(accumulators);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Provider error: Tool call stream missing function.name");
}

// A non-blank id is trimmed and used, and name and index then play no part. Otherwise the name
// keeps ASCII letters, digits, "_" and "-", so "a_b-c.d" becomes "a_b-cd", and is cut to 48
// characters. If nothing remains, as with "!!! ", its separator goes too: call_tarsk_5.
TEST(ToolCallIdOrFallbackTest, Table) {
  const std::string long_name(60, 'n');
  const struct {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::size_t index;
    std::string expected;
  } cases[] = {
      {std::nullopt, "search web!", 3, "call_tarsk_searchweb_3"},
      {" call_1 ", "x", 0, "call_1"},
      {"   ", "abc123", 0, "call_tarsk_abc123_0"},
      {std::nullopt, "a_b-c.d", 1, "call_tarsk_a_b-cd_1"},
      {std::nullopt, "!!! ", 5, "call_tarsk_5"},
      {std::nullopt, "名字", 1, "call_tarsk_1"},
      {std::nullopt, std::nullopt, 2, "call_tarsk_2"},
      {std::nullopt, long_name, 9, "call_tarsk_" + std::string(48, 'n') + "_9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_call_id_or_fallback(c.id, c.name, c.index), c.expected)
        << c.id.value_or("(none)") << " / " << c.name.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarsk::providers
