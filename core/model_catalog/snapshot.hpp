#pragma once

// The built-in model catalogue: a JSON document compiled into the program,
// loaded and checked once at start-up.
//
//   {"schema_version": 2,
//    "provenance": {"project": …, "repository": …, "source_file": …,
//                   "source_commit": …, "generated_at": …, "license": …,
//                   "copyright": …},
//    "entries": {model key: CatalogEntry, …}}
//
// Top-level and provenance keys may come in any order; unknown keys are
// skipped; a missing or repeated key fails the load. Only the entries are
// kept.

#include <string>
#include <string_view>

#include "core/model_catalog/catalog_entry.hpp"

namespace tarsk::core {

// Where the catalogue data comes from, as the snapshot must state it.
inline constexpr std::string_view kLiteLlmProject = "LiteLLM";
inline constexpr std::string_view kLiteLlmRepository = "https://github.com/BerriAI/litellm";
inline constexpr std::string_view kLiteLlmSourceFile = "model_prices_and_context_window.json";
inline constexpr std::string_view kLiteLlmLicense = "MIT";
inline constexpr std::string_view kLiteLlmCopyright = "Copyright (c) 2023 Berri AI";

// The only snapshot format version accepted.
inline constexpr std::uint32_t kCatalogSnapshotSchemaVersion = 2;

// The embedded snapshot text.
std::string_view builtin_catalog_snapshot_text();

// Reads and checks a snapshot text. Validation errors, each behind "Failed to
// load built-in LiteLLM catalog: ":
//   "Invalid built-in LiteLLM snapshot JSON: " and the reader's message
//   "Unsupported built-in LiteLLM snapshot schema " and the version read
//   "Invalid built-in LiteLLM snapshot provenance"
//   the error of validate_source_commit
//   the error of validate_catalog_entries
Result<SharedCatalogEntries> load_catalog_snapshot(std::string_view text);

// Exactly 40 bytes, each 0-9, a-f or A-F; otherwise Validation "LiteLLM
// source commit must be a full 40-character SHA".
Result<void> validate_source_commit(std::string_view commit);

}  // namespace tarsk::core
