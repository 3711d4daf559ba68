#pragma once

// The JSON export: the rows of eight tables of the application database as
// one document for people and other tools. It carries no stored-file bytes
// and no master key (and says so in `media_payload`); it is not a restorable
// backup.
//
// The document, keys in this order:
//   version       the application's version text
//   exported_at   RFC 3339 UTC ("+00:00"), taken when the document is written
//   media_payload {"included": false, "restorable": false, "note": "JSON
//                 backups contain stored_files metadata only; use SQLite ZIP
//                 backups for restorable media bytes"}
//   tables        conversations, messages, providers, provider_keys,
//                 models, settings, gateway_keys, stored_files: each an
//                 array with one object per row, in the order the database
//                 returned them
// A row object has every column of its table under the column's name, in
// the entity's column order: integers (0/1 flags too) as numbers, reals as
// numbers (not finite: null), text as strings (JSON text in a column is
// never parsed), NULL as null. Secrets appear only as the database holds
// them (encrypted, hashed, prefixes).

#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/gateway_keys.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/models.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/entity/settings.hpp"
#include "core/entity/stored_files.hpp"
#include "core/error.hpp"

namespace tarsk::core {

struct JsonExportTables {
  std::vector<ConversationRow> conversations;
  std::vector<MessageRow> messages;
  std::vector<ProviderRow> providers;
  std::vector<ProviderKeyRow> provider_keys;
  std::vector<ModelRow> models;
  std::vector<SettingRow> settings;
  std::vector<GatewayKeyRow> gateway_keys;
  std::vector<StoredFileRow> stored_files;
};

// Every row of the eight tables, one unordered full-table read each, in the
// order above; the first failing read is returned (Database).
Result<JsonExportTables> read_json_export_tables(base::sqlite::Connection& conn);

// The document's text, two-space indented without a final newline (the
// bytes `base::json::pretty` gives for the same value), written as it is
// produced, without building the value.
std::string json_export_text(const JsonExportTables& tables);

}  // namespace tarsk::core
