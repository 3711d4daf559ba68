/*
 * Streams eight database tables as one indented JSON document into a caller's sink.
 * write_json_export opens the objects and runs export_table for one table after another; the
 * entity's column list drives each row into a shared JsonTextWriter, and pass_on moves its buffer
 * to the sink. json_export_text takes the same path with a sink that appends to a string. Since
 * the writer holds the open nesting, keys and begin/end calls must stay in document order. A
 * failure returns at once, so the sink may already hold a truncated document.
 */
#include "core/backup/json_export.hpp"

#include <cstdint>
#include <optional>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/gateway_keys.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/models.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/entity/settings.hpp"
#include "core/entity/stored_files.hpp"

namespace tarsk::core {
namespace {

using base::json::JsonTextWriter;

constexpr std::string_view kMediaPayloadNote =
    "JSON backups contain stored_files metadata only; use SQLite ZIP backups for restorable "
    "media bytes";
// A threshold, not a cap: it is tested after a whole row, so a piece can exceed 1048576 bytes by
// up to nearly that row's length.
constexpr std::size_t kExportPiece = 1024 * 1024;

void write_export_value(JsonTextWriter& out, const std::string& value) { out.string(value); }
void write_export_value(JsonTextWriter& out, std::int32_t value) { out.number_integer(value); }
void write_export_value(JsonTextWriter& out, std::int64_t value) { out.number_integer(value); }
void write_export_value(JsonTextWriter& out, double value) {
  out.number_float(value);  // not finite: null
}
template <typename T>
void write_export_value(JsonTextWriter& out, const std::optional<T>& value) {
  if (value) {
    write_export_value(out, *value);
  } else {
    out.null();
  }
}

// Hands the text on once a piece is full (or, with `all`, whatever there is).
Result<void> pass_on(JsonTextWriter& out, const ExportWrite& write, bool all) {
  if (out.text().empty() || (!all && out.text().size() < kExportPiece)) return {};
  TRY(write(out.text()));
  // Reached only after the sink accepted the text. Objects and arrays still open must stay open in
  // the writer, as the next row continues inside them.
  out.clear_text();
  return {};
}

template <typename Row>
Result<void> export_table(base::sqlite::Connection& conn, std::string_view name,
                          JsonTextWriter& out, const ExportWrite& write) {
  auto stmt = TRY(conn.prepare(entity::select_all_sql<Row>()));
  out.key(name);
  out.begin_array();
  // Built once, at the first row, and reused for the rows after it; an empty table needs none and
  // gives an empty array.
  std::optional<entity::RowDecoder<Row>> decoder;
  while (TRY(stmt.step())) {
    if (!decoder) decoder.emplace(TRY(entity::RowDecoder<Row>::of(stmt)));
    const Row row = TRY(decoder->decode(stmt));
    out.begin_object();
    entity::detail::for_each_column<Row>([&](std::size_t, const auto& column) {
      out.key(column.name);
      write_export_value(out, row.*(column.member));
    });
    out.end_object();
    TRY(pass_on(out, write, false));
  }
  out.end_array();
  return {};
}

}  // namespace

Result<void> write_json_export(base::sqlite::Connection& conn, const ExportWrite& write) {
  JsonTextWriter out = JsonTextWriter::indented(2);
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
  TRY(export_table<ConversationRow>(conn, "conversations", out, write));
  TRY(export_table<MessageRow>(conn, "messages", out, write));
  TRY(export_table<ProviderRow>(conn, "providers", out, write));
  TRY(export_table<ProviderKeyRow>(conn, "provider_keys", out, write));
  TRY(export_table<ModelRow>(conn, "models", out, write));
  TRY(export_table<SettingRow>(conn, "settings", out, write));
  TRY(export_table<GatewayKeyRow>(conn, "gateway_keys", out, write));
  TRY(export_table<StoredFileRow>(conn, "stored_files", out, write));
  out.end_object();
  out.end_object();
  // Sends the rest, closing braces included; without `all`, text under the threshold would never
  // reach the sink.
  return pass_on(out, write, true);
}

Result<std::string> json_export_text(base::sqlite::Connection& conn) {
  std::string text;
  const ExportWrite append = [&text](std::string_view piece) -> Result<void> {
    text.append(piece);
    return {};
  };
  TRY(write_json_export(conn, append));
  return text;
}

}  // namespace tarsk::core
