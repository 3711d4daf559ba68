/*
 * Turns the text of a catalogue snapshot into a shared, immutable map of entries, or into one
 * validation error. load_catalog_snapshot puts the common prefix on whatever load_unprefixed
 * reports. That function reads the JSON through two record tables and then checks schema version,
 * provenance, commit and entries in this order, so the first failing check decides the message.
 * Only the entries outlive the load.
 */
#include "core/model_catalog/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

constexpr std::string_view kLoadFailed = "Failed to load built-in LiteLLM catalog: ";

// Needed only during the load: the values are compared or checked and then dropped with the
// snapshot.
struct SnapshotProvenance {
  std::string project;
  std::string repository;
  std::string source_file;
  std::string source_commit;
  std::string generated_at;
  std::string license;
  std::string copyright;
};

// The version starts at 0, which is not the accepted one, though a successful read has always
// replaced it since the field is required.
struct CatalogSnapshot {
  std::uint32_t schema_version = 0;
  SnapshotProvenance provenance;
  CatalogEntries entries;
};

ReadResult<SnapshotProvenance> read_provenance(const Json& value) {
  using P = SnapshotProvenance;
  static constexpr auto kTable = json::record_table<SnapshotProvenance>(
      "SnapshotProvenance",
      {
          member<&P::project, json::read_string>({"project", true}),
          member<&P::repository, json::read_string>({"repository", true}),
          member<&P::source_file, json::read_string>({"source_file", true}),
          member<&P::source_commit, json::read_string>({"source_commit", true}),
          member<&P::generated_at, json::read_string>({"generated_at", true}),
          member<&P::license, json::read_string>({"license", true}),
          member<&P::copyright, json::read_string>({"copyright", true}),
      },
      /*positional=*/false);
  return kTable.read(value);
}

// The whole document is read before its version is looked at. A snapshot of another version whose
// entries have a different shape is therefore reported as invalid JSON and not as an unsupported
// schema.
ReadResult<CatalogSnapshot> read_snapshot(std::string_view text) {
  using S = CatalogSnapshot;
  static constexpr auto kTable = json::record_table<CatalogSnapshot>(
      "CatalogSnapshot",
      {
          member<&S::schema_version, json::read_u32>({"schema_version", true}),
          member<&S::provenance, read_provenance>({"provenance", true}),
          member<&S::entries, catalog_entries_from_json>({"entries", true}),
      },
      /*positional=*/false);
  // A parse failure returns from here with the parser's own error, which load_unprefixed wraps in
  // the same way as a reader error.
  const Json parsed = TRY(json::parse(text));
  return kTable.read(parsed);
}

// Five fields must match byte for byte, so "mit" for "MIT" fails. generated_at only has to be
// non-empty; its format is not checked. The commit is left out because it has an error text of its
// own.
bool provenance_ok(const SnapshotProvenance& p) {
  return p.project == kLiteLlmProject && p.repository == kLiteLlmRepository &&
         p.source_file == kLiteLlmSourceFile && p.license == kLiteLlmLicense &&
         p.copyright == kLiteLlmCopyright && !p.generated_at.empty();
}

Result<SharedCatalogEntries> load_unprefixed(std::string_view text) {
  auto snapshot = read_snapshot(text);
  if (!snapshot) {
    return std::unexpected(CoreError::validation("Invalid built-in LiteLLM snapshot JSON: " +
                                                 snapshot.error().message));
  }
  if (snapshot->schema_version != kCatalogSnapshotSchemaVersion) {
    return std::unexpected(CoreError::validation("Unsupported built-in LiteLLM snapshot schema " +
                                                 std::to_string(snapshot->schema_version)));
  }
  if (!provenance_ok(snapshot->provenance)) {
    return std::unexpected(CoreError::validation("Invalid built-in LiteLLM snapshot provenance"));
  }
  // Runs after the provenance check, so a wrong licence and a short commit together give the
  // provenance error.
  TRY(validate_source_commit(snapshot->provenance.source_commit));
  TRY(validate_catalog_entries(snapshot->entries));
  // The map is moved, not copied, and becomes const behind the shared pointer, so holders can
  // share it without changing it.
  return std::make_shared<const CatalogEntries>(std::move(snapshot->entries));
}

}  // namespace

// The ranges are compared directly instead of through isxdigit, which keeps the result independent
// of the locale and well defined for bytes above 127.
Result<void> validate_source_commit(std::string_view commit) {
  const bool ok =
      commit.size() == 40 && std::all_of(commit.begin(), commit.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!ok)
    return std::unexpected(
        CoreError::validation("LiteLLM source commit must be a full 40-character SHA"));
  return {};
}

Result<SharedCatalogEntries> load_catalog_snapshot(std::string_view text) {
  auto loaded = load_unprefixed(text);
  if (!loaded)
    return std::unexpected(
        CoreError::validation(std::string(kLoadFailed) + loaded.error().message()));
  return loaded;
}

}  // namespace tarsk::core
