#include "app/commands/knowledge/index_document_job.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/knowledge/chunker.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/retrieval/document_parser.hpp"
#include "core/retrieval/vector_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kIndexDocumentJobTarget = "tarsk_lib::commands::knowledge";

nlohmann::ordered_json indexed_payload(const std::string& document_id,
                                       const std::optional<std::string>& error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["documentId"] = document_id;
  payload["success"] = !error.has_value();
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return payload;
}

// Steps 2 to 8: "indexing", text, chunks, vectors, "ready". Sets `stored`
// once chunks are in the collection.
core::Result<void> index_document(const IndexJobServices& services,
                                  const IndexDocumentJobInput& input, bool& stored) {
  const core::DbPool& db = services.state->db;
  TRY(core::set_document_indexing_status(db, input.document_id, "indexing", std::nullopt));
  const std::string text = TRY(core::parse_knowledge_document(input.source_path, input.mime_type));
  if (!base::unicode::trim_white_space(text).empty()) {
    const auto pieces = chunk_text(text, input.chunk_size.value_or(kDefaultChunkSize),
                                   input.chunk_overlap.value_or(kDefaultChunkOverlap));
    if (!pieces.empty()) {
      std::vector<core::TextChunk> chunks;
      std::vector<std::string> contents;
      chunks.reserve(pieces.size());
      for (const auto& piece : pieces) {
        chunks.push_back(
            {input.document_id + "_" + std::to_string(piece.index), piece.content, piece.index});
        contents.push_back(piece.content);
      }
      auto embedded =
          TRY(embed_texts(db, services.state->master_key, {*services.registry, *services.builtin},
                          input.embedding_provider, std::move(contents), input.dimensions,
                          EmbedInputKind::Passage));
      auto lease = TRY(db.acquire());
      TRY(core::insert_chunk_embeddings(*lease, "kb", input.knowledge_base_id, input.document_id,
                                        chunks, embedded.embeddings));
      stored = true;
    }
  }
  return core::set_document_indexing_status(db, input.document_id, "ready", std::nullopt);
}

}  // namespace

void start_index_document_job(KnowledgeIndexScheduler& scheduler, IndexJobServices services,
                              IndexDocumentJobInput input) {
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
  slot.release();
  std::optional<std::string> error;
  if (!done) {
    error = done.error().display();
    base::log::error(kIndexDocumentJobTarget, "Indexing failed for doc {}: {}", input.document_id,
                     *error);
    auto written =
        core::set_document_indexing_status(services.state->db, input.document_id, "failed", error);
    if (!written && written.error().kind() == core::CoreError::Kind::NotFound && stored) {
      // The document was deleted while it was being indexed: its chunks
      // would be found by searches with nothing to show for them.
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
