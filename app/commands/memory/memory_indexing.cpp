#include "app/commands/memory/memory_indexing.hpp"

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::app {

core::Result<void> index_memory_item(const core::DbPool& db, const core::MasterKey& master_key,
                                     const EmbeddingServices& services,
                                     std::string_view namespace_id, std::string_view item_id,
                                     const std::string& content, std::string_view reference,
                                     std::optional<std::uint32_t> dimensions) {
  if (base::unicode::trim_white_space(content).empty()) return {};
  const std::vector<core::TextChunk> chunks{{std::string(item_id), content, 0}};
  auto response = TRY(embed_texts(db, master_key, services, reference, {content}, dimensions,
                                  EmbedInputKind::Passage));
  if (response.embeddings.empty()) {
    return std::unexpected(core::CoreError::provider(
        fmt::format("Embedding count mismatch: got 0 embeddings for {} chunks", chunks.size())));
  }
  auto lease = TRY(db.acquire());
  return core::insert_chunk_embeddings(*lease, "mem", namespace_id, item_id, chunks,
                                       response.embeddings);
}

}  // namespace tarsk::app
