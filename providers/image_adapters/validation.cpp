/*
 * Decides whether an image request may be sent, from the model's profile, the request and the
 * count of its reference images. validate_image_request looks up the profile, then checks in turn
 * the operation, the batch size, the image count, the names of extra parameters, the declared
 * parameters' values and finally the rules tied to the profile id. The first failure is returned
 * as a validation error naming the model and the parameter. The request is read and never changed.
 */
#include "providers/image_adapters/validation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "core/context/chat_text.hpp"
#include "providers/image_adapters/profiles.hpp"
#include "providers/image_adapters/registry.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;

constexpr std::string_view kProfilesLogTarget = "tarsk_providers::image_adapters::profiles";

core::CoreError invalid_parameter(std::string_view model, std::string_view key,
                                  std::string_view value, std::string_view expected) {
  return core::CoreError::validation(fmt::format(
      "Image model {} parameter {}={} is invalid; expected {}", model, key, value, expected));
}

using base::log::quote_debug_text;

// Writes a value with its JSON type spelled out, recursing into arrays and objects: 2 becomes
// Number(2) and [1, true] becomes Array [Number(1), Bool(true)]. In an error text the type shows
// why the string "2" does not match the number 2 in a list of options.
std::string debug_value(const Json& value) {
  if (value.is_string())
    return "String(" + quote_debug_text(value.get_ref<const std::string&>()) + ")";
  if (value.is_number()) return "Number(" + base::json::compact(value) + ")";
  if (value.is_boolean()) return value.get<bool>() ? "Bool(true)" : "Bool(false)";
  if (value.is_null()) return "Null";
  if (value.is_array()) {
    std::string out = "Array [";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_value(value[i]);
    }
    return out + "]";
  }
  std::string out = "Object {";
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out += ", ";
    first = false;
    out += quote_debug_text(key) + ": " + debug_value(member);
  }
  return out + "}";
}

std::string debug_options(const std::vector<base::json::JsonBox>& options) {
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_value(*options[i]);
  }
  return out + "]";
}

// The value a declared parameter takes from the request, if any.
std::optional<Json> declared_value(const ImageParameterDescriptor& parameter,
                                   const ImageRequest& request) {
  // The fixed keys are read from the request's own fields, other keys from its parameters object.
  // n, size, quality and output_format give a value even when it is an empty string, so a declared
  // option list is applied to them each time; the rest give none when unset.
  const std::string& key = parameter.key;
  if (key == "n") return Json(static_cast<std::uint64_t>(request.n));
  if (key == "size") return Json(request.size);
  if (key == "quality") return Json(request.quality);
  if (key == "output_format") return Json(request.output_format);
  if (key == "background") {
    if (!request.background) return std::nullopt;
    return Json(*request.background);
  }
  if (key == "output_compression") {
    if (!request.output_compression) return std::nullopt;
    return Json(static_cast<std::uint64_t>(*request.output_compression));
  }
  const Json& parameters = *request.parameters;
  if (!parameters.is_object()) return std::nullopt;
  const auto found = parameters.find(key);
  if (found == parameters.end()) return std::nullopt;
  return *found;
}

core::Result<void> check_parameter(std::string_view model,
                                   const ImageParameterDescriptor& parameter, const Json& value) {
  // Free text: options and range are not looked at for this kind.
  if (parameter.kind == ImageParameterKind::String) return {};
  if (!parameter.options.empty()) {
    // Compared as JSON values, so the type counts: "2" does not equal 2, while 1 and 1.0 do
    // compare equal.
    const bool listed =
        std::any_of(parameter.options.begin(), parameter.options.end(),
                    [&](const base::json::JsonBox& option) { return *option == value; });
    if (!listed) {
      return std::unexpected(invalid_parameter(model, parameter.key, base::json::compact(value),
                                               debug_options(parameter.options)));
    }
  }
  if (parameter.kind != ImageParameterKind::Number) return {};
  if (!value.is_number()) {
    return std::unexpected(core::CoreError::validation(
        fmt::format("Image model {} parameter {} must be numeric", model, parameter.key)));
  }
  // Both bounds are inclusive and either may be missing. With min 0 and max 100, a value of 101 is
  // refused with the range 0..=100; with only the max set, the text reads -inf..=100.
  const double number = value.get<double>();
  const bool below = parameter.min && number < *parameter.min;
  const bool above = parameter.max && number > *parameter.max;
  if (below || above) {
    const double low = parameter.min.value_or(-std::numeric_limits<double>::infinity());
    const double high = parameter.max.value_or(std::numeric_limits<double>::infinity());
    return std::unexpected(
        invalid_parameter(model, parameter.key, plain_number_text(number),
                          fmt::format("{}..={}", plain_number_text(low), plain_number_text(high))));
  }
  return {};
}

// The edge and pixel limits are inclusive. check_vendor_rules fills the fields by position, so
// their order must stay as it is.
struct SizeRule {
  std::uint32_t min_edge;
  std::uint32_t max_edge;
  std::uint32_t multiple;
  std::uint64_t max_pixels;
};

core::Result<void> check_zhipu_size(std::string_view model, std::string_view size,
                                    const SizeRule& rule) {
  const auto parsed = parse_image_size(size);
  if (!parsed) {
    return std::unexpected(core::CoreError::validation(
        fmt::format("Image model {} parameter size={} must use WIDTHxHEIGHT", model, size)));
  }
  const auto edge_ok = [&](std::uint32_t edge) {
    return edge >= rule.min_edge && edge <= rule.max_edge && edge % rule.multiple == 0;
  };
  // Widened before multiplying, because the product of two 32-bit edges may not fit in 32 bits and
  // these edges have not been range-checked yet.
  const std::uint64_t pixels = std::uint64_t{parsed->width} * parsed->height;
  // For the rule {1024, 2048, 32, 4194304} the pixel limit equals 2048 * 2048 and adds nothing to
  // the edge limit. For {512, 2048, 16, 2097152} it does: 2048x1024 is exactly the limit, while
  // 2048x1040 has valid edges but 2129920 pixels.
  if (!edge_ok(parsed->width) || !edge_ok(parsed->height) || pixels > rule.max_pixels) {
    return std::unexpected(
        invalid_parameter(model, "size", size,
                          fmt::format("edges {}..={}, divisible by {}, pixels <= {}", rule.min_edge,
                                      rule.max_edge, rule.multiple, rule.max_pixels)));
  }
  return {};
}

core::Result<void> check_gpt_image_size(std::string_view model, std::string_view size) {
  // Exact match: "AUTO" has no lowercase x to split at and is refused below as unparsable.
  if (size == "auto") return {};
  const auto parsed = parse_image_size(size);
  if (!parsed) {
    return std::unexpected(core::CoreError::validation(
        fmt::format("Image model {} parameter size={} must be auto or WIDTHxHEIGHT", model, size)));
  }
  // Zero passes this test, as 0 % 16 is 0, and is caught by the lower pixel limit further down.
  const auto edge_ok = [](std::uint32_t edge) { return edge <= 3840 && edge % 16 == 0; };
  if (!edge_ok(parsed->width) || !edge_ok(parsed->height)) {
    return std::unexpected(
        invalid_parameter(model, "size", size, "edges <= 3840 and divisible by 16"));
  }
  const std::uint64_t longer = std::max(parsed->width, parsed->height);
  const std::uint64_t shorter = std::min(parsed->width, parsed->height);
  const std::uint64_t pixels = std::uint64_t{parsed->width} * parsed->height;
  // The limits themselves are allowed: 1536x512 is exactly 3:1 with 786432 pixels, 1024x640 is
  // exactly 655360 and 3840x2160 exactly 8294400. 512x512 has valid edges but only 262144 pixels,
  // so it is refused.
  if (longer > shorter * 3 || pixels < 655360 || pixels > 8294400) {
    return std::unexpected(
        invalid_parameter(model, "size", size, "ratio <= 3:1 and 655360..=8294400 pixels"));
  }
  return {};
}

// Holds the rules that need more than one field, a calculation or a lower limit on images. It runs
// after the descriptor checks, and a profile without a case passes.
core::Result<void> check_vendor_rules(ImageProfileId profile, const ImageRequest& request,
                                      std::size_t reference_image_count) {
  const std::string& model = request.model;
  switch (profile) {
    case ImageProfileId::OpenAiGptImage2:
    case ImageProfileId::OpenAiGptImageLegacy:
      // Unset compression skips the check. The format is compared exactly, so compression with an
      // empty output_format is refused.
      if (request.output_compression && request.output_format != "jpeg" &&
          request.output_format != "webp") {
        return std::unexpected(invalid_parameter(model, "output_compression", "provided",
                                                 "only with output_format jpeg or webp"));
      }
      if (profile == ImageProfileId::OpenAiGptImage2)
        return check_gpt_image_size(model, request.size);
      return {};
    case ImageProfileId::XaiImagine:
      // The upper limit on images was already checked against the descriptor; this adds the lower
      // one.
      if (request.operation == ImageOperation::Edit && reference_image_count == 0) {
        return std::unexpected(
            invalid_parameter(model, "reference_images", "0", "1..=3 for image edit"));
      }
      return {};
    case ImageProfileId::Imagen4:
    case ImageProfileId::Imagen4Ultra:
    case ImageProfileId::Imagen4Fast: {
      const std::uint64_t tokens = core::estimate_tokens(request.prompt);
      if (tokens > kImagenMaxPromptTokens) {
        return std::unexpected(invalid_parameter(model, "prompt_tokens_estimate",
                                                 std::to_string(tokens),
                                                 fmt::format("0..={}", kImagenMaxPromptTokens)));
      }
      return {};
    }
    case ImageProfileId::GlmImage:
      return check_zhipu_size(model, request.size, {1024, 2048, 32, 4194304});
    case ImageProfileId::Cogview:
      return check_zhipu_size(model, request.size, {512, 2048, 16, 2097152});
    default:
      return {};
  }
}

// One leading plus is dropped because from_chars does not accept it. What follows must be digits
// to the end: "+512" gives 512, while "", "++5", "-5", "10 " and "4294967296", one past the
// largest 32-bit value, give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Splits at the first lowercase x. "1024x1024x2" fails because the second half, "1024x2", is not
// all digits. "0x512" parses with a width of 0, so callers must apply their own limits.
std::optional<ImageSize> parse_image_size(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parse_u32(text.substr(0, x));
  const auto height = parse_u32(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return ImageSize{*width, *height};
}

std::string plain_number_text(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (std::isnan(value)) return "NaN";
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

core::Result<void> validate_image_request(std::string_view adapter_id, const ImageRequest& request,
                                          std::size_t reference_image_count,
                                          const ImageAdapterConfig& config) {
  const ImageModelProfile profile = lookup_image_model_profile(adapter_id, request.model, config);
  // Logged before the checks, so refused requests leave a trace too.
  base::log::trace(
      kProfilesLogTarget, "{}",
      base::log::log_line("Validating image model profile",
                          {{"adapter_id", adapter_id},
                           {"model_id", request.model},
                           {"audited_at", profile.audited_at},
                           {"official_docs", profile.official_docs.value_or("custom")}}));
  const ImageModelDescriptor& descriptor = profile.descriptor;
  const std::string& model = request.model;

  const auto& operations = descriptor.operations;
  if (std::find(operations.begin(), operations.end(), request.operation) == operations.end()) {
    return std::unexpected(invalid_parameter(model, "operation",
                                             image_operation_display_name(request.operation),
                                             "one of the operations declared by this model"));
  }
  if (request.n < 1 || request.n > descriptor.max_batch_size) {
    return std::unexpected(invalid_parameter(model, "n", std::to_string(request.n),
                                             fmt::format("1..={}", descriptor.max_batch_size)));
  }
  if (reference_image_count > descriptor.max_reference_images) {
    return std::unexpected(
        invalid_parameter(model, "reference_images", std::to_string(reference_image_count),
                          fmt::format("0..={}", descriptor.max_reference_images)));
  }
  const Json& parameters = *request.parameters;
  if (parameters.is_object()) {
    for (const auto& [key, value] : parameters.items()) {
      // Internal keys steer the transport, as _tarsk_reference_mode does for OpenAI edits, and are
      // not meant for the model, so no profile has to declare them.
      if (std::string_view(key).starts_with("_tarsk_")) continue;
      const bool declared = std::any_of(
          descriptor.parameters.begin(), descriptor.parameters.end(),
          [&](const ImageParameterDescriptor& parameter) { return parameter.key == key; });
      // An unknown name is an error rather than being dropped, so a misspelt parameter is noticed.
      if (!declared) {
        return std::unexpected(
            invalid_parameter(model, key, "provided", "a parameter declared by this model"));
      }
    }
  }
  for (const ImageParameterDescriptor& parameter : descriptor.parameters) {
    const std::optional<Json> value = declared_value(parameter, request);
    // An unset optional parameter is valid; nothing in this loop makes one required.
    if (!value) continue;
    if (auto checked = check_parameter(model, parameter, *value); !checked) return checked;
  }
  return check_vendor_rules(profile.profile_id, request, reference_image_count);
}

core::Result<void> ImageAdapter::validate(const ImageRequest& request,
                                          std::size_t reference_image_count,
                                          const ImageAdapterConfig& config) const {
  return validate_image_request(id_, request, reference_image_count, config);
}

}  // namespace tarsk::providers
