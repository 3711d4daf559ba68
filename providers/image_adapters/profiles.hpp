#pragma once

// The built-in image model profiles: seventeen families of image models,
// each a descriptor (operations, parameters with defaults and ranges, batch
// and reference-image limits) checked against its vendor's documentation,
// with the warning the family deserves (legacy, deprecated or retired
// models). The table is code: nobody edits it at run time; a model's
// configuration changes what it may do only through `descriptor_override`,
// `param_profile` and `operation_overrides`.
//
//   ImageModelProfile profile = lookup_image_model_profile("gemini_images", model_id, config);
//   profile.descriptor.operations   // what the adapter reports for the model
//   resolve_gemini_api_mode(model_id, config)   // which Google API a request uses
//
// Lookup, first step that yields a profile wins:
//   1. Override: the configuration's `descriptor_override` (a deep copy) with
//      its `adapter_id` set to the lookup's; profile Custom, no link, mode
//      auto, its own warnings and nothing added.
//   2. Named profile: `param_profile`, trimmed of white space, equal
//      (case-sensitively) to one of the seventeen ids.
//   3. Model-id rules of the lookup's adapter id, on the model id trimmed and
//      ASCII-lower-cased (plain byte prefix and substring tests):
//        openai_images       gpt-image-2* -> openai_gpt_image_2,
//                            gpt-image-* -> openai_gpt_image_legacy,
//                            dall-e-2* -> openai_dalle_2, dall-e-3* -> openai_dalle_3
//        xai_images          every id -> xai_imagine
//        glm_images          glm-image* -> glm_image, cogview* -> cogview
//        siliconflow_images  *qwen-image-edit* -> siliconflow_qwen_edit,
//                            *qwen-image* -> siliconflow_qwen, *kolors* -> siliconflow_kolors
//        gemini_images       imagen-4.0-ultra* -> imagen_4_ultra,
//                            imagen-4.0-fast* -> imagen_4_fast, imagen-4.0-* -> imagen_4,
//                            *3.1-flash-lite-image* -> gemini_3_1_flash_lite,
//                            *3.1-flash-image* -> gemini_3_1_flash,
//                            *3-pro-image* and *nano-banana-pro* -> gemini_3_pro,
//                            *2.5-flash-image* -> gemini_2_5
//        other ids           no rule
//   4. Fallback: the adapter's default profile (openai_gpt_image_2 for
//      openai_images and every unknown id, xai_imagine, glm_image,
//      siliconflow_kolors, gemini_3_1_flash). When the default profile's own
//      warning rule gave no warning, the "using_fallback_profile" warning is
//      its only one.
// Then `operation_overrides`, when present, keeps only the descriptor's
// operations that it lists, in the descriptor's order.
//
// Warning texts name the model id exactly as passed; the warning rules test
// it ASCII-lower-cased but untrimmed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "providers/image_adapters/config.hpp"
#include "providers/image_adapters/descriptor.hpp"

namespace tarsk::providers {

// The table's rows in their fixed order, then Custom (an override).
enum class ImageProfileId {
  OpenAiGptImage2,
  OpenAiGptImageLegacy,
  OpenAiDalle2,
  OpenAiDalle3,
  XaiImagine,
  Gemini31Flash,
  Gemini31FlashLite,
  Gemini3Pro,
  Gemini25,
  Imagen4,
  Imagen4Ultra,
  Imagen4Fast,
  GlmImage,
  Cogview,
  SiliconflowKolors,
  SiliconflowQwen,
  SiliconflowQwenEdit,
  Custom,
};

// The ids of the seventeen built-in profiles, in table order.
inline constexpr std::array<std::string_view, 17> kImageProfileIdNames = {"openai_gpt_image_2",
                                                                          "openai_gpt_image_legacy",
                                                                          "openai_dalle_2",
                                                                          "openai_dalle_3",
                                                                          "xai_imagine",
                                                                          "gemini_3_1_flash",
                                                                          "gemini_3_1_flash_lite",
                                                                          "gemini_3_pro",
                                                                          "gemini_2_5",
                                                                          "imagen_4",
                                                                          "imagen_4_ultra",
                                                                          "imagen_4_fast",
                                                                          "glm_image",
                                                                          "cogview",
                                                                          "siliconflow_kolors",
                                                                          "siliconflow_qwen",
                                                                          "siliconflow_qwen_edit"};

// The id text; "custom" for Custom.
std::string_view image_profile_id_name(ImageProfileId id);

// The date every profile was last checked against vendor documentation.
inline constexpr std::string_view kImageProfilesAuditedAt = "2026-07-29";

// The result of a lookup; held in memory only, never written as JSON.
struct ImageModelProfile {
  // Its adapter_id is always the lookup's.
  ImageModelDescriptor descriptor;
  ImageProfileId profile_id = ImageProfileId::Custom;
  std::string audited_at;
  // The vendor's documentation page of the family; none for an override.
  std::optional<std::string> official_docs;
  // interactions for the Gemini 3 families, generate_content for
  // gemini_2_5, predict for the Imagen 4 families, auto for the rest and for
  // overrides.
  GeminiApiMode default_gemini_api_mode = GeminiApiMode::Auto;

  bool operator==(const ImageModelProfile&) const = default;
};

// Never fails; builds a fresh profile on every call.
ImageModelProfile lookup_image_model_profile(std::string_view adapter_id, std::string_view model_id,
                                             const ImageAdapterConfig& config);

// The Google API a gemini_images request uses: the configuration's mode when
// it is not auto; else generate_content when `endpoint` or `edit_endpoint`
// is set; else the default mode of the gemini_images profile of this model
// and configuration, generate_content when that is auto.
GeminiApiMode resolve_gemini_api_mode(std::string_view model_id, const ImageAdapterConfig& config);

}  // namespace tarsk::providers
