// The image adapter configuration: defaults, the strict reader and its
// texts, the written form, the one normalisation and the images-path test.

#include "providers/image_adapters/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/json_print.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::providers {
namespace {

// The exact text written for a configuration with nothing set: absent strings as null, unset lists
// as [], unset objects as {}. Comparisons are byte for byte, so a changed default, a reordered key
// or an added space breaks the tests that use it. It is also the base from which other expected
// texts are derived with `replaced`.
constexpr std::string_view kDefaultText =
    R"({"adapter_id":null,"endpoint":null,"edit_endpoint":null,"poll_endpoint":null,)"
    R"("cancel_endpoint":null,"auth_mode":"bearer","auth_header":null,"extra_body":{},)"
    R"("mapping":{"request_fields":{},"images_path":null,"image_url_path":null,)"
    R"("image_base64_path":null,"image_mime_type_path":null,"task_id_path":null,)"
    R"("status_path":null,"success_statuses":[],"failure_statuses":[],"pending_statuses":[]},)"
    R"("poll_interval_secs":3,"timeout_secs":3600,"operation_overrides":null,)"
    R"("gemini_api_mode":"auto","descriptor_override":null,"param_profile":null})";

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  // `from` must occur in `text`: otherwise `find` gives npos and `replace` throws
  // std::out_of_range. A fragment that no longer matches kDefaultText therefore fails the test
  // loudly instead of leaving the expected text silently unchanged.
  out.replace(out.find(from), from.size(), to);
  return out;
}

// What reading `text` gives: the written form, or the error.
std::string config_outcome(std::string_view text) {
  // Parsing and writing back fold success and failure into one string, so a single table can hold
  // both kinds of case. An accepted input is judged by its normal form, not by its own spelling:
  // "{}" gives the whole of kDefaultText.
  auto config = parse_image_adapter_config_text(text);
  return config ? image_adapter_config_text(*config) : config.error();
}

// An empty model and a default-constructed record must agree both as values and as text; the text
// check also pins the key order, which operator== cannot see.
TEST(ImageAdapterConfigTest, AModelWithoutConfigurationGetsEveryDefault) {
  core::Model model;
  auto config = parse_image_adapter_config(model);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, ImageAdapterConfig());
  EXPECT_EQ(image_adapter_config_text(*config), kDefaultText);
  EXPECT_FALSE(config->mapping.is_set());

  // The value is well-formed JSON with a known key, so the failure comes from the capital B alone:
  // enumeration names are matched by case. The message must list the accepted names in the order
  // of the name array.
  model.image_config = base::json::JsonBox(testing::parsed(R"({"auth_mode":"Bearer"})"));
  EXPECT_EQ(parse_image_adapter_config(model).error(),
            "Invalid image adapter configuration: unknown variant `Bearer`, expected one of "
            "`bearer`, `api_key_header`, `query`, `none`");
}

// Each row pairs an input with either a full written form or a full error text. The error rows pin
// the reader's wording after the prefix, so rewording a message in the shared JSON reader shows up
// here too.
TEST(ImageAdapterConfigTest, ReadsStrictlyWithDefaultsForMissingMembers) {
  const std::string prefix(kInvalidImageAdapterConfigPrefix);
  const std::string defaults(kDefaultText);
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"{}", defaults},
      {R"({"poll_interval_secs":10,"foo":{"bar":1}})",
       replaced(defaults, R"("poll_interval_secs":3)", R"("poll_interval_secs":10)")},
      // null is "missing" for the strings, the two lists and the override…
      {R"({"endpoint":null,"adapter_id":null,"operation_overrides":null,)"
       R"("descriptor_override":null,"param_profile":null,"auth_header":null})",
       defaults},
      {R"({"mapping":{"images_path":null}})", defaults},
      // …and an error for the other six.
      {R"({"timeout_secs":null})", prefix + "invalid type: null, expected u64"},
      {R"({"poll_interval_secs":null})", prefix + "invalid type: null, expected u64"},
      {R"({"auth_mode":null})", prefix + "invalid type: null, expected string or map"},
      {R"({"gemini_api_mode":null})", prefix + "invalid type: null, expected string or map"},
      {R"({"extra_body":null})", prefix + "invalid type: null, expected a map"},
      {R"({"mapping":null})", prefix + "invalid type: null, expected struct GenericImageMapping"},
      {R"({"timeout_secs":1.5})", prefix + "invalid type: floating point `1.5`, expected u64"},
      {R"({"timeout_secs":-1})", prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"gemini_api_mode":"generateContent"})",
       prefix + "unknown variant `generateContent`, expected one of `auto`, `interactions`, "
                "`generate_content`, `predict`"},
      {R"({"operation_overrides":["generate","Edit"]})",
       prefix + "unknown variant `Edit`, expected one of `generate`, `edit`, `mask_edit`"},
      {R"({"extra_body":[]})", prefix + "invalid type: sequence, expected a map"},
      {R"({"endpoint":5})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"mapping":{"pending_statuses":null}})",
       prefix + "invalid type: null, expected a sequence"},
      {R"({"mapping":{"request_fields":{"a":1}}})",
       prefix + "invalid type: integer `1`, expected a string"},
      {R"({"adapter_id":"a","adapter_id":"b"})", prefix + "duplicate field `adapter_id`"},
      {R"({"mapping":{"status_path":"/s","status_path":"/t"}})",
       prefix + "duplicate field `status_path`"},
      {R"({"descriptor_override":{"adapter_id":"a"}})", prefix + "missing field `operations`"},
      {R"("bearer")",
       prefix + "invalid type: string \"bearer\", expected struct ImageAdapterConfig"},
      {"5", prefix + "invalid type: integer `5`, expected struct ImageAdapterConfig"},
      {"[]", prefix + "invalid type: sequence, expected struct ImageAdapterConfig"},
  };
  // Streaming the input names the failing row, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(config_outcome(c.text), c.outcome) << c.text;

  // Text after the object, or none at all, is not a configuration.
  for (const char* text : {R"({} {})", R"({"a":1}x)", "", "{"}) {
    // "{}" alone would be accepted, and in the second input the unknown member `a` would be
    // skipped, so those two fail purely because of what follows the object. Just the prefix is
    // checked, which leaves the wording of syntax errors free.
    auto config = parse_image_adapter_config_text(text);
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
  }
}

// Each member here differs from its default, so one dropped by the reader or the writer would
// change the text. The input must already be in written form, with all keys in order and no
// spaces, because it is compared with itself. It also shows what reading leaves alone: the largest
// 64-bit interval, a zero timeout, overrides with mask_edit before generate, and the spaces around
// the profile id.
TEST(ImageAdapterConfigTest, EveryMemberSurvivesTheWrittenForm) {
  const std::string full =
      R"({"adapter_id":"generic_json","endpoint":"https://img.example/v1/{model}",)"
      R"("edit_endpoint":"/edit","poll_endpoint":"/tasks/{task_id}","cancel_endpoint":)"
      R"("/tasks/{task_id}/cancel","auth_mode":"api_key_header","auth_header":"X-Key",)"
      R"("extra_body":{"z":1,"a":{"b":[1.5,null]}},"mapping":{"request_fields":{"a":"x.y",)"
      R"("prompt":"input.text"},"images_path":"/out","image_url_path":"/u",)"
      R"("image_base64_path":"/b","image_mime_type_path":"/m","task_id_path":"/id",)"
      R"("status_path":"/status","success_statuses":["done"],"failure_statuses":["err","x"],)"
      R"("pending_statuses":["queued"]},"poll_interval_secs":18446744073709551615,)"
      R"("timeout_secs":0,"operation_overrides":["mask_edit","generate"],)"
      R"("gemini_api_mode":"predict","descriptor_override":{"adapter_id":"x","operations":)"
      R"(["edit"],"parameters":[],"max_batch_size":2,"max_reference_images":3,)"
      R"("warnings":[]},"param_profile":" imagen_4 "})";
  EXPECT_EQ(config_outcome(full), full);

  // Request fields come out in key order (a repeated key keeps its last
  // value); extra_body keeps its own order, a repeat merged in place.
  std::string expected =
      replaced(kDefaultText, R"("extra_body":{})", R"("extra_body":{"z":3,"a":2})");
  // Works on the result of the replacement above, so both changes end up in one text. For z=1,
  // b=2, z=3 the sorted map gives b:2, z:3, while extra_body given z=1, a=2, z=3 keeps z in first
  // place with the value 3.
  expected = replaced(expected, R"("request_fields":{})", R"("request_fields":{"b":"2","z":"3"})");
  EXPECT_EQ(config_outcome(R"({"mapping":{"request_fields":{"z":"1","b":"2","z":"3"}},)"
                           R"("extra_body":{"z":1,"a":2,"z":3}})"),
            expected);
}

// The rows vary one condition at a time: provider type, adapter id, mode and host. Either the
// gemini type or the exact adapter id is enough, so an openai provider with gemini_images switches
// while "Gemini_images" does not. The mixed-case Google host stays on auto because the host is
// lower-cased before the search, and it is found inside a longer URL as well as alone.
TEST(ImageAdapterConfigTest, GeminiOnAnotherHostSpeaksGenerateContent) {
  const struct {
    core::ProviderType type;
    const char* adapter_id;  // nullptr: none
    GeminiApiMode mode;
    const char* host;
    GeminiApiMode expected;
  } cases[] = {
      {core::ProviderType::gemini, nullptr, GeminiApiMode::Auto, "https://proxy.example/gemini",
       GeminiApiMode::GenerateContent},
      {core::ProviderType::gemini, nullptr, GeminiApiMode::Auto,
       "https://GenerativeLanguage.GoogleAPIs.com/v1beta", GeminiApiMode::Auto},
      {core::ProviderType::gemini, nullptr, GeminiApiMode::Auto,
       "generativelanguage.googleapis.com", GeminiApiMode::Auto},
      {core::ProviderType::gemini, nullptr, GeminiApiMode::Predict, "https://proxy.example",
       GeminiApiMode::Predict},
      {core::ProviderType::openai, "gemini_images", GeminiApiMode::Auto, "https://proxy.example",
       GeminiApiMode::GenerateContent},
      {core::ProviderType::openai, "Gemini_images", GeminiApiMode::Auto, "https://proxy.example",
       GeminiApiMode::Auto},
      {core::ProviderType::openai, nullptr, GeminiApiMode::Auto, "https://proxy.example",
       GeminiApiMode::Auto},
  };
  for (const auto& c : cases) {
    ImageAdapterConfig config;
    // A null pointer leaves the optional absent, which differs from an empty string under
    // operator==.
    if (c.adapter_id) config.adapter_id = c.adapter_id;
    config.gemini_api_mode = c.mode;
    // Copied before the call, with just the mode replaced, so comparing whole records also proves
    // that normalising touched no other member.
    ImageAdapterConfig expected = config;
    expected.gemini_api_mode = c.expected;
    normalize_image_adapter_config(config, c.type, c.host);
    EXPECT_EQ(config, expected) << c.host << " " << (c.adapter_id ? c.adapter_id : "-");
  }
}

// The rows depend on the order of the two steps: " /v1/images/generations/ " matches because the
// spaces go first and expose the final slash. "/" shrinks to the empty string, which is not in the
// list. A query string is not cut off, and "v1/images/generations" without its leading slash is
// not accepted, although "images/generations" is.
TEST(ImageAdapterConfigTest, OpenAiImagesPaths) {
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {" /v1/images/generations/ ", true},
      {"images/edits//", true},
      {"\t/images/generations\n", true},
      {"/images/edits", true},
      {"v1/images/generations", false},
      {"/IMAGES/EDITS", false},
      {"/images/generations?x=1", false},
      {"/v2/images/generations", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openai_images_path(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace tarsk::providers
