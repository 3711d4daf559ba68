// The built-in image model profiles: the seventeen as one golden table,
// the lookup's steps and the Gemini API mode.

#include "providers/image_adapters/profiles.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tarsk::providers {
namespace {

// ---- The written parameter objects, spelt out ----

std::string quoted_list(std::initializer_list<const char*> items) {
  // The opening bracket is already in the text, so a length above 1 means that an item has been
  // written. An empty list gives "[]", and {"1k", "2k"} gives ["1k","2k"] without spaces.
  std::string out = "[";
  for (const char* item : items) {
    if (out.size() > 1) out += ",";
    // Items are quoted but not escaped, so an item holding a quote or a backslash would give
    // broken JSON. The explicit std::string is needed because two character pointers cannot be
    // added.
    out += "\"" + std::string(item) + "\"";
  }
  return out + "]";
}

// Builds the JSON of a parameter whose value is chosen from a list. The default goes in as a
// quoted string and both bounds are null. The result is compared byte for byte, so key order and
// the lack of spaces must match what image_model_descriptor_text writes.
std::string choice_json(const char* key, const char* kind, const char* default_value,
                        std::initializer_list<const char*> options) {
  // Each raw literal ends just inside or just outside a quote, so the inserted values complete the
  // quoting. For example, sel("resolution", "1k", {"1k", "2k"}) gives
  // {"key":"resolution","kind":"select","default":"1k","options":["1k","2k"],"min":null,"max":null}.
  return std::string(R"({"key":")") + key + R"(","kind":")" + kind + R"(","default":")" +
         default_value + R"(","options":)" + quoted_list(options) + R"(,"min":null,"max":null})";
}
// Differs from str below only in the kind it writes, "select" against "string". Both carry a list
// of options, so the expected tables must pick the right one for each parameter.
std::string sel(const char* key, const char* def, std::initializer_list<const char*> options) {
  return choice_json(key, "select", def, options);
}
std::string str(const char* key, const char* def, std::initializer_list<const char*> options) {
  return choice_json(key, "string", def, options);
}
// Numbers as the writer shows them ("1.0", "null").
std::string num(const char* key, const char* def, const char* min, const char* max) {
  // The three numbers are pasted in unquoted, so "null" becomes a JSON null and "1.0" keeps its
  // decimal. They are passed as text because formatting a double here could print it differently
  // from the writer. num("n", "1.0", "1.0", "10.0") gives "default":1.0, "min":1.0 and "max":10.0
  // with an empty options list.
  return std::string(R"({"key":")") + key + R"(","kind":"number","default":)" + def +
         R"(,"options":[],"min":)" + min + R"(,"max":)" + max + "}";
}

// Assembles the whole expected descriptor as one line of JSON. The operations and warnings
// arguments must already be complete JSON arrays, while each parameter is a finished object that
// only needs joining. Comparing one string means a changed default, bound, option order or limit
// fails the row.
std::string descriptor_text(const char* adapter, const char* operations,
                            std::vector<std::string> parameters, int batch, int refs,
                            const std::string& warnings) {
  std::string params;
  // The comma goes before every parameter but the first, which is recognised by the text still
  // being empty. The order of the vector is the order expected in the descriptor.
  for (const std::string& p : parameters) params += (params.empty() ? "" : ",") + p;
  return std::string(R"({"adapter_id":")") + adapter + R"(","operations":)" + operations +
         R"(,"parameters":[)" + params + R"(],"max_batch_size":)" + std::to_string(batch) +
         R"(,"max_reference_images":)" + std::to_string(refs) + R"(,"warnings":)" + warnings + "}";
}

// These links are used twice: as the expected official_docs of a row, and inside some of the
// warning messages below. Changing one therefore changes both expectations.
constexpr const char* kOpenAiDocs = "https://platform.openai.com/docs/guides/image-generation";
constexpr const char* kGeminiDocs = "https://ai.google.dev/gemini-api/docs/image-generation";
constexpr const char* kImagenDocs = "https://ai.google.dev/gemini-api/docs/imagen";
// Operation lists are ready-made JSON arrays, and their order matters because the comparison is
// textual.
constexpr const char* kAllOps = R"(["generate","edit","mask_edit"])";
constexpr const char* kGenEdit = R"(["generate","edit"])";
constexpr const char* kGen = R"(["generate"])";

// The model text is placed in the message unchanged, so a caller passes exactly the id given to
// the lookup. The deadline is a bare null, not a quoted word, while the replacement id is a
// string.
std::string legacy_warning(const char* model) {
  return std::string(R"([{"code":"legacy_model","message":")") + model +
         R"( is a legacy image model; use gpt-image-2 for new work.","deadline":null,)"
         R"("replacement_model_id":"gpt-image-2"}])";
}
// Shared by the three Imagen rows, because this message does not name the model id. It can be
// built before main runs because kImagenDocs is a constexpr pointer, already initialised by then.
const std::string kImagenWarning =
    std::string(R"([{"code":"deprecated_model","message":"Imagen 4 is deprecated and is )"
                R"(scheduled to shut down. The request remains available for compatible )"
                R"(endpoints. See )") +
    kImagenDocs + R"(.","deadline":"2026-08-17","replacement_model_id":"gemini-3.1-flash-image"}])";

// The two variants share six parameters in the same order and differ in two places. The legacy one
// writes size as a "select" and allows a transparent background; the newer one writes size as a
// "string" and offers only auto and opaque.
std::vector<std::string> gpt_set(bool legacy) {
  // The list is named so that both branches below use the same sizes. Its backing array lives
  // until the function returns, and the helpers copy the text into strings, so nothing dangles
  // afterwards.
  const std::initializer_list<const char*> sizes = {"auto", "1024x1024", "1536x1024", "1024x1536"};
  return {legacy ? sel("size", "auto", sizes) : str("size", "auto", sizes),
          sel("quality", "auto", {"auto", "low", "medium", "high"}),
          sel("output_format", "png", {"png", "jpeg", "webp"}),
          legacy ? sel("background", "auto", {"auto", "opaque", "transparent"})
                 : sel("background", "auto", {"auto", "opaque"}),
          num("output_compression", "null", "0.0", "100.0"),
          num("n", "1.0", "1.0", "10.0")};
}

// Covers the four gemini_* rows: the flag chooses fourteen aspect ratios or the first ten of them,
// and the sizes decide whether an image_size parameter is present at all.
std::vector<std::string> gemini_set(bool fourteen, std::initializer_list<const char*> sizes) {
  std::vector<std::string> set = {
      fourteen ? sel("aspect_ratio", "1:1",
                     {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9",
                      "1:8", "8:1", "1:4", "4:1"})
               : sel("aspect_ratio", "1:1",
                     {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"}),
      sel("output_format", "png", {"png", "jpeg"})};
  // The first size listed is also the default, so the order of the argument matters: {"512", "1K",
  // "2K", "4K"} gives the default "512". The size check keeps begin() from being dereferenced on
  // an empty list, which is how the gemini_2_5 row asks for no image_size.
  if (sizes.size() > 0) set.push_back(sel("image_size", *sizes.begin(), sizes));
  return set;
}

// The fast profile is the one called with false, and it has no image_size. When present, that
// parameter comes last, after the three that are common to the three profiles.
std::vector<std::string> imagen_set(bool with_size) {
  std::vector<std::string> set = {
      sel("aspect_ratio", "1:1", {"1:1", "3:4", "4:3", "9:16", "16:9"}),
      num("n", "1.0", "1.0", "4.0"),
      sel("person_generation", "allow_adult", {"dont_allow", "allow_adult", "allow_all"})};
  if (with_size) set.push_back(sel("image_size", "1K", {"1K", "2K"}));
  return set;
}

// Shared by the three siliconflow rows. Both constants call num while the file's globals are
// initialised, which works because num depends on no other global.
const std::string kSeed = num("seed", "0.0", "0.0", "9999999999.0");
const std::string kSteps = num("num_inference_steps", "20.0", "1.0", "100.0");

// Pins every built-in profile in full with a default configuration, so that only the model-id
// rules can choose the profile. Several ids fit more than one rule and so check the order too:
// "Qwen/Qwen-Image-Edit-2509" also contains "qwen-image", "gpt-image-2" also starts with
// "gpt-image-", and the ultra and fast ids also start with "imagen-4.0-".
TEST(ImageProfilesTest, TheSeventeenProfiles) {
  // A new built-in profile needs a row here, or nothing in this table checks its defaults and
  // limits. The descriptor column is built by the helpers above rather than by the code under
  // test, so the two stay independent.
  const struct {
    const char* adapter;
    const char* model;  // chosen so that the model-id rules pick the profile
    const char* profile;
    GeminiApiMode mode;
    std::string link;
    std::string descriptor;
  } cases[] = {
      {"openai_images", "gpt-image-2", "openai_gpt_image_2", GeminiApiMode::Auto, kOpenAiDocs,
       descriptor_text("openai_images", kAllOps, gpt_set(false), 10, 16, "[]")},
      {"openai_images", "gpt-image-1", "openai_gpt_image_legacy", GeminiApiMode::Auto, kOpenAiDocs,
       descriptor_text("openai_images", kAllOps, gpt_set(true), 10, 16,
                       legacy_warning("gpt-image-1"))},
      {"openai_images", "dall-e-2", "openai_dalle_2", GeminiApiMode::Auto, kOpenAiDocs,
       descriptor_text("openai_images", kAllOps,
                       {sel("size", "1024x1024", {"256x256", "512x512", "1024x1024"}),
                        sel("quality", "standard", {"standard"}), num("n", "1.0", "1.0", "10.0")},
                       10, 1, legacy_warning("dall-e-2"))},
      {"openai_images", "dall-e-3", "openai_dalle_3", GeminiApiMode::Auto, kOpenAiDocs,
       descriptor_text(
           "openai_images", kGen,
           {sel("size", "1024x1024", {"1024x1024", "1792x1024", "1024x1792"}),
            sel("quality", "standard", {"standard", "hd"}), num("n", "1.0", "1.0", "1.0")},
           1, 0, legacy_warning("dall-e-3"))},
      {"xai_images", "grok-imagine-image", "xai_imagine", GeminiApiMode::Auto,
       "https://docs.x.ai/docs/api-reference#image-generations",
       descriptor_text("xai_images", kGenEdit,
                       {sel("aspect_ratio", "auto",
                            {"auto", "1:1", "3:4", "4:3", "9:16", "16:9", "2:3", "3:2", "9:19.5",
                             "19.5:9", "9:20", "20:9", "1:2", "2:1"}),
                        sel("resolution", "1k", {"1k", "2k"}), num("n", "1.0", "1.0", "10.0")},
                       10, 3, "[]")},
      {"gemini_images", "gemini-3.1-flash-image", "gemini_3_1_flash", GeminiApiMode::Interactions,
       kGeminiDocs,
       descriptor_text("gemini_images", kGenEdit, gemini_set(true, {"512", "1K", "2K", "4K"}), 1,
                       14, "[]")},
      {"gemini_images", "gemini-3.1-flash-lite-image", "gemini_3_1_flash_lite",
       GeminiApiMode::Interactions, kGeminiDocs,
       descriptor_text("gemini_images", kGenEdit, gemini_set(false, {"1K"}), 1, 14, "[]")},
      {"gemini_images", "gemini-3-pro-image-preview", "gemini_3_pro", GeminiApiMode::Interactions,
       kGeminiDocs,
       descriptor_text("gemini_images", kGenEdit, gemini_set(false, {"1K", "2K", "4K"}), 1, 14,
                       std::string(R"([{"code":"retired_model","message":"gemini-3-pro-image-)"
                                   R"(preview is a retired Gemini preview model. The request is )"
                                   R"(still allowed for compatible proxies. See )") +
                           kGeminiDocs +
                           R"(.","deadline":"2026-06-25","replacement_model_id":)"
                           R"("gemini-3.1-flash-image"}])")},
      {"gemini_images", "gemini-2.5-flash-image", "gemini_2_5", GeminiApiMode::GenerateContent,
       kGeminiDocs,
       descriptor_text("gemini_images", kGenEdit, gemini_set(false, {}), 1, 3,
                       std::string(R"([{"code":"legacy_model","message":"gemini-2.5-flash-image )"
                                   R"(is a legacy Gemini image model. New integrations should )"
                                   R"(use Gemini 3.1 Flash Lite Image. See )") +
                           kGeminiDocs +
                           R"(.","deadline":null,"replacement_model_id":)"
                           R"("gemini-3.1-flash-lite-image"}])")},
      {"gemini_images", "imagen-4.0-generate-001", "imagen_4", GeminiApiMode::Predict, kImagenDocs,
       descriptor_text("gemini_images", kGen, imagen_set(true), 4, 0, kImagenWarning)},
      {"gemini_images", "imagen-4.0-ultra-generate-001", "imagen_4_ultra", GeminiApiMode::Predict,
       kImagenDocs, descriptor_text("gemini_images", kGen, imagen_set(true), 4, 0, kImagenWarning)},
      {"gemini_images", "imagen-4.0-fast-generate-001", "imagen_4_fast", GeminiApiMode::Predict,
       kImagenDocs,
       descriptor_text("gemini_images", kGen, imagen_set(false), 4, 0, kImagenWarning)},
      {"glm_images", "glm-image", "glm_image", GeminiApiMode::Auto,
       "https://docs.bigmodel.cn/api-reference/%E6%A8%A1%E5%9E%8B-api/"
       "%E5%9B%BE%E5%83%8F%E7%94%9F%E6%88%90",
       descriptor_text("glm_images", kGen,
                       {str("size", "1280x1280",
                            {"1280x1280", "1568x1056", "1056x1568", "1472x1088", "1088x1472",
                             "1728x960", "960x1728"}),
                        sel("quality", "hd", {"hd"})},
                       1, 0, "[]")},
      {"glm_images", "cogview-4-250304", "cogview", GeminiApiMode::Auto,
       "https://docs.bigmodel.cn/api-reference/%E6%A8%A1%E5%9E%8B-api/"
       "%E5%9B%BE%E5%83%8F%E7%94%9F%E6%88%90",
       descriptor_text("glm_images", kGen,
                       {str("size", "1024x1024",
                            {"1024x1024", "768x1344", "864x1152", "1344x768", "1152x864",
                             "1440x720", "720x1440"}),
                        sel("quality", "standard", {"standard", "hd"})},
                       1, 0, "[]")},
      {"siliconflow_images", "Kwai-Kolors/Kolors", "siliconflow_kolors", GeminiApiMode::Auto,
       "https://docs.siliconflow.cn/cn/api-reference/images/images-generations",
       descriptor_text(
           "siliconflow_images", kGen,
           {sel("size", "1024x1024", {"1024x1024", "960x1280", "768x1024", "720x1440", "720x1280"}),
            num("n", "1.0", "1.0", "4.0"), kSeed, kSteps,
            num("guidance_scale", "7.5", "0.0", "20.0")},
           4, 0, "[]")},
      {"siliconflow_images", "Qwen/Qwen-Image", "siliconflow_qwen", GeminiApiMode::Auto,
       "https://docs.siliconflow.cn/cn/api-reference/images/images-generations",
       descriptor_text("siliconflow_images", kGen,
                       {sel("size", "1328x1328",
                            {"1328x1328", "1664x928", "928x1664", "1472x1140", "1140x1472",
                             "1584x1056", "1056x1584"}),
                        kSeed, kSteps},
                       1, 0, "[]")},
      {"siliconflow_images", "Qwen/Qwen-Image-Edit-2509", "siliconflow_qwen_edit",
       GeminiApiMode::Auto,
       "https://docs.siliconflow.cn/cn/api-reference/images/images-generations",
       descriptor_text("siliconflow_images", R"(["edit"])", {kSeed, kSteps}, 1, 3, "[]")},
  };
  // The checks are EXPECT, not ASSERT, so one wrong row does not hide the others, and the streamed
  // model id tells which row failed.
  for (const auto& c : cases) {
    const ImageModelProfile profile =
        lookup_image_model_profile(c.adapter, c.model, ImageAdapterConfig());
    EXPECT_EQ(image_profile_id_name(profile.profile_id), c.profile) << c.model;
    // Goes through the JSON writer, so this also fails if the writer changes its key order or
    // number format, even when the profile itself is unchanged.
    EXPECT_EQ(image_model_descriptor_text(profile.descriptor), c.descriptor) << c.model;
    EXPECT_EQ(profile.default_gemini_api_mode, c.mode) << c.model;
    // An optional compared with a plain string is equal only when it holds a value, so a missing
    // link fails here as well as a wrong one.
    EXPECT_EQ(profile.official_docs, c.link) << c.model;
    // Written out as a literal instead of using kImageProfilesAuditedAt, so changing that constant
    // requires changing the tests in this file that expect this text.
    EXPECT_EQ(profile.audited_at, "2026-07-29") << c.model;
  }
}

// A profile's id, reference limit, operations and warnings in one line:
// "gemini_2_5 refs=3 ops=generate,edit warnings=legacy_model(-,gemini-3.1-flash-lite-image)".
std::string profile_summary(const ImageModelProfile& profile) {
  // Condenses a profile to the parts that the lookup steps can change, which keeps the rows below
  // readable. Parameters, batch size and message texts are left out; the other tests look at
  // those.
  const ImageModelDescriptor& d = profile.descriptor;
  std::string out = std::string(image_profile_id_name(profile.profile_id)) +
                    " refs=" + std::to_string(d.max_reference_images) + " ops=";
  for (std::size_t i = 0; i < d.operations.size(); ++i) {
    // An empty list of operations leaves nothing after "ops=", which is what the row with an empty
    // override list expects.
    out += (i ? "," : "") + std::string(image_operation_name(d.operations[i]));
  }
  out += " warnings=";
  for (const ImageModelWarning& w : d.warnings) {
    // A dash stands for an absent deadline or replacement, so a warning with neither reads
    // "using_fallback_profile(-,-)". Warnings are written one after another, so an unexpected
    // second one lengthens the line and fails the row.
    out +=
        w.code + "(" + w.deadline.value_or("-") + "," + w.replacement_model_id.value_or("-") + ")";
  }
  return out;
}

// Runs the steps against each other with one configuration per row. The "no_such_adapter" row
// shows that the model-id rules belong to the adapter: "gpt-image-1" gets the fallback there, not
// the legacy profile. "Imagen_4" as a named profile fails on case and drops through to the
// model-id rules, so it brings no fallback warning. The two siliconflow_qwen_edit rows differ in
// reference limit, 1 against 3 with "2509" in the model id, even when the profile is named
// explicitly.
TEST(ImageProfilesTest, LookupStepsInOrder) {
  ImageModelDescriptor override_descriptor;
  // Deliberately not an adapter id used in the rows, so the adapter_id check at the end can only
  // pass if the lookup replaces it.
  override_descriptor.adapter_id = "whatever";
  override_descriptor.operations = {ImageOperation::Generate, ImageOperation::Edit};
  // No built-in profile in the golden table has a limit of 7, so "refs=7" shows that the
  // descriptor came from the override.
  override_descriptor.max_reference_images = 7;

  const struct {
    const char* adapter;
    const char* model;
    const char* param_profile;  // nullptr: none
    bool with_override;
    std::vector<ImageOperation> overrides;  // empty with `no_overrides`
    // Needed because an empty list and no list mean different things: with no list all operations
    // stay, while an empty list removes them all, as the last row shows.
    bool no_overrides;
    const char* summary;
  } cases[] = {
      {"openai_images",
       "GPT-Image-2",
       nullptr,
       false,
       {},
       true,
       "openai_gpt_image_2 refs=16 ops=generate,edit,mask_edit warnings="},
      {"openai_images",
       "  dall-e-3  ",
       nullptr,
       false,
       {},
       true,
       "openai_dalle_3 refs=0 ops=generate warnings=legacy_model(-,gpt-image-2)"},
      {"openai_images",
       "flux-dev",
       nullptr,
       false,
       {},
       true,
       "openai_gpt_image_2 refs=16 ops=generate,edit,mask_edit "
       "warnings=using_fallback_profile(-,-)"},
      {"generic_json",
       "anything",
       nullptr,
       false,
       {},
       true,
       "openai_gpt_image_2 refs=16 ops=generate,edit,mask_edit "
       "warnings=using_fallback_profile(-,-)"},
      {"no_such_adapter",
       "gpt-image-1",
       nullptr,
       false,
       {},
       true,
       "openai_gpt_image_2 refs=16 ops=generate,edit,mask_edit "
       "warnings=using_fallback_profile(-,-)"},
      {"gemini_images",
       "gemini-2.5-flash-image-preview",
       nullptr,
       false,
       {},
       true,
       "gemini_2_5 refs=3 ops=generate,edit "
       "warnings=retired_model(2026-01-15,gemini-3.1-flash-image)"},
      {"gemini_images",
       "nano-banana-pro-preview",
       nullptr,
       false,
       {},
       true,
       "gemini_3_pro refs=14 ops=generate,edit "
       "warnings=retired_model(2026-06-25,gemini-3.1-flash-image)"},
      {"gemini_images",
       "imagen-3.0-generate-002",
       nullptr,
       false,
       {},
       true,
       "gemini_3_1_flash refs=14 ops=generate,edit warnings=using_fallback_profile(-,-)"},
      // The default profile's own warning stands in for the fallback's.
      {"gemini_images",
       "some-preview-model",
       nullptr,
       false,
       {},
       true,
       "gemini_3_1_flash refs=14 ops=generate,edit "
       "warnings=retired_model(2026-06-25,gemini-3.1-flash-image)"},
      {"siliconflow_images",
       "qwen/QWEN-IMAGE-EDIT",
       nullptr,
       false,
       {},
       true,
       "siliconflow_qwen_edit refs=1 ops=edit warnings="},
      {"glm_images",
       "glm-4v",
       nullptr,
       false,
       {},
       true,
       "glm_image refs=0 ops=generate warnings=using_fallback_profile(-,-)"},
      // A named profile, trimmed, whatever the adapter and model.
      {"openai_images",
       "gpt-image-2",
       " imagen_4\t",
       false,
       {},
       true,
       "imagen_4 refs=0 ops=generate warnings=deprecated_model(2026-08-17,gemini-3.1-flash-image)"},
      {"openai_images",
       "gpt-image-2",
       "Imagen_4",
       false,
       {},
       true,
       "openai_gpt_image_2 refs=16 ops=generate,edit,mask_edit warnings="},
      {"siliconflow_images",
       "x-2509",
       "siliconflow_qwen_edit",
       false,
       {},
       true,
       "siliconflow_qwen_edit refs=3 ops=edit warnings="},
      // The override wins over the named profile and gets no warning.
      {"glm_images",
       "unknown",
       "imagen_4",
       true,
       {},
       true,
       "custom refs=7 ops=generate,edit warnings="},
      {"glm_images",
       "unknown",
       nullptr,
       true,
       {ImageOperation::Edit},
       false,
       "custom refs=7 ops=edit warnings="},
      // Overrides keep the descriptor's order and never add.
      {"openai_images",
       "dall-e-3",
       nullptr,
       false,
       {ImageOperation::MaskEdit, ImageOperation::Generate},
       false,
       "openai_dalle_3 refs=0 ops=generate warnings=legacy_model(-,gpt-image-2)"},
      {"openai_images",
       "gpt-image-2",
       nullptr,
       false,
       {ImageOperation::MaskEdit, ImageOperation::Generate},
       false,
       "openai_gpt_image_2 refs=16 ops=generate,mask_edit warnings="},
      {"openai_images",
       "gpt-image-2",
       nullptr,
       false,
       {},
       false,
       "openai_gpt_image_2 refs=16 ops= warnings="},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each row, so settings from one row cannot leak into the next.
    ImageAdapterConfig config;
    // The setting is touched only when the row has a value, because building a string from a null
    // pointer is not allowed.
    if (c.param_profile) config.param_profile = c.param_profile;
    // This assigns a copy, so the shared descriptor keeps its placeholder adapter_id for later
    // rows.
    if (c.with_override) config.descriptor_override = override_descriptor;
    // Assigning even an empty vector makes the setting present. For dall-e-3, listing mask_edit
    // and generate leaves only generate, since the profile has no mask_edit to keep; for
    // gpt-image-2 the same list gives generate, then mask_edit.
    if (!c.no_overrides) config.operation_overrides = c.overrides;
    const ImageModelProfile profile = lookup_image_model_profile(c.adapter, c.model, config);
    EXPECT_EQ(profile_summary(profile), c.summary) << c.adapter << " " << c.model;
    // Holds for every step, including the unknown adapter and the row where openai_images is given
    // the imagen_4 profile: the profile may belong to another family, but the descriptor still
    // reports the adapter that asked.
    EXPECT_EQ(profile.descriptor.adapter_id, c.adapter) << c.model;
  }
}

// Checks the message texts that the summaries above leave out, then the remaining fields of an
// override.
TEST(ImageProfilesTest, WarningsNameTheModelIdAsPassed) {
  const ImageModelProfile legacy =
      lookup_image_model_profile("openai_images", " GPT-Image-1 ", ImageAdapterConfig());
  // Must be an ASSERT: the next check indexes the first warning, and continuing with an empty
  // vector would be undefined behaviour.
  ASSERT_EQ(legacy.descriptor.warnings.size(), 1u);
  // The leading space and the double space before "is" come from the id " GPT-Image-1 " itself.
  // Matching used the trimmed, lower-cased "gpt-image-1", but the text keeps the id's spaces and
  // capitals.
  EXPECT_EQ(legacy.descriptor.warnings[0].message,
            " GPT-Image-1  is a legacy image model; use gpt-image-2 for new work.");

  // "Flux.1" fits none of the siliconflow_images rules, so the adapter's default profile is used,
  // and its id appears between backticks in the message.
  const ImageModelProfile fallback =
      lookup_image_model_profile("siliconflow_images", "Flux.1", ImageAdapterConfig());
  EXPECT_EQ(image_profile_id_name(fallback.profile_id), "siliconflow_kolors");
  ASSERT_EQ(fallback.descriptor.warnings.size(), 1u);
  EXPECT_EQ(fallback.descriptor.warnings[0].message,
            "Flux.1 has no verified image parameter profile; using fallback parameter preset "
            "`siliconflow_kolors`.");

  ImageAdapterConfig config;
  // A default-constructed descriptor still counts as an override, because what matters is that the
  // setting is present, not what it contains.
  config.descriptor_override = ImageModelDescriptor{};
  const ImageModelProfile custom = lookup_image_model_profile("xai_images", "m", config);
  EXPECT_EQ(custom.official_docs, std::nullopt);
  EXPECT_EQ(custom.default_gemini_api_mode, GeminiApiMode::Auto);
  // An override has no documentation link, yet it still carries the audit date of the built-in
  // table.
  EXPECT_EQ(custom.audited_at, "2026-07-29");
}

// Follows the order of precedence with one Imagen id: it resolves to Predict by default, to
// GenerateContent once an endpoint is set, and to Interactions when that mode is configured.
// "unmatched" gets Interactions because the fallback profile supplies its own default mode.
TEST(ImageProfilesTest, GeminiApiMode) {
  const struct {
    const char* model;
    GeminiApiMode configured;
    const char* endpoint;  // nullptr: none
    const char* param_profile;
    GeminiApiMode expected;
  } cases[] = {
      {"gemini-3-pro-image-preview", GeminiApiMode::Auto, nullptr, nullptr,
       GeminiApiMode::Interactions},
      {"gemini-2.5-flash-image", GeminiApiMode::Auto, nullptr, nullptr,
       GeminiApiMode::GenerateContent},
      {"imagen-4.0-generate-001", GeminiApiMode::Auto, nullptr, nullptr, GeminiApiMode::Predict},
      {"unmatched", GeminiApiMode::Auto, nullptr, nullptr, GeminiApiMode::Interactions},
      {"imagen-4.0-generate-001", GeminiApiMode::Auto, "/custom", nullptr,
       GeminiApiMode::GenerateContent},
      {"imagen-4.0-generate-001", GeminiApiMode::Interactions, nullptr, nullptr,
       GeminiApiMode::Interactions},
      {"gemini-3-pro-image", GeminiApiMode::Auto, nullptr, "gemini_2_5",
       GeminiApiMode::GenerateContent},
      // A profile whose mode is auto (here through the named profile).
      {"gemini-3-pro-image", GeminiApiMode::Auto, nullptr, "cogview",
       GeminiApiMode::GenerateContent},
  };
  for (const auto& c : cases) {
    ImageAdapterConfig config;
    config.gemini_api_mode = c.configured;
    // The row's endpoint goes into edit_endpoint and endpoint stays unset, so the "/custom" row
    // shows that the edit endpoint alone is enough to turn the Imagen id away from Predict.
    if (c.endpoint) config.edit_endpoint = c.endpoint;
    // The named profile replaces the one the model id would select: "gemini-3-pro-image" would
    // give Interactions, but with "gemini_2_5" named it gives GenerateContent.
    if (c.param_profile) config.param_profile = c.param_profile;
    EXPECT_EQ(resolve_gemini_api_mode(c.model, config), c.expected) << c.model;
  }
  ImageAdapterConfig with_override;
  with_override.descriptor_override = ImageModelDescriptor{};
  // The override hides the model-id rules, so the Imagen id no longer leads to Predict. The
  // override's mode is Auto, and an Auto left at the end becomes GenerateContent.
  EXPECT_EQ(resolve_gemini_api_mode("imagen-4.0-generate-001", with_override),
            GeminiApiMode::GenerateContent);
}

}  // namespace
}  // namespace tarsk::providers
