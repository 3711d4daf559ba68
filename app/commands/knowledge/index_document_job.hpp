#pragma once

// The background job that makes one registered document searchable: it waits
// for a slot of its knowledge base's gate, marks the document "indexing",
// extracts its text, cuts it into chunks (chunker.hpp), embeds them as
// passages in one call, stores chunks and vectors in the base's collection
// "kb_{base id}", marks the document "ready" and emits
// "knowledge-document-indexed" {"documentId", "success": true, "error": null}.
//
// On any failure the slot is released first, then the error's display text
// is logged ("Indexing failed for doc {id}: {text}", tarsk_lib::commands::knowledge),
// written as the document's "failed" status and sent as the event's error.
// A document deleted while its job ran leaves nothing behind: when the last
// status write finds no row, the chunks the job stored are deleted again.
//
// The job keeps the settings it was started with; there is no cancellation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/knowledge/embedding_router.hpp"
#include "app/state/knowledge_index_scheduler.hpp"

namespace tarsk::platform {
class EventSink;
}

namespace tarsk::app {

struct AppState;

inline constexpr std::string_view kKnowledgeDocumentIndexedEvent = "knowledge-document-indexed";

struct IndexDocumentJobInput {
  std::string document_id;
  std::string knowledge_base_id;
  std::string source_path;
  std::string mime_type;
  std::string embedding_provider;
  std::optional<std::uint32_t> dimensions;  // only when the base's is above 0
  std::optional<std::int32_t> chunk_size;
  std::optional<std::int32_t> chunk_overlap;
  std::optional<std::int32_t> index_concurrency;
  std::optional<std::int32_t> index_interval_ms;
};

// The handles a job holds while it waits and runs.
struct IndexJobServices {
  std::shared_ptr<AppState> state;  // database and master key
  std::shared_ptr<const providers::ProviderRegistry> registry;
  std::shared_ptr<BuiltinEmbeddingRunner> builtin;
  platform::EventSink* events = nullptr;  // may be null: no event
};

// Queues the job at its base's gate; it runs on the scheduler's executor.
void start_index_document_job(KnowledgeIndexScheduler& scheduler, IndexJobServices services,
                              IndexDocumentJobInput input);

// The job's work once admitted; `slot` is released before the "failed"
// write, or after the "ready" write.
void run_index_document_job(const IndexJobServices& services, const IndexDocumentJobInput& input,
                            IndexSlot slot);

}  // namespace tarsk::app
