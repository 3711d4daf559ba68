#pragma once

// One model of the model catalogue and the catalogue's entry map: the
// normalised record kept for each model key (`CatalogEntry`), its JSON form
// (shared by the built-in snapshot and the cache file), the validity check
// applied to every catalogue before it is used, the conversion of a
// downloaded upstream document into entries, and the lookup of a model id.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// What the catalogue knows of one model. An absent value means unknown.
struct CatalogEntry {
  // The upstream name of the service that offers the model ("openai",
  // "vertex_ai-language-models", "zai", …); never blank.
  std::string provider;
  // The kind of endpoint ("chat", "embedding", "realtime", …): only a-z and _.
  std::string mode;
  // Context window: 1024 to 10,000,000 when present.
  std::optional<std::uint32_t> max_input_tokens;
  // Output limit: 1 to 10,000,000 when present.
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_function_calling;
  std::optional<bool> supports_reasoning;
  std::optional<bool> supports_system_messages;
  std::optional<bool> supports_sampling_params;
  // Lower case, sorted by bytes, no repeats, never empty when present.
  std::optional<std::vector<std::string>> supported_modalities;
  // Reasoning effort levels, sorted by bytes.
  std::optional<std::vector<std::string>> reasoning_options;

  // The eleven members in declaration order, an absent value as null.
  nlohmann::ordered_json to_json() const;
  // Reads the object form: `provider` and `mode` required, every other
  // member optional (null or missing is absent), unknown members skipped, a
  // repeated member, a token count that is not a whole number within 32 bits
  // or a value of the wrong kind refused.
  static base::json::ReadResult<CatalogEntry> from_json(const nlohmann::ordered_json& value);

  bool operator==(const CatalogEntry&) const = default;
};

// Model key to entry, ordered by the bytes of the key; keys are kept exactly
// as written.
using CatalogEntries = std::map<std::string, CatalogEntry>;
// The read-only map shared by every catalogue handed out.
using SharedCatalogEntries = std::shared_ptr<const CatalogEntries>;

// Reads an object of model key to entry; a key met twice keeps the later
// entry. Anything but an object: invalid type, expected "a map".
base::json::ReadResult<CatalogEntries> catalog_entries_from_json(
    const nlohmann::ordered_json& value);
// One object, members in key order.
nlohmann::ordered_json catalog_entries_to_json(const CatalogEntries& entries);

// A catalogue is usable when it holds at least one entry and every entry has
// a non-empty provider and mode and limits within their bounds. Validation
// errors: "LiteLLM cache contains no model entries", "LiteLLM cache contains
// invalid model metadata". The model keys are not checked.
Result<void> validate_catalog_entries(const CatalogEntries& entries);

// ---- The downloaded upstream document ----

// The members of one upstream entry that the catalogue uses; each may be
// missing or null.
struct RawCatalogEntry {
  std::optional<std::string> litellm_provider;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_function_calling;
  std::optional<bool> supports_reasoning;
  std::optional<bool> supports_system_messages;
  std::optional<bool> supports_sampling_params;
  // Any JSON value; only an array of strings is used.
  std::optional<std::vector<std::string>> supported_modalities;
  std::optional<bool> supports_none_reasoning_effort;
  std::optional<bool> supports_minimal_reasoning_effort;
  std::optional<bool> supports_low_reasoning_effort;
  std::optional<bool> supports_xhigh_reasoning_effort;
  std::optional<bool> supports_max_reasoning_effort;

  static base::json::ReadResult<RawCatalogEntry> from_json(const nlohmann::ordered_json& value);
};

// Normalises one member of the upstream document. Gives nothing when the
// member is skipped: the key "sample_spec", a value that does not read as a
// raw entry, a blank or missing provider, a mode that is not made of a-z and
// _ only. Limits out of bounds are dropped, not fatal. Never fails.
std::optional<std::pair<std::string, CatalogEntry>> catalog_entry_from_raw(
    std::string_view key, const nlohmann::ordered_json& value);

// The upstream document turned into entries. Validation errors: "Invalid
// catalog JSON: " and the parser's text; "Model catalog must be a JSON
// object". Single bad members are skipped silently, so the map may be empty.
Result<CatalogEntries> parse_catalog_json(std::string_view bytes);

// ---- Lookup ----

struct CatalogMatch {
  // The model key of the accepted entry; points into the searched map.
  const std::string* key = nullptr;
  const CatalogEntry* entry = nullptr;
};

// Finds the entry of a model id, comparing keys as exact bytes. With a
// catalogue provider key P: the model id, then "P/" + model id, the first
// whose entry's provider is P. Without: the model id itself, accepted only
// when it holds a slash and its part before the first slash is the entry's
// provider. The match points into `entries`.
std::optional<CatalogMatch> lookup_catalog_entry(const CatalogEntries& entries,
                                                 std::string_view model_id,
                                                 std::optional<std::string_view> provider_key);

}  // namespace tarsk::core
