#include "core/pending_restore/restore_manifest.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/writer.hpp"

namespace tarsk::core::pending_restore {
namespace {

using base::json::Json;
using base::json::ReadResult;

constexpr std::array<base::json::Field, 3> kPayloadFileFields = {{
    {"path", true},
    {"sha256", true},
    {"size", true},
}};

constexpr std::array<base::json::Field, 5> kManifestFields = {{
    {"version", true},
    {"restore_id", true},
    {"documents_root", true},
    {"documents_root_override", false},
    {"files", true},
}};

ReadResult<PayloadFile> read_payload_file(const Json& value) {
  PayloadFile file;
  const base::json::RecordShape shape{.name = "PayloadFile", .fields = kPayloadFileFields};
  auto read = base::json::read_record(
      value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        if (field == 0) return base::json::assign(file.path, member, base::json::read_string);
        if (field == 1) return base::json::assign(file.sha256, member, base::json::read_string);
        return base::json::assign(file.size, member, base::json::read_u64);
      });
  if (!read) return std::unexpected(std::move(read).error());
  return file;
}

}  // namespace

std::string pending_restore_manifest_json(const PendingRestoreManifest& manifest) {
  auto out = base::json::JsonTextWriter::indented(2);
  out.begin_object();
  out.key("version");
  out.number_unsigned(manifest.version);
  out.key("restore_id");
  out.string(manifest.restore_id);
  out.key("documents_root");
  out.string(manifest.documents_root);
  out.key("documents_root_override");
  if (manifest.documents_root_override)
    out.string(*manifest.documents_root_override);
  else
    out.null();
  out.key("files");
  out.begin_array();
  for (const auto& file : manifest.files) {
    out.begin_object();
    out.key("path");
    out.string(file.path);
    out.key("sha256");
    out.string(file.sha256);
    out.key("size");
    out.number_unsigned(file.size);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

Result<PendingRestoreManifest> parse_pending_restore_manifest(std::string_view text) {
  const auto invalid = [](const std::string& reason) {
    return CoreError::validation("Pending restore manifest is invalid: " + reason);
  };
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(invalid(value.error().message));
  PendingRestoreManifest manifest;
  const base::json::RecordShape shape{.name = "PendingRestoreManifest", .fields = kManifestFields};
  auto read = base::json::read_record(
      *value, shape, [&](std::size_t field, const Json& member) -> ReadResult<void> {
        switch (field) {
          case 0:
            return base::json::assign(manifest.version, member, base::json::read_u32);
          case 1:
            return base::json::assign(manifest.restore_id, member, base::json::read_string);
          case 2:
            return base::json::assign(manifest.documents_root, member, base::json::read_string);
          case 3:
            return base::json::assign(manifest.documents_root_override, member,
                                      base::json::read_optional_string);
          default: {
            auto files = base::json::read_list(member, read_payload_file);
            if (!files) return std::unexpected(std::move(files).error());
            manifest.files = std::move(*files);
            return {};
          }
        }
      });
  if (!read) return std::unexpected(invalid(read.error().message));
  return manifest;
}

}  // namespace tarsk::core::pending_restore
