/*
 * Drops a knowledge base's vectors, or computes them again from the chunk texts already stored for
 * it. The rebuild commands gather a ReembedInput before they answer; the embedding runs later, in
 * callbacks queued on the KnowledgeIndexScheduler under the base's id. Rebuilding a whole base is
 * a chain: a callback handles one document, closes it through finish_document and queues the next,
 * with one shared RebuildJob carrying the position along. Both kinds of rebuild get their vectors
 * from reembed_chunks and report through emit_indexed.
 */
#include "app/commands/knowledge/index_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "app/commands/knowledge/chunk_commands.hpp"
#include "app/commands/knowledge/index_document_job.hpp"
#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/retrieval/vector_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kTarget = "tarsk_lib::commands::knowledge";

// What every re-embedding of stored chunks needs of its base.
struct ReembedInput {
  std::string base_id;
  std::string collection;
  std::string reference;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::int32_t> index_concurrency;
  std::optional<std::int32_t> index_interval_ms;
};

// Fails when the base names no embedding provider. Both rebuild commands call this before they
// change a status, drop vectors or queue work, so such a base is left as it was.
ArgResult<ReembedInput> reembed_input(const core::KnowledgeBase& kb) {
  if (!kb.embedding_provider)
    return std::unexpected(CommandError(std::string(kNoEmbeddingProvider)));
  ReembedInput input;
  input.base_id = kb.id;
  input.collection = fmt::format("kb_{}", kb.id);
  input.reference = *kb.embedding_provider;
  // Zero and negative dimensions count as unset: 0 or -1 leaves `dimensions` empty, 768 is passed
  // on. The test also keeps a negative number from becoming a huge one in the unsigned cast.
  if (kb.embedding_dimensions && *kb.embedding_dimensions > 0)
    input.dimensions = static_cast<std::uint32_t>(*kb.embedding_dimensions);
  input.index_concurrency = kb.index_concurrency;
  input.index_interval_ms = kb.index_interval_ms;
  return input;
}

// On success the "error" key is absent here, while the first indexing of a document sends it as
// null under the same event name. A listener has to accept both forms.
void emit_indexed(const IndexJobServices& services, const std::string& document_id,
                  const std::optional<std::string>& error) {
  if (services.events == nullptr) return;
  Json payload = Json::object();
  payload["documentId"] = document_id;
  payload["success"] = !error.has_value();
  if (error) payload["error"] = *error;
  services.events->emit(kKnowledgeDocumentIndexedEvent, payload);
}

// New vectors for stored chunks, in one embedding call, under their rowids.
core::Result<void> reembed_chunks(const IndexJobServices& services, const ReembedInput& input,
                                  const std::vector<core::StoredChunk>& chunks) {
  // No chunks is a success without an embedding call, so in a base rebuild such a document ends
  // "ready".
  if (chunks.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& chunk : chunks) texts.push_back(chunk.content);
  auto response = TRY(embed_texts(services.state->db, services.state->master_key,
                                  {*services.registry, *services.builtin}, input.reference,
                                  std::move(texts), input.dimensions, EmbedInputKind::Passage));
  std::vector<core::ChunkVector> vectors;
  // Vectors are matched to chunks by position alone, so `texts` must keep the order of `chunks`.
  // The double bound keeps the index inside both lists.
  for (std::size_t i = 0; i < chunks.size() && i < response.embeddings.size(); ++i)
    vectors.push_back({chunks[i].rowid, std::move(response.embeddings[i])});
  // The connection is taken only after the embedding call, so that none is held here while the
  // model works.
  auto lease = TRY(services.state->db.acquire());
  return core::write_chunk_vectors(*lease, input.collection, vectors);
}

// The end of one document's re-embedding: the slot goes first, then the
// status and the event.
void finish_document(const IndexJobServices& services, const std::string& document_id,
                     const core::Result<void>& done, IndexSlot& slot, std::string_view log_line) {
  slot.release();
  std::optional<std::string> error;
  if (done) {
    (void)core::set_document_indexing_status(services.state->db, document_id, "ready",
                                             std::nullopt);
  } else {
    error = done.error().display();
    // The format comes from the caller and is checked only at run time. It needs two placeholders,
    // the document id first and the error second.
    base::log::error(kTarget, fmt::runtime(log_line), document_id, *error);
    (void)core::set_document_indexing_status(services.state->db, document_id, "failed", error);
  }
  emit_indexed(services, document_id, error);
}

// One rebuild: its documents one after another, each taking a slot of the
// base's gate; a document waiting for its slot holds no worker.
struct RebuildJob {
  IndexJobServices services;
  ReembedInput input;
  std::vector<std::string> document_ids;
  // Index of the next document; equal to the list's size once all are done. It needs no lock,
  // because the next callback is queued only after the current one has finished with the job.
  std::size_t next = 0;
  // Not owned: queued jobs are held by the scheduler itself.
  std::weak_ptr<KnowledgeIndexScheduler> scheduler;
};

// Queues one document and returns; the callback calls this function again, which makes the chain.
// With an empty list the first call already emits the completion event, before the command has
// answered.
void rebuild_next(std::shared_ptr<RebuildJob> job) {
  if (job->next == job->document_ids.size()) {
    if (job->services.events != nullptr) {
      Json payload = Json::object();
      payload["baseId"] = job->input.base_id;
      job->services.events->emit(kKnowledgeRebuildCompleteEvent, payload);
    }
    return;
  }
  // The strong pointer lives only for this call. Keeping one in the job would form a cycle,
  // scheduler to queued callback to job to scheduler.
  auto scheduler = job->scheduler.lock();
  if (!scheduler) return;  // the program is ending
  // Copied out first: the lambda's capture moves `job` away, and the order in which call arguments
  // are evaluated is not fixed.
  const std::string base_id = job->input.base_id;
  const auto concurrency = job->input.index_concurrency;
  const auto interval = job->input.index_interval_ms;
  scheduler->submit(base_id, concurrency, interval, [job = std::move(job)](IndexSlot slot) mutable {
    // The reference points into the job, so the job may be moved only after finish_document has
    // used the id.
    const std::string& document_id = job->document_ids[job->next++];
    // TRY inside this lambda leaves only the lambda. A failed document is thus recorded as failed
    // and the chain goes on to the next one.
    auto done = [&]() -> core::Result<void> {
      std::vector<core::StoredChunk> chunks;
      {
        auto lease = TRY(job->services.state->db.acquire());
        chunks = TRY(core::load_collection_chunks(*lease, job->input.collection, document_id));
      }
      return reembed_chunks(job->services, job->input, chunks);
    }();
    finish_document(job->services, document_id, done, slot, "Failed to rebuild doc {}: {}");
    rebuild_next(std::move(job));
  });
}

CommandResult clear_knowledge_index(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  auto state = TRY(ctx.app_state());
  {
    auto lease = TRY(state->db.acquire());
    core::drop_vector_table(*lease, fmt::format("kb_{}", base_id));
  }
  // Runs after the block above has given its connection back, since these calls are handed the
  // pool itself.
  for (const auto& doc : TRY(core::list_knowledge_documents_of_base(state->db, base_id)))
    (void)core::set_document_indexing_status(state->db, doc.id, "pending", std::nullopt);
  return Json(nullptr);
}

CommandResult rebuild_knowledge_index(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  IndexJobServices services = TRY(knowledge_job_services(ctx));
  auto scheduler = TRY(ctx.state<KnowledgeIndexScheduler>("scheduler"));
  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(services.state->db, base_id));
  ReembedInput input = TRY(reembed_input(kb));
  input.base_id = base_id;
  const auto documents = TRY(core::list_knowledge_documents_of_base(services.state->db, base_id));

  auto job = std::make_shared<RebuildJob>();
  job->scheduler = scheduler;
  for (const auto& doc : documents) {
    (void)core::set_document_indexing_status(services.state->db, doc.id, "indexing", std::nullopt);
    job->document_ids.push_back(doc.id);
  }
  // Dropped once, before the first document is queued; a later drop would remove vectors the
  // rebuild had already written.
  if (!documents.empty()) {
    auto lease = TRY(services.state->db.acquire());
    core::drop_vector_table(*lease, input.collection);
  }
  // `services` and `input` are moved only here, after their last use above.
  job->services = std::move(services);
  job->input = std::move(input);
  rebuild_next(std::move(job));
  return Json(nullptr);
}

CommandResult rebuild_knowledge_document(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string document_id = TRY(ctx.string("documentId"));
  IndexJobServices services = TRY(knowledge_job_services(ctx));
  auto scheduler = TRY(ctx.state<KnowledgeIndexScheduler>("scheduler"));
  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(services.state->db, base_id));
  // A document that is not the base's has nothing to rebuild, and must not
  // be reported rebuilt.
  auto document = core::get_knowledge_document(services.state->db, document_id);
  // Only "not found" falls through to the next test, so that a database error is not reported as a
  // missing document.
  if (!document && document.error().kind() != core::CoreError::Kind::NotFound)
    return std::unexpected(CommandError(document.error()));
  // A missing document and one of another base give the same error. The order matters: the base id
  // may be read only when there is a document.
  if (!document || document->knowledge_base_id != base_id) {
    return std::unexpected(
        CommandError(core::CoreError::not_found("KnowledgeDocument " + document_id)));
  }
  ReembedInput input = TRY(reembed_input(kb));
  input.base_id = base_id;
  std::vector<core::StoredChunk> chunks;
  {
    auto lease = TRY(services.state->db.acquire());
    chunks = TRY(core::load_collection_chunks(*lease, input.collection, document_id));
  }
  // Nothing is queued for a document without chunks: the success event goes out at once and the
  // stored status stays as it is.
  if (chunks.empty()) {
    emit_indexed(services, document_id, std::nullopt);
    return Json(nullptr);
  }
  (void)core::set_document_indexing_status(services.state->db, document_id, "indexing",
                                           std::nullopt);
  const auto concurrency = input.index_concurrency;
  const auto interval = input.index_interval_ms;
  scheduler->submit(base_id, concurrency, interval,
                    [services = std::move(services), input = std::move(input), document_id,
                     chunks = std::move(chunks)](IndexSlot slot) {
                      auto done = reembed_chunks(services, input, chunks);
                      finish_document(services, document_id, done, slot,
                                      "Failed to embed doc {}: {}");
                    });
  return Json(nullptr);
}

}  // namespace

// The handlers are local to this file, so this list is the only way to reach them.
std::vector<CommandSpec> knowledge_index_commands() {
  return {
      task_command("clear_knowledge_index", clear_knowledge_index),
      task_command("rebuild_knowledge_index", rebuild_knowledge_index),
      task_command("rebuild_knowledge_document", rebuild_knowledge_document),
  };
}

}  // namespace tarsk::app
