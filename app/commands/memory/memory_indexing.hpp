#pragma once

// Embedding of memory items, and the order their jobs run in.
//
// Each item is one chunk of its namespace's collection "mem_{namespace id}"
// whose chunk id and document id are the item id. The jobs of one item (an
// add, quick edits one after another, a reindex, its turn in a rebuild) run
// one after another in the order they were submitted, never two at once, so
// the vector and status left behind are those of the newest content. A job
// waiting behind another of its item holds no worker.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class MemoryItemJobs : public std::enable_shared_from_this<MemoryItemJobs> {
 public:
  // Runs a job on a worker; false when it cannot (the program is ending),
  // in which case the item's queued jobs are dropped.
  using Executor = std::function<bool(std::function<void()>)>;

  explicit MemoryItemJobs(Executor executor) : executor_(std::move(executor)) {}

  // Queues a job of one item; it runs after every job of that item queued
  // before it.
  void submit(const std::string& item_id, std::function<void()> job);

 private:
  void drain(const std::string& item_id);

  Executor executor_;
  std::mutex mu_;
  // Items with a job running; their queued jobs wait here.
  std::map<std::string, std::deque<std::function<void()>>> queues_;
};

}  // namespace tarsk::app
