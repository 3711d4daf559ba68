#pragma once

// Embedding of memory items: each item is one chunk of its namespace's
// collection "mem_{namespace id}" whose chunk id and document id are the
// item id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/knowledge/embedding_router.hpp"

namespace tarsk::app {

// Stores the item's single vector, replacing its earlier one; content that
// is blank after trimming Unicode white space stores nothing and succeeds.
// Errors: the embedding's, "Embedding count mismatch…" when none came back,
// the vector store's.
core::Result<void> index_memory_item(const core::DbPool& db, const core::MasterKey& master_key,
                                     const EmbeddingServices& services,
                                     std::string_view namespace_id, std::string_view item_id,
                                     const std::string& content, std::string_view reference,
                                     std::optional<std::uint32_t> dimensions);

}  // namespace tarsk::app
