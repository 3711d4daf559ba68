/*
 * Picks what an image model can do from a constant table and shapes it by the configuration. A
 * lookup tries the descriptor override, then the profile named in the configuration, then the
 * adapter's model-id rules, and last the adapter's default profile. The chosen row is expanded
 * afresh on each call into operations, parameters, limits and a possible notice. Operation
 * overrides come last and apply whichever source won. Rows are found by the numeric value of the
 * profile id, so their order is part of the contract.
 */
#include "providers/image_adapters/profiles.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::JsonBox;

// ---- The table ----

enum class ParameterSet {
  // Two rows share this set, and parameter_set tells them apart by the row's id.
  GptImage,  // size as text for gpt-image-2, as a select for the legacy family
  Dalle2,
  Dalle3,
  Xai,
  Gemini,
  Imagen,
  GlmImage,
  CogView,
  Kolors,
  Qwen,
  QwenEdit,
};

// Which notice a row can give. OpenAiLegacy and Imagen give one for any model id, while Gemini
// gives one only when the id holds certain words.
enum class WarningRule { None, OpenAiLegacy, Gemini, Imagen };

// The values index kDocsLinks, so both lists must keep the same order and length. A page added to
// one list only would pair profiles with the wrong link or read past the end.
enum class DocsPage { OpenAi, Xai, GeminiImages, GeminiImagen, Zhipu, SiliconFlow };

// The two Gemini entries are also quoted in the notices of warning_for, so editing them changes
// text that the user sees.
constexpr std::array<std::string_view, 6> kDocsLinks = {
    "https://platform.openai.com/docs/guides/image-generation",
    "https://docs.x.ai/docs/api-reference#image-generations",
    "https://ai.google.dev/gemini-api/docs/image-generation",
    "https://ai.google.dev/gemini-api/docs/imagen",
    "https://docs.bigmodel.cn/api-reference/%E6%A8%A1%E5%9E%8B-api/"
    "%E5%9B%BE%E5%83%8F%E7%94%9F%E6%88%90",
    "https://docs.siliconflow.cn/cn/api-reference/images/images-generations",
};

// Separate bits, so that a row can combine them with |: generate and edit give 3, all three give
// 7.
constexpr unsigned kGen = 1;
constexpr unsigned kEdit = 2;
constexpr unsigned kMaskEdit = 4;

// The first entry of each list is also the default, because image_size takes the front: 512 for
// this list, 1K for the others. The rows hold only spans over these arrays, so the arrays must
// live as long as the table.
constexpr std::array<std::string_view, 4> kFlashSizes = {"512", "1K", "2K", "4K"};
constexpr std::array<std::string_view, 1> kFlashLiteSizes = {"1K"};
constexpr std::array<std::string_view, 3> kProSizes = {"1K", "2K", "4K"};
constexpr std::array<std::string_view, 2> kImagenSizes = {"1K", "2K"};

// Holds what is fixed for a profile. Whatever depends on the model id, such as notices and the
// higher reference limit of some edit models, is added by build_profile.
struct ProfileRow {
  ImageProfileId id;
  unsigned operations;  // kGen | kEdit | kMaskEdit, always listed in that order
  // Equals the upper bound of `n` in every row whose parameter set has that parameter (Kolors: 4
  // and 4), and is 1 in the rows without it. The two numbers are stored apart, so they must be
  // changed together.
  std::uint8_t max_batch_size;
  // Rows that only generate have 0 here, and rows that can edit have at least 1.
  std::uint8_t max_reference_images;
  ParameterSet parameters;
  WarningRule warning;
  DocsPage docs;
  GeminiApiMode gemini_api_mode;
  // Gemini: 14 aspect ratios rather than 10.
  bool extra_ratios = false;
  // Gemini and Imagen: the options of `image_size`, none without it.
  std::span<const std::string_view> image_sizes = {};
};

using enum ImageProfileId;
// Used by the rows that have no Gemini API of their own; resolve_gemini_api_mode never hands Auto
// on to its caller.
constexpr GeminiApiMode kAuto = GeminiApiMode::Auto;

// Row i must belong to the profile whose enum value is i and whose name is
// kImageProfileIdNames[i], since row_of indexes by the value and select_profile by the position of
// the name. Nothing compares the `id` field with the position, so a misplaced row would silently
// give one model the parameters of another. A new profile therefore needs its enum value, its name
// and its row at the same index.
constexpr std::array<ProfileRow, 17> kProfileRows = {{
    {OpenAiGptImage2, kGen | kEdit | kMaskEdit, 10, 16, ParameterSet::GptImage, WarningRule::None,
     DocsPage::OpenAi, kAuto},
    {OpenAiGptImageLegacy, kGen | kEdit | kMaskEdit, 10, 16, ParameterSet::GptImage,
     WarningRule::OpenAiLegacy, DocsPage::OpenAi, kAuto},
    {OpenAiDalle2, kGen | kEdit | kMaskEdit, 10, 1, ParameterSet::Dalle2, WarningRule::OpenAiLegacy,
     DocsPage::OpenAi, kAuto},
    {OpenAiDalle3, kGen, 1, 0, ParameterSet::Dalle3, WarningRule::OpenAiLegacy, DocsPage::OpenAi,
     kAuto},
    {XaiImagine, kGen | kEdit, 10, 3, ParameterSet::Xai, WarningRule::None, DocsPage::Xai, kAuto},
    {Gemini31Flash, kGen | kEdit, 1, 14, ParameterSet::Gemini, WarningRule::Gemini,
     DocsPage::GeminiImages, GeminiApiMode::Interactions, true, kFlashSizes},
    {Gemini31FlashLite, kGen | kEdit, 1, 14, ParameterSet::Gemini, WarningRule::Gemini,
     DocsPage::GeminiImages, GeminiApiMode::Interactions, false, kFlashLiteSizes},
    {Gemini3Pro, kGen | kEdit, 1, 14, ParameterSet::Gemini, WarningRule::Gemini,
     DocsPage::GeminiImages, GeminiApiMode::Interactions, false, kProSizes},
    {Gemini25, kGen | kEdit, 1, 3, ParameterSet::Gemini, WarningRule::Gemini,
     DocsPage::GeminiImages, GeminiApiMode::GenerateContent},
    {Imagen4, kGen, 4, 0, ParameterSet::Imagen, WarningRule::Imagen, DocsPage::GeminiImagen,
     GeminiApiMode::Predict, false, kImagenSizes},
    {Imagen4Ultra, kGen, 4, 0, ParameterSet::Imagen, WarningRule::Imagen, DocsPage::GeminiImagen,
     GeminiApiMode::Predict, false, kImagenSizes},
    {Imagen4Fast, kGen, 4, 0, ParameterSet::Imagen, WarningRule::Imagen, DocsPage::GeminiImagen,
     GeminiApiMode::Predict},
    {GlmImage, kGen, 1, 0, ParameterSet::GlmImage, WarningRule::None, DocsPage::Zhipu, kAuto},
    {Cogview, kGen, 1, 0, ParameterSet::CogView, WarningRule::None, DocsPage::Zhipu, kAuto},
    {SiliconflowKolors, kGen, 4, 0, ParameterSet::Kolors, WarningRule::None, DocsPage::SiliconFlow,
     kAuto},
    {SiliconflowQwen, kGen, 1, 0, ParameterSet::Qwen, WarningRule::None, DocsPage::SiliconFlow,
     kAuto},
    // One reference image, three for the "2509" models (see build_profile).
    {SiliconflowQwenEdit, kEdit, 1, 1, ParameterSet::QwenEdit, WarningRule::None,
     DocsPage::SiliconFlow, kAuto},
}};

// ---- Parameters ----

using Options = std::initializer_list<std::string_view>;

// Copies each option into a JSON string of its own, so the result does not depend on the caller's
// temporary list. The size 512 is therefore held as the text "512" and not as a number.
std::vector<JsonBox> option_values(Options options) {
  std::vector<JsonBox> values;
  values.reserve(options.size());
  for (std::string_view option : options) values.emplace_back(Json(std::string(option)));
  return values;
}

// Leaves min and max unset. It does not check that the default is among the options; callers must
// see to that, as the calls in parameter_set do.
ImageParameterDescriptor choice_param(std::string_view key, ImageParameterKind kind,
                                      std::string_view default_value, Options options) {
  ImageParameterDescriptor parameter;
  parameter.key = std::string(key);
  parameter.kind = kind;
  parameter.default_value = JsonBox(Json(std::string(default_value)));
  parameter.options = option_values(options);
  return parameter;
}

ImageParameterDescriptor select_param(std::string_view key, std::string_view default_value,
                                      Options options) {
  return choice_param(key, ImageParameterKind::Select, default_value, options);
}

// Here the options are only suggestions, so a size that is not in the list still passes
// validation, while a select with the same list would refuse it.
ImageParameterDescriptor text_param(std::string_view key, std::string_view default_value,
                                    Options options) {
  return choice_param(key, ImageParameterKind::String, default_value, options);
}

// A number with its default (none: null) and inclusive range, as 64-bit
// floats, so that the JSON shows 1.0 and 20.0.
ImageParameterDescriptor number_param(std::string_view key, std::optional<double> default_value,
                                      double min, double max) {
  ImageParameterDescriptor parameter;
  parameter.key = std::string(key);
  parameter.kind = ImageParameterKind::Number;
  parameter.default_value = default_value ? JsonBox(Json(*default_value)) : JsonBox();
  parameter.min = min;
  parameter.max = max;
  return parameter;
}

// `sizes` must not be empty, because front() on an empty span is undefined; both callers test for
// that first.
ImageParameterDescriptor image_size(std::span<const std::string_view> sizes) {
  ImageParameterDescriptor parameter;
  parameter.key = "image_size";
  parameter.kind = ImageParameterKind::Select;
  parameter.default_value = JsonBox(Json(std::string(sizes.front())));
  for (std::string_view size : sizes) parameter.options.emplace_back(Json(std::string(size)));
  return parameter;
}

// The upper bound is larger than a 32-bit integer can hold (4294967295), so code that takes the
// seed needs a wider type. A double represents it exactly.
ImageParameterDescriptor seed_param() { return number_param("seed", 0.0, 0.0, 9999999999.0); }
ImageParameterDescriptor inference_steps() {
  return number_param("num_inference_steps", 20.0, 1.0, 100.0);
}

// The order of the push_back calls becomes the order in which parameters are checked and written
// to JSON, so moving a line changes the output.
std::vector<ImageParameterDescriptor> parameter_set(const ProfileRow& row) {
  std::vector<ImageParameterDescriptor> p;
  switch (row.parameters) {
    case ParameterSet::GptImage: {
      // The legacy family gets a closed list of sizes and may ask for a transparent background.
      // The other row takes free text for the size and does not offer "transparent".
      const bool legacy = row.id == OpenAiGptImageLegacy;
      // Being a named variable, the list keeps its backing array alive for both branches of the
      // next line.
      const Options sizes = {"auto", "1024x1024", "1536x1024", "1024x1536"};
      p.push_back(legacy ? select_param("size", "auto", sizes) : text_param("size", "auto", sizes));
      p.push_back(select_param("quality", "auto", {"auto", "low", "medium", "high"}));
      p.push_back(select_param("output_format", "png", {"png", "jpeg", "webp"}));
      p.push_back(legacy ? select_param("background", "auto", {"auto", "opaque", "transparent"})
                         : select_param("background", "auto", {"auto", "opaque"}));
      // Has a range but no default, so the written default is null and no compression value is
      // preset.
      p.push_back(number_param("output_compression", std::nullopt, 0.0, 100.0));
      p.push_back(number_param("n", 1.0, 1.0, 10.0));
      break;
    }
    case ParameterSet::Dalle2:
      p.push_back(select_param("size", "1024x1024", {"256x256", "512x512", "1024x1024"}));
      p.push_back(select_param("quality", "standard", {"standard"}));
      p.push_back(number_param("n", 1.0, 1.0, 10.0));
      break;
    case ParameterSet::Dalle3:
      p.push_back(select_param("size", "1024x1024", {"1024x1024", "1792x1024", "1024x1792"}));
      p.push_back(select_param("quality", "standard", {"standard", "hd"}));
      // A range from 1 to 1 lets a request carry `n` but accepts no other count, in line with the
      // row's batch size of 1.
      p.push_back(number_param("n", 1.0, 1.0, 1.0));
      break;
    case ParameterSet::Xai:
      p.push_back(select_param("aspect_ratio", "auto",
                               {"auto", "1:1", "3:4", "4:3", "9:16", "16:9", "2:3", "3:2", "9:19.5",
                                "19.5:9", "9:20", "20:9", "1:2", "2:1"}));
      p.push_back(select_param("resolution", "1k", {"1k", "2k"}));
      p.push_back(number_param("n", 1.0, 1.0, 10.0));
      break;
    case ParameterSet::Gemini: {
      ImageParameterDescriptor ratios =
          select_param("aspect_ratio", "1:1",
                       {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"});
      // The extra ratios go after the ten common ones, giving 14 options, and the default stays
      // 1:1.
      if (row.extra_ratios) {
        for (std::string_view ratio : {"1:8", "8:1", "1:4", "4:1"}) {
          ratios.options.emplace_back(Json(std::string(ratio)));
        }
      }
      p.push_back(std::move(ratios));
      p.push_back(select_param("output_format", "png", {"png", "jpeg"}));
      // A row without sizes gets no `image_size` parameter at all, rather than a select with an
      // empty list, which would accept anything. Gemini25 takes this path, and Imagen4Fast does
      // the same in the Imagen set.
      if (!row.image_sizes.empty()) p.push_back(image_size(row.image_sizes));
      break;
    }
    case ParameterSet::Imagen:
      p.push_back(select_param("aspect_ratio", "1:1", {"1:1", "3:4", "4:3", "9:16", "16:9"}));
      p.push_back(number_param("n", 1.0, 1.0, 4.0));
      p.push_back(select_param("person_generation", "allow_adult",
                               {"dont_allow", "allow_adult", "allow_all"}));
      if (!row.image_sizes.empty()) p.push_back(image_size(row.image_sizes));
      break;
    case ParameterSet::GlmImage:
      p.push_back(text_param("size", "1280x1280",
                             {"1280x1280", "1568x1056", "1056x1568", "1472x1088", "1088x1472",
                              "1728x960", "960x1728"}));
      p.push_back(select_param("quality", "hd", {"hd"}));
      break;
    case ParameterSet::CogView:
      p.push_back(text_param(
          "size", "1024x1024",
          {"1024x1024", "768x1344", "864x1152", "1344x768", "1152x864", "1440x720", "720x1440"}));
      p.push_back(select_param("quality", "standard", {"standard", "hd"}));
      break;
    case ParameterSet::Kolors:
      p.push_back(select_param("size", "1024x1024",
                               {"1024x1024", "960x1280", "768x1024", "720x1440", "720x1280"}));
      p.push_back(number_param("n", 1.0, 1.0, 4.0));
      p.push_back(seed_param());
      p.push_back(inference_steps());
      p.push_back(number_param("guidance_scale", 7.5, 0.0, 20.0));
      break;
    case ParameterSet::Qwen:
      p.push_back(select_param("size", "1328x1328",
                               {"1328x1328", "1664x928", "928x1664", "1472x1140", "1140x1472",
                                "1584x1056", "1056x1584"}));
      p.push_back(seed_param());
      p.push_back(inference_steps());
      break;
    // Has no `size` and no `n`, unlike the Kolors set: an edit model is tuned by seed and step
    // count only.
    case ParameterSet::QwenEdit:
      p.push_back(seed_param());
      p.push_back(inference_steps());
      break;
  }
  return p;
}

// ---- Warnings ----

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<ImageModelWarning> warning_for(WarningRule rule, std::string_view model_id) {
  // Only the matching uses the lower-cased copy. The messages quote the id as it was given, so
  // "GPT-Image-1" keeps its capitals in the sentence.
  const std::string lowered = base::unicode::ascii_lowercase(model_id);
  switch (rule) {
    case WarningRule::None:
      return std::nullopt;
    case WarningRule::OpenAiLegacy:
      return ImageModelWarning{
          "legacy_model",
          fmt::format("{} is a legacy image model; use {} for new work.", model_id, "gpt-image-2"),
          std::nullopt, "gpt-image-2"};
    case WarningRule::Gemini: {
      const std::string_view link = kDocsLinks[static_cast<std::size_t>(DocsPage::GeminiImages)];
      const bool flash_2_5 = holds(lowered, "2.5-flash-image");
      // Must come before the plain 2.5 test, because "gemini-2.5-flash-image-preview" satisfies
      // both. In the other order it would get the legacy notice, which has no deadline, instead of
      // the retired one. The 2.5 previews have an earlier deadline than other previews.
      if (holds(lowered, "preview")) {
        return ImageModelWarning{
            "retired_model",
            fmt::format("{} is a retired Gemini preview model. The request is still allowed for "
                        "compatible proxies. See {}.",
                        model_id, link),
            flash_2_5 ? "2026-01-15" : "2026-06-25", "gemini-3.1-flash-image"};
      }
      if (flash_2_5) {
        return ImageModelWarning{
            "legacy_model",
            fmt::format("{} is a legacy Gemini image model. New integrations should use Gemini "
                        "3.1 Flash Lite Image. See {}.",
                        model_id, link),
            std::nullopt, "gemini-3.1-flash-lite-image"};
      }
      // A Gemini id such as "gemini-3-pro-image" gets no notice from this rule, which lets
      // select_profile add its fallback notice when the row was only a default.
      return std::nullopt;
    }
    // The text names the family and not the model id, so all Imagen rows give the same sentence.
    case WarningRule::Imagen:
      return ImageModelWarning{
          "deprecated_model",
          fmt::format("Imagen 4 is deprecated and is scheduled to shut down. The request remains "
                      "available for compatible endpoints. See {}.",
                      kDocsLinks[static_cast<std::size_t>(DocsPage::GeminiImagen)]),
          "2026-08-17", "gemini-3.1-flash-image"};
  }
  // Each case above returns, so this is reached only by a value outside the enumerators.
  return std::nullopt;
}

// ---- Lookup ----

const ProfileRow& row_of(ImageProfileId id) { return kProfileRows[static_cast<std::size_t>(id)]; }

// `adapter_id` is written into the descriptor as given and is not compared with the row, so a
// profile named in the configuration can be used under any adapter. `model_id` affects only the
// notice and the reference limit below.
ImageModelProfile build_profile(const ProfileRow& row, std::string_view adapter_id,
                                std::string_view model_id) {
  ImageModelProfile profile;
  ImageModelDescriptor& d = profile.descriptor;
  d.adapter_id = std::string(adapter_id);
  // The fixed order of these tests gives the operation list its order, whatever way the row
  // combined the bits.
  if (row.operations & kGen) d.operations.push_back(ImageOperation::Generate);
  if (row.operations & kEdit) d.operations.push_back(ImageOperation::Edit);
  if (row.operations & kMaskEdit) d.operations.push_back(ImageOperation::MaskEdit);
  d.parameters = parameter_set(row);
  d.max_batch_size = row.max_batch_size;
  d.max_reference_images = row.max_reference_images;
  // Raises the row's limit of 1 for ids such as "Qwen/Qwen-Image-Edit-2509". The id arrives here
  // as the caller gave it, so it is lower-cased again like any other id test.
  if (row.id == SiliconflowQwenEdit && holds(base::unicode::ascii_lowercase(model_id), "2509")) {
    d.max_reference_images = 3;
  }
  if (auto warning = warning_for(row.warning, model_id)) d.warnings.push_back(std::move(*warning));
  profile.profile_id = row.id;
  profile.audited_at = std::string(kImageProfilesAuditedAt);
  profile.official_docs = std::string(kDocsLinks[static_cast<std::size_t>(row.docs)]);
  profile.default_gemini_api_mode = row.gemini_api_mode;
  return profile;
}

// The profile the model-id rules of `adapter_id` select for the trimmed,
// lower-cased id, if any.
std::optional<ImageProfileId> profile_by_model_id(std::string_view adapter_id,
                                                  std::string_view id) {
  // The first match wins, so within an adapter a narrow test must stand before a wider one that
  // would also accept the same id. The caller passes the id trimmed and lower-cased; these tests
  // do not fold case themselves.
  const auto starts = [&](std::string_view prefix) { return id.starts_with(prefix); };
  const auto contains = [&](std::string_view part) { return holds(id, part); };
  if (adapter_id == "openai_images") {
    // "gpt-image-2" also begins with "gpt-image-", so the reverse order would turn it into a
    // legacy model. "gpt-image-1" fails this test and is caught by the next one.
    if (starts("gpt-image-2")) return OpenAiGptImage2;
    if (starts("gpt-image-")) return OpenAiGptImageLegacy;
    if (starts("dall-e-2")) return OpenAiDalle2;
    if (starts("dall-e-3")) return OpenAiDalle3;
  } else if (adapter_id == "xai_images") {
    // The id is not looked at, so every model of this adapter counts as matched and never gets the
    // fallback notice.
    return XaiImagine;
  } else if (adapter_id == "glm_images") {
    if (starts("glm-image")) return GlmImage;
    if (starts("cogview")) return Cogview;
  } else if (adapter_id == "siliconflow_images") {
    // Searches anywhere in the id, because a vendor prefix may come first, as in
    // "qwen/qwen-image-edit-2509". That id also contains "qwen-image", so the edit test has to run
    // first.
    if (contains("qwen-image-edit")) return SiliconflowQwenEdit;
    if (contains("qwen-image")) return SiliconflowQwen;
    if (contains("kolors")) return SiliconflowKolors;
  } else if (adapter_id == "gemini_images") {
    // The ultra and fast ids also begin with "imagen-4.0-", so the general prefix comes last of
    // the three. The Gemini names below are searched anywhere in the id instead.
    if (starts("imagen-4.0-ultra")) return Imagen4Ultra;
    if (starts("imagen-4.0-fast")) return Imagen4Fast;
    if (starts("imagen-4.0-")) return Imagen4;
    if (contains("3.1-flash-lite-image")) return Gemini31FlashLite;
    if (contains("3.1-flash-image")) return Gemini31Flash;
    if (contains("3-pro-image")) return Gemini3Pro;
    if (contains("nano-banana-pro")) return Gemini3Pro;
    if (contains("2.5-flash-image")) return Gemini25;
  }
  return std::nullopt;
}

// "openai_images" has no branch of its own: it shares the last return with any adapter id that is
// not known here, so the function always yields a profile with a row.
ImageProfileId default_profile_of(std::string_view adapter_id) {
  if (adapter_id == "xai_images") return XaiImagine;
  if (adapter_id == "glm_images") return GlmImage;
  if (adapter_id == "siliconflow_images") return SiliconflowKolors;
  if (adapter_id == "gemini_images") return Gemini31Flash;
  return OpenAiGptImage2;
}

// Each source returns as soon as it applies, so the model id decides nothing but notices and
// limits once the configuration has named a profile.
ImageModelProfile select_profile(std::string_view adapter_id, std::string_view model_id,
                                 const ImageAdapterConfig& config) {
  // The override is copied and its adapter id replaced by the one in use, so a descriptor stored
  // under another adapter still reports the right one. Its own warnings and limits stay as given,
  // and no table row is consulted, so the documentation link and the default Gemini mode keep
  // their initial values.
  if (config.descriptor_override) {
    ImageModelProfile profile;
    profile.descriptor = *config.descriptor_override;
    profile.descriptor.adapter_id = std::string(adapter_id);
    profile.profile_id = Custom;
    profile.audited_at = std::string(kImageProfilesAuditedAt);
    return profile;
  }
  if (config.param_profile) {
    // Surrounding white space is ignored, but case must match. A name that is not in the list is
    // no error: the lookup goes on with the model id as if no profile had been named.
    const std::string_view named = base::unicode::trim_white_space(*config.param_profile);
    for (std::size_t i = 0; i < kImageProfileIdNames.size(); ++i) {
      if (kImageProfileIdNames[i] == named) {
        return build_profile(kProfileRows[i], adapter_id, model_id);
      }
    }
  }
  // " GPT-Image-2 " is matched as "gpt-image-2", while build_profile below still receives the
  // original text for its messages.
  const std::string id = base::unicode::ascii_lowercase(base::unicode::trim_white_space(model_id));
  if (auto matched = profile_by_model_id(adapter_id, id)) {
    return build_profile(row_of(*matched), adapter_id, model_id);
  }
  const ImageProfileId fallback = default_profile_of(adapter_id);
  ImageModelProfile profile = build_profile(row_of(fallback), adapter_id, model_id);
  // A notice from the row takes precedence, so the user sees one and not two. Under gemini_images,
  // "gemini-x-preview" matches no id rule and falls back to Gemini31Flash, whose rule already
  // reports a retired preview; "gemini-x" gets no such notice and receives the fallback one here.
  if (profile.descriptor.warnings.empty()) {
    profile.descriptor.warnings.push_back(ImageModelWarning{
        "using_fallback_profile",
        fmt::format("{} has no verified image parameter profile; using fallback parameter preset "
                    "`{}`.",
                    model_id, image_profile_id_name(fallback)),
        std::nullopt, std::nullopt});
  }
  return profile;
}

}  // namespace

std::string_view image_profile_id_name(ImageProfileId id) {
  const auto index = static_cast<std::size_t>(id);
  // An id past the end of the name table reads as "custom" instead of indexing outside it.
  return index < kImageProfileIdNames.size() ? kImageProfileIdNames[index] : "custom";
}

ImageModelProfile lookup_image_model_profile(std::string_view adapter_id, std::string_view model_id,
                                             const ImageAdapterConfig& config) {
  ImageModelProfile profile = select_profile(adapter_id, model_id, config);
  // An absent list changes nothing, while a list that is present but empty removes every
  // operation.
  if (config.operation_overrides) {
    const std::vector<ImageOperation>& allowed = *config.operation_overrides;
    // Overrides can only narrow: generate and edit with an override of edit and mask_edit leaves
    // just edit. The remaining operations keep the profile's order, and the limits and parameters
    // are not adjusted to the shorter list.
    std::erase_if(profile.descriptor.operations, [&](ImageOperation operation) {
      return std::find(allowed.begin(), allowed.end(), operation) == allowed.end();
    });
  }
  return profile;
}

// The order of the tests is the precedence. The result is never Auto, so callers can switch on the
// concrete modes alone.
GeminiApiMode resolve_gemini_api_mode(std::string_view model_id, const ImageAdapterConfig& config) {
  if (config.gemini_api_mode != GeminiApiMode::Auto) return config.gemini_api_mode;
  // A configured endpoint of either kind settles the mode before the model is considered, so even
  // an Imagen id gives GenerateContent here and not Predict.
  if (config.endpoint || config.edit_endpoint) return GeminiApiMode::GenerateContent;
  // The adapter id is fixed, so the Gemini id rules and default apply. "gemini-2.5-flash-image"
  // gives GenerateContent, "imagen-4.0-fast" gives Predict, and an id that matches nothing takes
  // Interactions from the default row.
  const GeminiApiMode mode =
      lookup_image_model_profile("gemini_images", model_id, config).default_gemini_api_mode;
  // Auto can still arrive when the configuration names a profile outside the Gemini and Imagen
  // rows.
  return mode == GeminiApiMode::Auto ? GeminiApiMode::GenerateContent : mode;
}

}  // namespace tarsk::providers
