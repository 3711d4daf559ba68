#include "core/model_catalog/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Field;
using json::Json;
using json::ReadResult;

constexpr std::string_view kLoadFailed = "Failed to load built-in LiteLLM catalog: ";

struct SnapshotProvenance {
  std::string project;
  std::string repository;
  std::string source_file;
  std::string source_commit;
  std::string generated_at;
  std::string license;
  std::string copyright;
};

struct CatalogSnapshot {
  std::uint32_t schema_version = 0;
  SnapshotProvenance provenance;
  CatalogEntries entries;
};

ReadResult<SnapshotProvenance> read_provenance(const Json& value) {
  static constexpr std::array<Field, 7> kFields = {{
      {"project", true},
      {"repository", true},
      {"source_file", true},
      {"source_commit", true},
      {"generated_at", true},
      {"license", true},
      {"copyright", true},
  }};
  SnapshotProvenance p;
  std::string* const targets[] = {&p.project,      &p.repository, &p.source_file, &p.source_commit,
                                  &p.generated_at, &p.license,    &p.copyright};
  TRY(json::read_record(value, {"SnapshotProvenance", kFields, /*positional=*/false},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          *targets[field] = TRY(json::read_string(v));
                          return {};
                        }));
  return p;
}

ReadResult<CatalogSnapshot> read_snapshot(std::string_view text) {
  static constexpr std::array<Field, 3> kFields = {{
      {"schema_version", true},
      {"provenance", true},
      {"entries", true},
  }};
  const Json parsed = TRY(json::parse(text));
  CatalogSnapshot s;
  TRY(json::read_record(parsed, {"CatalogSnapshot", kFields, /*positional=*/false},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              s.schema_version = TRY(json::read_u32(v));
                              break;
                            case 1:
                              s.provenance = TRY(read_provenance(v));
                              break;
                            case 2:
                              s.entries = TRY(catalog_entries_from_json(v));
                              break;
                          }
                          return {};
                        }));
  return s;
}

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
  TRY(validate_source_commit(snapshot->provenance.source_commit));
  TRY(validate_catalog_entries(snapshot->entries));
  return std::make_shared<const CatalogEntries>(std::move(snapshot->entries));
}

}  // namespace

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
