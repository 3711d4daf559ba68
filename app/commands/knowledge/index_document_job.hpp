#pragma once

// The background job that makes one registered document searchable: it waits
// for a slot of its knowledge base's gate, marks the document "indexing",
// extracts its text (document_parser.hpp: regular files only, at most
// 64 MiB of text) within the extraction time limit (timed_extraction.hpp),
// cuts it into chunks (chunker.hpp) and, batch by batch as the chunks are
// made (at most 64 chunks or 1 MiB of text per batch), embeds them as
// passages and stores chunks and vectors in the base's collection
// "kb_{base id}" (the first batch replacing what the document had), marks
// the document "ready" and emits "knowledge-document-indexed"
// {"documentId", "success": true, "error": null}.
//
// On any failure the slot is released first, then the error's display text
// is logged ("Indexing failed for doc {id}: {text}", tarsk_lib::commands::knowledge),
// written as the document's "failed" status and sent as the event's error;
// the batches stored before the failure are deleted again, so that a failed
// document is never found in part. An extraction that passes its time limit
// fails with "Provider error: Text extraction did not finish within {} s".
//
// The job keeps the settings it was started with; there is no cancellation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/commands/knowledge/embedding_router.hpp"
#include "app/commands/knowledge/timed_extraction.hpp"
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
  std::chrono::milliseconds extraction_time_limit = kDocumentExtractionTimeLimit;
  // Stands in for the document parser; empty: the parser.
  std::function<core::Result<std::string>(const IndexDocumentJobInput& input, std::stop_token stop)>
      extract_for_testing;
};

// Chunks embedded and stored together.
inline constexpr std::size_t kIndexBatchChunks = 64;
inline constexpr std::size_t kIndexBatchBytes = std::size_t{1} << 20;

// Queues the job at its base's gate; it runs on the scheduler's executor.
void start_index_document_job(KnowledgeIndexScheduler& scheduler, IndexJobServices services,
                              IndexDocumentJobInput input);

// The job's work once admitted; `slot` is released before the "failed"
// write, or after the "ready" write.
void run_index_document_job(const IndexJobServices& services, const IndexDocumentJobInput& input,
                            IndexSlot slot);

}  // namespace tarsk::app
