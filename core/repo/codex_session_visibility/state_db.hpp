#pragma once

// Codex's own index of its sessions, "state_5.sqlite" in the Codex home
// (table "threads"), opened directly with the SQLite layer (not the
// program's pool): read-write, never created, no busy time-out, so a
// database that Codex holds locked fails at once with SQLite's message. A
// connection serves one operation and closes with it.
//
// Every failure is a Gateway error with a fixed text, "message" being
// SQLite's message for the connection:
//   a path holding a NUL           "Invalid state_5.sqlite path"
//   the open                       "Failed to open state_5.sqlite: {message}"
//   SQL holding a NUL              "Invalid SQL"
//   a bound text holding a NUL     "Invalid SQLite bind value"
//   preparing                      "Failed to prepare state_5.sqlite statement: {message}"
//   binding                        "Failed to bind state_5.sqlite parameter: {message}"
//   a query's step                 "Failed to query state_5.sqlite: {message}"
//   an update's step               "Failed to execute state_5.sqlite statement: {message}"
//   a plain statement (BEGIN ...)  "state_5.sqlite: {message}"
// Parameters are bound as text, ?1, ?2, ... in list order. A path is a
// plain file path: "file:" names are not read as URIs.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/connection.hpp"
#include "core/error.hpp"

namespace tarsk::core::codex {

inline constexpr std::string_view kStateDbName = "state_5.sqlite";

Result<base::sqlite::Connection> open_state_db(const std::filesystem::path& path);

// Runs a plain statement such as a transaction command.
Result<void> state_db_exec(base::sqlite::Connection& db, std::string_view sql);

// Runs one statement once; the number of rows it changed.
Result<std::uint64_t> state_db_execute(base::sqlite::Connection& db, std::string_view sql,
                                       const std::vector<std::string>& values);

// Runs one query once: the first column of its first row as a 64-bit
// integer (negative values and no row as 0).
Result<std::uint64_t> state_db_query_count(base::sqlite::Connection& db, std::string_view sql,
                                           const std::vector<std::string>& values);

// Runs a query whose rows are a text and a count: (column 0 as text, null
// as empty; column 1 as a 64-bit integer, negative as 0), in row order.
Result<std::vector<std::pair<std::string, std::uint64_t>>> state_db_query_text_counts(
    base::sqlite::Connection& db, std::string_view sql);

// The column names of "threads" (empty when there is no such table).
Result<std::set<std::string>> state_db_columns(base::sqlite::Connection& db);

}  // namespace tarsk::core::codex
