#pragma once

// The JSON export: the rows of eight tables of the application database as
// one document for people and other tools. It carries no stored-file bytes
// and no master key (and says so in `media_payload`); it is not a restorable
// backup.
//
// The document, keys in this order:
//   version       the application's version text
//   exported_at   RFC 3339 UTC ("+00:00"), taken when the document starts
//   media_payload {"included": false, "restorable": false, "note": "JSON
//                 backups contain stored_files metadata only; use SQLite ZIP
//                 backups for restorable media bytes"}
//   tables        conversations, messages, providers, provider_keys,
//                 models, settings, gateway_keys, stored_files: each an
//                 array with one object per row, in the order the database
//                 returns them
// A row object has every column of its table under the column's name, in
// the entity's column order: integers (0/1 flags too) as numbers, reals as
// numbers (not finite: null), text as strings (JSON text in a column is
// never parsed), NULL as null. Secrets appear only as the database holds
// them (encrypted, hashed, prefixes). The text is indented by two spaces
// (one member or element per line, ": " after keys), characters outside
// ASCII as they are, no final newline.
//
// Each table is read with one unordered full-table query, in the order
// above, and written out as its rows come: neither the rows nor the text
// are held whole.

#include <functional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core {

// Takes the next piece of the document's text.
using ExportWrite = std::function<Result<void>(std::string_view text)>;

// Writes the document, handing its text to `write` in order, in pieces of
// about a megabyte. The first failing read (Database, a row the entity
// cannot decode included) or write (that error as it stands) ends it.
Result<void> write_json_export(base::sqlite::Connection& conn, const ExportWrite& write);

// The whole document as one text.
Result<std::string> json_export_text(base::sqlite::Connection& conn);

}  // namespace tarsk::core
