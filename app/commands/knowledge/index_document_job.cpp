/*
 * Turns one document's file into stored chunks and vectors. start_index_document_job queues the
 * work at the base's gate; once admitted, run_index_document_job lets index_document do the steps
 * and then settles the outcome. The steps stop at the first error, which travels back as the
 * result, while the `stored` flag tells the caller whether chunks must be removed again. Status
 * writes, cleanup and the event therefore follow one path for whatever step failed.
 */
#include "app/commands/knowledge/index_document_job.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/knowledge/chunker.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/retrieval/document_parser.hpp"
#include "core/retrieval/vector_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kIndexDocumentJobTarget = "tarsk_lib::commands::knowledge";

// "error" is present in both cases, null on success, unlike the payload the rebuild commands send.
nlohmann::ordered_json indexed_payload(const std::string& document_id,
                                       const std::optional<std::string>& error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["documentId"] = document_id;
  payload["success"] = !error.has_value();
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return payload;
}

// The document's text, within the extraction time limit.
core::Result<std::string> document_text(const IndexJobServices& services,
                                        const IndexDocumentJobInput& input) {
  // The extraction's thread may outlive this call (and the job's services)
  // when the time limit passes: it holds copies of what it reads.
  auto extracted = extract_within(
      services.extraction_time_limit,
      [extract = services.extract_for_testing, input](std::stop_token stop) {
        if (extract) return extract(input, stop);
        return core::parse_knowledge_document(input.source_path, input.mime_type, stop);
      });
  // No value here means the time limit passed, not that the extraction failed. Dividing by 1000.0
  // keeps fractions: 1500 ms reads as "1.5 s".
  if (!extracted) {
    return std::unexpected(
        core::CoreError::provider(fmt::format("Text extraction did not finish within {} s",
                                              services.extraction_time_limit.count() / 1000.0)));
  }
  // The extraction's own result, which may still be an error such as an unreadable file.
  return std::move(*extracted);
}

// Steps 2 to 8: "indexing", text, chunks, vectors, "ready". Sets `stored`
// once chunks are in the collection.
core::Result<void> index_document(const IndexJobServices& services,
                                  const IndexDocumentJobInput& input, bool& stored) {
  const core::DbPool& db = services.state->db;
  TRY(core::set_document_indexing_status(db, input.document_id, "indexing", std::nullopt));
  const std::string text = TRY(document_text(services, input));
  // The chunker works through `text` as the loop below asks for pieces; sizes the base leaves
  // unset take the defaults.
  TextChunker chunker(text, input.chunk_size.value_or(kDefaultChunkSize),
                      input.chunk_overlap.value_or(kDefaultChunkOverlap));
  std::vector<core::TextChunk> batch;
  std::vector<std::string> contents;
  std::size_t batch_bytes = 0;
  // Embeds and stores the batch; the first replaces what the document had.
  const auto flush = [&]() -> core::Result<void> {
    // The last flush finds nothing when the chunk count ended exactly on a full batch, or when the
    // text gave no chunks.
    if (batch.empty()) return {};
    auto embedded = TRY(embed_texts(
        db, services.state->master_key, {*services.registry, *services.builtin},
        input.embedding_provider, std::move(contents), input.dimensions, EmbedInputKind::Passage));
    // Taken after the embedding call and given back when the flush ends, so no connection is held
    // here between batches.
    auto lease = TRY(db.acquire());
    if (stored) {
      TRY(core::append_chunk_embeddings(*lease, "kb", input.knowledge_base_id, input.document_id,
                                        batch, embedded.embeddings));
    } else {
      TRY(core::insert_chunk_embeddings(*lease, "kb", input.knowledge_base_id, input.document_id,
                                        batch, embedded.embeddings));
    }
    // Set only after a write succeeded. It makes later batches append instead of replacing the
    // earlier ones, and tells the caller that there is something to clean up.
    stored = true;
    // `contents` was moved from above; clearing it brings it back to a known empty state before
    // the loop fills it again.
    batch.clear();
    contents.clear();
    batch_bytes = 0;
    return {};
  };
  while (auto piece = chunker.next()) {
    // Size and copy are taken before the text is moved into `batch` below.
    batch_bytes += piece->content.size();
    contents.push_back(piece->content);
    batch.push_back({input.document_id + "_" + std::to_string(piece->index),
                     std::move(piece->content), piece->index});
    // The limits are tested after the chunk is added, so a batch may pass the byte limit by part
    // of its last chunk. With 150 short chunks the batches hold 64, 64 and 22, the last one stored
    // by the flush after the loop.
    if (batch.size() >= kIndexBatchChunks || batch_bytes >= kIndexBatchBytes) TRY(flush());
  }
  TRY(flush());
  // If this write fails, `stored` may already be true, and the caller then deletes the vectors and
  // marks the document failed.
  return core::set_document_indexing_status(db, input.document_id, "ready", std::nullopt);
}

}  // namespace

void start_index_document_job(KnowledgeIndexScheduler& scheduler, IndexJobServices services,
                              IndexDocumentJobInput input) {
  // Read before `input` is moved into the callback, which is built in the same call.
  const std::string base_id = input.knowledge_base_id;
  const auto concurrency = input.index_concurrency;
  const auto interval = input.index_interval_ms;
  scheduler.submit(base_id, concurrency, interval,
                   [services = std::move(services), input = std::move(input)](IndexSlot slot) {
                     run_index_document_job(services, input, std::move(slot));
                   });
}

void run_index_document_job(const IndexJobServices& services, const IndexDocumentJobInput& input,
                            IndexSlot slot) {
  bool stored = false;
  auto done = index_document(services, input, stored);
  // index_document has returned, so its text and batches are already freed; others waiting at the
  // gate need not wait for the cleanup below.
  slot.release();
  // What a large document held goes back to the system.
  base::release_free_memory();
  std::optional<std::string> error;
  if (!done) {
    error = done.error().display();
    base::log::error(kIndexDocumentJobTarget, "Indexing failed for doc {}: {}", input.document_id,
                     *error);
    (void)core::set_document_indexing_status(services.state->db, input.document_id, "failed",
                                             error);
    // When nothing was stored by this run, the vectors are not touched here.
    if (stored) {
      // Batches stored before the failure (or a document deleted while it
      // was being indexed) would be found by searches in part, or with
      // nothing to show for them.
      if (auto lease = services.state->db.acquire()) {
        (void)core::delete_document_vectors(**lease, "kb_" + input.knowledge_base_id,
                                            input.document_id);
      }
    }
  }
  if (services.events != nullptr) {
    services.events->emit(kKnowledgeDocumentIndexedEvent,
                          indexed_payload(input.document_id, error));
  }
}

}  // namespace tarsk::app
