#pragma once

// Memory namespaces, their items and the always-on note: the reads and
// status writes that retrieval, the memory context, the memory tool and the
// memory commands share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "core/entity/memory_items.hpp"
#include "core/entity/memory_l1.hpp"
#include "core/entity/memory_namespaces.hpp"
#include "core/error.hpp"

namespace tarsk::core {

inline constexpr std::string_view kActivationAuto = "auto";
inline constexpr std::string_view kActivationToolOnly = "tool_only";

// One namespace as its readers see it: an empty stored activation mode reads
// "tool_only" (any other text is kept unchecked); the review flag is set for
// any stored value but 0.
struct MemoryNamespace {
  std::string id;
  std::string name;
  std::string scope;
  std::optional<std::string> embedding_provider;
  std::optional<std::int32_t> embedding_dimensions;
  std::optional<float> retrieval_threshold;
  std::optional<std::int32_t> retrieval_top_k;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::int32_t sort_order = 0;
  std::string activation_mode;
  bool migration_review_required = false;
};

using MemoryItem = MemoryItemRow;

struct MemoryL1Record {
  std::string markdown;
  std::string updated_at;
  std::int64_t revision = 0;
  std::int32_t sort_order = 0;
  bool enabled = true;
};

MemoryNamespace memory_namespace_from_row(const MemoryNamespaceRow& row);

// NotFound "MemoryNamespace {id}" without a row.
Result<MemoryNamespace> get_memory_namespace(const DbPool& db, std::string_view id);

// The items of one namespace, newest `updated_at` first: the time the text
// names, whichever of its two stored forms it has.
Result<std::vector<MemoryItem>> list_memory_items_of_namespace(const DbPool& db,
                                                               std::string_view namespace_id);

// The items of any of these namespaces, newest `updated_at` first, in one
// query; none (and no query) for an empty list.
Result<std::vector<MemoryItem>> list_memory_items_in_namespaces(
    const DbPool& db, const std::vector<std::string>& namespace_ids);

// Writes `index_status` and `index_error` (NULL without an error text) and
// nothing else; NotFound "MemoryItem {id}" without a row.
Result<void> set_memory_item_index_status(const DbPool& db, std::string_view item_id,
                                          std::string_view status,
                                          const std::optional<std::string>& error);

// The note of row "global"; a missing row is created (enabled, empty,
// revision 0, sort order 0, stamped now) and returned.
Result<MemoryL1Record> get_memory_l1_record(const DbPool& db);

// A save of the note, conditional on the revision the editor loaded: the
// row "global" gets the new state, revision + 1 and a new time stamp only
// when its revision is still `expected_revision`. Of two saves of one
// revision only one changes the row.
struct MemoryL1Save {
  enum class Outcome { Saved, Missing, Conflict } outcome = Outcome::Saved;
  std::int64_t stored_revision = 0;  // the row's revision on a conflict
};
Result<MemoryL1Save> save_memory_l1_record(const DbPool& db, bool enabled,
                                           const std::string& markdown,
                                           std::int64_t expected_revision);

// Absent: "tool_only"; exactly "auto" or "tool_only": itself; anything else
// the coded error "MEMORY_INVALID_ACTIVATION_MODE" {"mode": text}.
Result<std::string> parse_memory_activation_mode(const std::optional<std::string>& mode);

// The one shared ordering of namespaces and the note: `sort_order` of one row.
base::sqlite::Result<void> set_namespace_sort_order(base::sqlite::Connection& conn,
                                                    std::string_view namespace_id,
                                                    std::int32_t position);
base::sqlite::Result<void> set_memory_l1_sort_order(base::sqlite::Connection& conn,
                                                    std::int32_t position);

// The current UTC time as the memory rows store it (RFC 3339, "+00:00").
std::string memory_timestamp_now();

}  // namespace tarsk::core
