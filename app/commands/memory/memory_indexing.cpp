/*
 * Embeds one item's text as a single chunk and stores its vector, and runs item jobs in order per
 * item id. Submitting to an item without a queue starts a drain; later jobs join that queue until
 * the drain finds it empty and removes it.
 */
#include "app/commands/memory/memory_indexing.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::app {

core::Result<void> index_memory_item(const core::DbPool& db, const core::MasterKey& master_key,
                                     const EmbeddingServices& services,
                                     std::string_view namespace_id, std::string_view item_id,
                                     const std::string& content, std::string_view reference,
                                     std::optional<std::uint32_t> dimensions) {
  // Blank text succeeds without a provider call or a vector.
  if (base::unicode::trim_white_space(content).empty()) return {};
  const std::vector<core::TextChunk> chunks{{std::string(item_id), content, 0}};
  auto response = TRY(embed_texts(db, master_key, services, reference, {content}, dimensions,
                                  EmbedInputKind::Passage));
  if (response.embeddings.empty()) {
    return std::unexpected(core::CoreError::provider(
        fmt::format("Embedding count mismatch: got 0 embeddings for {} chunks", chunks.size())));
  }
  // Taken only after the embedding, so no connection is held during that call.
  auto lease = TRY(db.acquire());
  return core::insert_chunk_embeddings(*lease, "mem", namespace_id, item_id, chunks,
                                       response.embeddings);
}

void MemoryItemJobs::submit(const std::string& item_id, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // An entry in the map means a drain is active, even with its queue empty while the last job
    // runs.
    auto [queue, idle] = queues_.try_emplace(item_id);
    queue->second.push_back(std::move(job));
    if (!idle) return;  // the running drain of this item takes it
  }
  // The captured pointer keeps this object alive until the drain ends.
  auto self = shared_from_this();
  if (!executor_([self, item_id] { self->drain(item_id); })) {
    std::lock_guard lock(mu_);
    queues_.erase(item_id);
  }
}

void MemoryItemJobs::drain(const std::string& item_id) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      auto queue = queues_.find(item_id);
      if (queue == queues_.end()) return;
      // Checked and erased under one lock, so a job submitted meanwhile can't be stranded.
      if (queue->second.empty()) {
        queues_.erase(queue);
        return;
      }
      job = std::move(queue->second.front());
      queue->second.pop_front();
    }
    try {
      // Runs unlocked, since a rebuild job calls submit itself.
      job();
    } catch (const std::exception& e) {
      base::log::error("tarsk_lib::commands::memory", "Memory item job failed: {}", e.what());
    }
  }
}

}  // namespace tarsk::app
