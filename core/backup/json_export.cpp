#include "core/backup/json_export.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/version.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kMediaPayloadNote =
    "JSON backups contain stored_files metadata only; use SQLite ZIP backups for restorable "
    "media bytes";

template <typename Writer>
void write_export_value(Writer& out, const std::string& value) {
  out.string(value);
}
template <typename Writer>
void write_export_value(Writer& out, std::int32_t value) {
  out.number_integer(value);
}
template <typename Writer>
void write_export_value(Writer& out, std::int64_t value) {
  out.number_integer(value);
}
template <typename Writer>
void write_export_value(Writer& out, double value) {
  out.number_float(value);  // not finite: null
}
template <typename Writer, typename T>
void write_export_value(Writer& out, const std::optional<T>& value) {
  if (value) {
    write_export_value(out, *value);
  } else {
    out.null();
  }
}

template <typename Writer, typename Row>
void write_export_table(Writer& out, std::string_view name, const std::vector<Row>& rows) {
  out.key(name);
  out.begin_array();
  for (const Row& row : rows) {
    out.begin_object();
    entity::detail::for_each_column<Row>([&](std::size_t, const auto& column) {
      out.key(column.name);
      write_export_value(out, row.*(column.member));
    });
    out.end_object();
  }
  out.end_array();
}

template <typename Writer>
void write_export(Writer& out, const JsonExportTables& tables) {
  out.begin_object();
  out.key("version");
  out.string(base::kPackageVersion);
  out.key("exported_at");
  out.string(base::time::format_rfc3339_utc(base::time::now_unix_nanos()));
  out.key("media_payload");
  out.begin_object();
  out.key("included");
  out.boolean(false);
  out.key("restorable");
  out.boolean(false);
  out.key("note");
  out.string(kMediaPayloadNote);
  out.end_object();
  out.key("tables");
  out.begin_object();
  write_export_table(out, "conversations", tables.conversations);
  write_export_table(out, "messages", tables.messages);
  write_export_table(out, "providers", tables.providers);
  write_export_table(out, "provider_keys", tables.provider_keys);
  write_export_table(out, "models", tables.models);
  write_export_table(out, "settings", tables.settings);
  write_export_table(out, "gateway_keys", tables.gateway_keys);
  write_export_table(out, "stored_files", tables.stored_files);
  out.end_object();
  out.end_object();
}

template <typename Row>
Result<void> read_export_table(base::sqlite::Connection& conn, std::vector<Row>& out) {
  out = TRY(entity::find<Row>().all(conn));
  return {};
}

}  // namespace

Result<JsonExportTables> read_json_export_tables(base::sqlite::Connection& conn) {
  JsonExportTables tables;
  TRY(read_export_table(conn, tables.conversations));
  TRY(read_export_table(conn, tables.messages));
  TRY(read_export_table(conn, tables.providers));
  TRY(read_export_table(conn, tables.provider_keys));
  TRY(read_export_table(conn, tables.models));
  TRY(read_export_table(conn, tables.settings));
  TRY(read_export_table(conn, tables.gateway_keys));
  TRY(read_export_table(conn, tables.stored_files));
  return tables;
}

std::string json_export_text(const JsonExportTables& tables) {
  auto out = base::json::JsonTextWriter::indented(2);
  write_export(out, tables);
  return out.take();
}

}  // namespace tarsk::core
