/*
 * Converts model catalogues between JSON and CatalogEntry maps, and looks models up in them.
 * Upstream data takes the lenient path: parse_catalog_json passes each member to
 * catalog_entry_from_raw, which drops unusable entries and normalises the rest. Data already in
 * normalised form takes the strict path: catalog_entries_from_json fails on the first unreadable
 * entry, and validate_catalog_entries then checks ranges as a separate step that the caller must
 * make. lookup_catalog_entry works on either result and returns pointers into the map.
 */
#include "core/model_catalog/catalog_entry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::optional_json;
using json::ReadResult;

// Smaller input limits are treated as unusable; an output limit may go down to 1.
constexpr std::uint32_t kMinInputTokens = 1024;
constexpr std::uint32_t kMaxTokens = 10'000'000;

// Takes 64 bits so that a raw value can be tested before it is narrowed; 32-bit values from a
// CatalogEntry widen without loss.
bool input_limit_ok(std::uint64_t value) { return value >= kMinInputTokens && value <= kMaxTokens; }
bool output_limit_ok(std::uint64_t value) { return value >= 1 && value <= kMaxTokens; }

bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

// "image_generation" passes, while "Chat", "chat2" and the empty text do not.
bool is_mode_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The string items of an array, others ignored; any other value gives none.
ReadResult<std::optional<std::vector<std::string>>> read_any_string_items(const Json& value) {
  // Giving no value instead of an error keeps one odd list from costing the whole entry. ["text",
  // 3] gives ["text"], and [3] gives an empty list.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const Json& item : value) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return std::optional(std::move(items));
}

}  // namespace

// ---- CatalogEntry ----

Json CatalogEntry::to_json() const {
  // Unknown values are written out as null, so the member set is the same for each entry. A field
  // added here needs its row in from_json's table too, or it is lost on reading back.
  Json out = Json::object();
  out["provider"] = provider;
  out["mode"] = mode;
  out["max_input_tokens"] = optional_json(max_input_tokens);
  out["max_output_tokens"] = optional_json(max_output_tokens);
  out["supports_vision"] = optional_json(supports_vision);
  out["supports_function_calling"] = optional_json(supports_function_calling);
  out["supports_reasoning"] = optional_json(supports_reasoning);
  out["supports_system_messages"] = optional_json(supports_system_messages);
  out["supports_sampling_params"] = optional_json(supports_sampling_params);
  out["supported_modalities"] = optional_json(supported_modalities);
  out["reasoning_options"] = optional_json(reasoning_options);
  return out;
}

ReadResult<CatalogEntry> CatalogEntry::from_json(const Json& value) {
  using E = CatalogEntry;
  static constexpr auto kTable = json::record_table<CatalogEntry>(
      "CatalogEntry",
      {
          member<&E::provider, json::read_string>({"provider", true}),
          member<&E::mode, json::read_string>({"mode", true}),
          member<&E::max_input_tokens, json::read_optional_u32>({"max_input_tokens"}),
          member<&E::max_output_tokens, json::read_optional_u32>({"max_output_tokens"}),
          member<&E::supports_vision, json::read_optional_bool>({"supports_vision"}),
          member<&E::supports_function_calling, json::read_optional_bool>(
              {"supports_function_calling"}),
          member<&E::supports_reasoning, json::read_optional_bool>({"supports_reasoning"}),
          member<&E::supports_system_messages, json::read_optional_bool>(
              {"supports_system_messages"}),
          member<&E::supports_sampling_params, json::read_optional_bool>(
              {"supports_sampling_params"}),
          member<&E::supported_modalities, json::read_optional_string_list>(
              {"supported_modalities"}),
          member<&E::reasoning_options, json::read_optional_string_list>({"reasoning_options"}),
      },
      /*positional=*/false);
  return kTable.read(value);
}

ReadResult<CatalogEntries> catalog_entries_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  CatalogEntries entries;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The first entry that can't be read ends the loop with its error, and the entries gathered so
    // far are discarded.
    entries.insert_or_assign(it.key(), TRY(CatalogEntry::from_json(it.value())));
  }
  return entries;
}

Json catalog_entries_to_json(const CatalogEntries& entries) {
  Json out = Json::object();
  for (const auto& [key, entry] : entries) out[key] = entry.to_json();
  return out;
}

Result<void> validate_catalog_entries(const CatalogEntries& entries) {
  // An empty map is refused, so a catalogue that lost all its entries does not pass as a valid
  // one.
  if (entries.empty())
    return std::unexpected(CoreError::validation("LiteLLM cache contains no model entries"));
  for (const auto& [key, entry] : entries) {
    // A missing limit is fine; one that is present must be in range.
    const bool valid = !entry.provider.empty() && !entry.mode.empty() &&
                       (!entry.max_input_tokens || input_limit_ok(*entry.max_input_tokens)) &&
                       (!entry.max_output_tokens || output_limit_ok(*entry.max_output_tokens));
    if (!valid)
      return std::unexpected(
          CoreError::validation("LiteLLM cache contains invalid model metadata"));
  }
  return {};
}

// ---- RawCatalogEntry ----

ReadResult<RawCatalogEntry> RawCatalogEntry::from_json(const Json& value) {
  using R = RawCatalogEntry;
  // The limits are read as 64-bit numbers here, unlike in CatalogEntry, and are narrowed after the
  // range check in catalog_entry_from_raw.
  static constexpr auto kTable = json::record_table<RawCatalogEntry>(
      "RawCatalogEntry",
      {
          member<&R::litellm_provider, json::read_optional_string>({"litellm_provider"}),
          member<&R::mode, json::read_optional_string>({"mode"}),
          member<&R::max_input_tokens, json::read_optional_u64>({"max_input_tokens"}),
          member<&R::max_output_tokens, json::read_optional_u64>({"max_output_tokens"}),
          member<&R::supports_vision, json::read_optional_bool>({"supports_vision"}),
          member<&R::supports_function_calling, json::read_optional_bool>(
              {"supports_function_calling"}),
          member<&R::supports_reasoning, json::read_optional_bool>({"supports_reasoning"}),
          member<&R::supports_system_messages, json::read_optional_bool>(
              {"supports_system_messages"}),
          member<&R::supports_sampling_params, json::read_optional_bool>(
              {"supports_sampling_params"}),
          member<&R::supported_modalities, read_any_string_items>({"supported_modalities"}),
          member<&R::supports_none_reasoning_effort, json::read_optional_bool>(
              {"supports_none_reasoning_effort"}),
          member<&R::supports_minimal_reasoning_effort, json::read_optional_bool>(
              {"supports_minimal_reasoning_effort"}),
          member<&R::supports_low_reasoning_effort, json::read_optional_bool>(
              {"supports_low_reasoning_effort"}),
          member<&R::supports_xhigh_reasoning_effort, json::read_optional_bool>(
              {"supports_xhigh_reasoning_effort"}),
          member<&R::supports_max_reasoning_effort, json::read_optional_bool>(
              {"supports_max_reasoning_effort"}),
      },
      /*positional=*/false);
  return kTable.read(value);
}

std::optional<std::pair<std::string, CatalogEntry>> catalog_entry_from_raw(std::string_view key,
                                                                           const Json& value) {
  // In LiteLLM's file this key holds a sample describing the fields, not a model.
  if (key == "sample_spec") return std::nullopt;
  auto read = RawCatalogEntry::from_json(value);
  if (!read) return std::nullopt;
  // A reference into `read`: the strings and the list are moved out of it below, each after its
  // last check.
  RawCatalogEntry& raw = *read;

  if (!raw.litellm_provider || is_blank(*raw.litellm_provider)) return std::nullopt;
  if (!raw.mode || !is_mode_text(*raw.mode)) return std::nullopt;

  CatalogEntry entry;
  entry.provider = std::move(*raw.litellm_provider);
  entry.mode = std::move(*raw.mode);
  // A limit out of range is left unknown and the entry is kept, so 512 input tokens gives no
  // limit. The check must precede the cast: 4,295,000,000 would wrap to 32,704 and look plausible.
  if (raw.max_input_tokens && input_limit_ok(*raw.max_input_tokens)) {
    entry.max_input_tokens = static_cast<std::uint32_t>(*raw.max_input_tokens);
  }
  if (raw.max_output_tokens && output_limit_ok(*raw.max_output_tokens)) {
    entry.max_output_tokens = static_cast<std::uint32_t>(*raw.max_output_tokens);
  }
  entry.supports_vision = raw.supports_vision;
  entry.supports_function_calling = raw.supports_function_calling;
  entry.supports_reasoning = raw.supports_reasoning;
  entry.supports_system_messages = raw.supports_system_messages;
  entry.supports_sampling_params = raw.supports_sampling_params;

  if (raw.supported_modalities) {
    std::vector<std::string> modalities = std::move(*raw.supported_modalities);
    // Lower-casing comes before sorting, and sorting before unique, which removes equal neighbours
    // only: ["Text", "image", "text"] becomes ["image", "text"].
    for (std::string& m : modalities) m = base::unicode::ascii_lowercase(m);
    std::sort(modalities.begin(), modalities.end());
    modalities.erase(std::unique(modalities.begin(), modalities.end()), modalities.end());
    // A list left with no strings is stored as unknown.
    if (!modalities.empty()) entry.supported_modalities = std::move(modalities);
  }

  // Pairs each upstream flag with its level name. The pointers refer to `raw`, whose flags are
  // copied and not moved, so they still hold their values here.
  const std::array<std::pair<const std::optional<bool>*, std::string_view>, 5> efforts = {{
      {&raw.supports_none_reasoning_effort, "none"},
      {&raw.supports_minimal_reasoning_effort, "minimal"},
      {&raw.supports_low_reasoning_effort, "low"},
      {&raw.supports_xhigh_reasoning_effort, "xhigh"},
      {&raw.supports_max_reasoning_effort, "max"},
  }};
  // Tests whether a flag is present, not whether it is true: a lone false still shows that the
  // levels are described.
  const bool any_effort = std::any_of(efforts.begin(), efforts.end(),
                                      [](const auto& e) { return e.first->has_value(); });
  if (any_effort) {
    // These three have no flag in the table and are assumed once any flag is present. With low
    // true and the others absent the result is default, high, low, medium.
    std::vector<std::string> levels = {"default", "medium", "high"};
    for (const auto& [flag, name] : efforts) {
      if (flag->value_or(false)) levels.emplace_back(name);
    }
    std::sort(levels.begin(), levels.end());
    entry.reasoning_options = std::move(levels);
  }
  return std::pair(std::string(key), std::move(entry));
}

Result<CatalogEntries> parse_catalog_json(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed)
    return std::unexpected(
        CoreError::validation("Invalid catalog JSON: " + parsed.error().message));
  if (!parsed->is_object())
    return std::unexpected(CoreError::validation("Model catalog must be a JSON object"));
  // A key written twice stands for its last occurrence alone, whether or not
  // that occurrence is usable.
  CatalogEntries entries;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (auto converted = catalog_entry_from_raw(it.key(), it.value())) {
      entries.insert_or_assign(std::move(converted->first), std::move(converted->second));
    } else {
      // Does nothing unless an earlier occurrence of the key was stored.
      entries.erase(it.key());
    }
  }
  return entries;
}

// ---- Lookup ----

std::optional<CatalogMatch> lookup_catalog_entry(const CatalogEntries& entries,
                                                 std::string_view model_id,
                                                 std::optional<std::string_view> provider_key) {
  // The match points into `entries`, so it is valid only while that map lives and keeps the entry.
  auto find = [&](const std::string& key) -> std::optional<CatalogMatch> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return CatalogMatch{&it->first, &it->second};
  };
  if (provider_key) {
    // The bare id is tried first, then the prefixed one: "grok-3" with key "xai" is found as
    // "xai/grok-3". An entry counts only if its provider equals the key.
    const std::string candidates[] = {std::string(model_id),
                                      std::string(*provider_key) + "/" + std::string(model_id)};
    for (const std::string& candidate : candidates) {
      auto match = find(candidate);
      if (match && match->entry->provider == *provider_key) return match;
    }
    // With a provider key given, a miss is final and the rule below is not tried.
    return std::nullopt;
  }
  const auto slash = model_id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto match = find(std::string(model_id));
  // Without a provider key, the id must name its provider before the first slash.
  // "openrouter/openai/gpt-4o" matches provider "openrouter", while "1024-x-1024/dall-e-2" is
  // stored under "openai" and gives no match.
  if (match && match->entry->provider == model_id.substr(0, slash)) return match;
  return std::nullopt;
}

}  // namespace tarsk::core
