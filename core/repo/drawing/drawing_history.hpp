#pragma once

// The drawing history read many jobs at a time: a page of jobs newest first,
// and every job still running (for the resumption at start-up), each turned
// into its full record in at most three queries whatever the number of
// jobs — the rows, their images and the images they edit, and the stored
// files they name (none when nothing is named).
//
//   auto page = TRY(list_drawing_generations_page(conn, 30, std::nullopt));
//   // next page: cursor = page.back().created_at
//
// One damaged job (a list column that is not an array of strings, a
// reference, source image or mask that no longer exists) fails the whole
// call with a Validation error naming it; no record is skipped.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/entity/drawing_generations.hpp"
#include "core/error.hpp"
#include "core/types/drawing_generation.hpp"

namespace tarsk::core {

// The records of `rows`, in their order. Validation errors:
//   "Drawing generation {id} has invalid {column}: {why}" (before any query);
//   "Drawing generation {id} references missing stored file {file}";
//   "Drawing generation {id} references missing source image {image}";
//   "Drawing generation {id} references missing mask file {file}".
Result<std::vector<DrawingGeneration>> assemble_drawing_generations(
    base::sqlite::Connection& conn, std::vector<DrawingGenerationRow> rows);

// At most `limit` jobs, `created_at` descending (no second key), only those
// created strictly before `cursor` when one is given.
Result<std::vector<DrawingGeneration>> list_drawing_generations_page(
    base::sqlite::Connection& conn, std::int64_t limit, std::optional<std::int64_t> cursor);

// Every job whose status is "running", `created_at` ascending.
Result<std::vector<DrawingGeneration>> list_running_drawing_generations(
    base::sqlite::Connection& conn);

// The cursor text of the listing: an optional "+" or "-" and decimal digits
// making a signed 64-bit value; anything else is no cursor.
std::optional<std::int64_t> parse_drawing_cursor(std::string_view text);

}  // namespace tarsk::core
