/*
 * Lists, edits, re-embeds and searches the stored text chunks of knowledge bases, and searches
 * memory namespaces. Commands that need vectors gather their services through
 * knowledge_job_services, have the text embedded, and then take a database connection to store or
 * search. Adding a chunk finishes before the command answers, while reindexing hands its work to
 * the worker pool and reports through an event. Both kinds of search turn the query into a vector
 * first and return hits in the same JSON form as the chunk list.
 */
#include "app/commands/knowledge/chunk_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/commands/knowledge/index_document_job.hpp"
#include "app/commands/knowledge/retrieval.hpp"
#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/repo/knowledge/knowledge_repo.hpp"
#include "core/retrieval/rag.hpp"
#include "core/retrieval/ready_chunks.hpp"
#include "platform/event_sink.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::app {
namespace {

// Chunks of base "42" live in "kb_42"; search_memory uses the prefix "mem_", so a base and a
// namespace with equal ids do not meet. Each command here must build the name this way to find the
// same chunks.
std::string collection_of(std::string_view base_id) { return fmt::format("kb_{}", base_id); }

// Zero or a negative number counts as not set, which also keeps the cast to unsigned from
// wrapping: 768 stays 768, 0 gives nullopt.
std::optional<std::uint32_t> base_dimensions(const core::KnowledgeBase& kb) {
  if (kb.embedding_dimensions && *kb.embedding_dimensions > 0)
    return static_cast<std::uint32_t>(*kb.embedding_dimensions);
  return std::nullopt;
}

// One passage vector for a hand-written chunk: Provider "No embedding
// returned" when the embedder answers none.
core::Result<std::vector<float>> embed_chunk(const IndexJobServices& services,
                                             const std::string& reference,
                                             std::optional<std::uint32_t> dimensions,
                                             const std::string& content) {
  // Stored text is embedded as a Passage and searches embed as a Query, since some models treat
  // the two differently.
  auto response = TRY(embed_texts(services.state->db, services.state->master_key,
                                  {*services.registry, *services.builtin}, reference, {content},
                                  dimensions, EmbedInputKind::Passage));
  if (response.embeddings.empty()) {
    return std::unexpected(core::CoreError::provider("No embedding returned"));
  }
  // One text went in, so the first vector is the one wanted; it is moved out, as the response ends
  // here.
  return std::move(response.embeddings.front());
}

Json chunk_list_json(const std::vector<core::VectorSearchHit>& chunks) {
  Json out = Json::array();
  for (const auto& chunk : chunks) out.push_back(chunk_record_to_json(chunk));
  return out;
}

CommandResult list_knowledge_document_chunks(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string document_id = TRY(ctx.string("documentId"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  return chunk_list_json(
      TRY(core::list_document_chunks(*lease, collection_of(base_id), document_id)));
}

CommandResult add_knowledge_chunk(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string document_id = TRY(ctx.string("documentId"));
  const std::string content = TRY(ctx.string("content"));
  const IndexJobServices services = TRY(knowledge_job_services(ctx));
  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(services.state->db, base_id));
  // Checked before anything is embedded or stored, so a base without an embedder fails early with
  // a fixed message.
  if (!kb.embedding_provider)
    return std::unexpected(CommandError(std::string(kNoEmbeddingProvider)));

  // The command waits for its job, so the job runs here, on the command's task.
  const std::vector<float> vector =
      TRY(embed_chunk(services, *kb.embedding_provider, base_dimensions(kb), content));
  std::string chunk_id;
  {
    // The connection is taken after the embedding has arrived, so none is held while waiting for
    // the provider, and the block gives it back before the event goes out.
    auto lease = TRY(services.state->db.acquire());
    chunk_id =
        TRY(core::append_chunk(*lease, collection_of(base_id), document_id, content, vector));
  }
  // Sent after the chunk is stored, so a listener that reads it on this event finds it. Without an
  // event sink the chunk is added all the same.
  if (services.events != nullptr) {
    Json payload = Json::object();
    payload["baseId"] = base_id;
    payload["documentId"] = document_id;
    payload["chunkId"] = chunk_id;
    services.events->emit(kKnowledgeChunkAddedEvent, payload);
  }
  return Json(chunk_id);
}

CommandResult update_knowledge_chunk(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string chunk_id = TRY(ctx.string("chunkId"));
  const std::string content = TRY(ctx.string("content"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  // Passes on the new text and no vector; computing a new one is the work of
  // reindex_knowledge_chunk.
  TRY(core::update_chunk_content(*lease, collection_of(base_id), chunk_id, content));
  return Json(nullptr);
}

CommandResult delete_knowledge_chunk(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string chunk_id = TRY(ctx.string("chunkId"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  TRY(core::delete_chunk(*lease, collection_of(base_id), chunk_id));
  return Json(nullptr);
}

// Runs on a worker after the command has answered, so no caller is left to take an error: success
// and failure both go out in the event.
void run_chunk_reindex(const IndexJobServices& services, const std::string& collection,
                       const std::string& chunk_id, const std::string& reference,
                       std::optional<std::uint32_t> dimensions, const std::string& content) {
  // The lambda is called at once so that TRY returns into `done` and not out of the whole
  // function. Without it a failed embedding would skip the event, and the interface would wait for
  // a result that never comes.
  auto done = [&]() -> core::Result<void> {
    const std::vector<float> vector = TRY(embed_chunk(services, reference, dimensions, content));
    auto lease = TRY(services.state->db.acquire());
    return core::replace_chunk_vector(*lease, collection, chunk_id, vector);
  }();
  if (services.events == nullptr) return;
  Json payload = Json::object();
  payload["chunkId"] = chunk_id;
  payload["success"] = done.has_value();
  // Null on success, so `error` is present in both cases.
  payload["error"] = done ? Json(nullptr) : Json(done.error().display());
  services.events->emit(kKnowledgeChunkReindexedEvent, payload);
}

// A null answer means the job was handed over, not that the new vector is stored; that is told by
// the event with the same chunkId.
CommandResult reindex_knowledge_chunk(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string chunk_id = TRY(ctx.string("chunkId"));
  IndexJobServices services = TRY(knowledge_job_services(ctx));
  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(services.state->db, base_id));
  if (!kb.embedding_provider)
    return std::unexpected(CommandError(std::string(kNoEmbeddingProvider)));
  const std::string collection = collection_of(base_id);

  // Read failures answer the database's own message.
  std::string content;
  {
    // The text is read here so that a missing chunk fails the command itself. The block returns
    // the connection before the job is queued.
    auto lease = TRY(services.state->db.acquire());
    auto read = core::read_chunk_content(*lease, collection, chunk_id);
    if (!read) return std::unexpected(CommandError(read.error().message));
    // Two layers: the outer result says whether the read worked, the inner optional whether the
    // chunk exists.
    if (!*read) return std::unexpected(CommandError(fmt::format("Chunk {} not found", chunk_id)));
    content = std::move(**read);
  }

  platform::WorkerPool* workers = ctx.app().workers;
  if (workers == nullptr) return std::unexpected(CommandError("the program is shutting down"));
  // Everything is captured by value, because the context and these locals are gone when the job
  // runs. The text is the one read above: a change made to the chunk while the job waits is not
  // picked up by it.
  workers->spawn([services = std::move(services), collection, chunk_id,
                  reference = *kb.embedding_provider, dimensions = base_dimensions(kb),
                  content = std::move(content)] {
    run_chunk_reindex(services, collection, chunk_id, reference, dimensions, content);
  });
  return Json(nullptr);
}

// ---- searches

CommandResult search_knowledge_base(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string query = TRY(ctx.string("query"));
  const std::optional<std::uint64_t> top_k = TRY(ctx.optional_u64("topK"));
  const IndexJobServices services = TRY(knowledge_job_services(ctx));
  const core::DbPool& db = services.state->db;
  const EmbeddingServices embedding{*services.registry, *services.builtin};

  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(db, base_id));
  // Five hits when the caller names no number. The settings hold two sizes: candidate_k for the
  // vector search and top_k for the final answer.
  const core::SourceSettings settings = core::knowledge_source_settings(kb, top_k.value_or(5));
  const std::string reference = TRY(core::knowledge_source_reference(kb));
  // What the search reads besides the vectors is read while the query's
  // embedding is on its way, when the adapter gives it that moment, or
  // after it.
  std::optional<core::Result<core::ReadySearchPlan>> plan;
  const auto read_plan = [&] {
    // Makes a second call harmless: the plan is read once, whichever call comes first.
    if (plan) return;
    auto lease = db.acquire();
    plan = lease ? core::plan_ready_knowledge_search(**lease, base_id)
                 : core::Result<core::ReadySearchPlan>(std::unexpected(std::move(lease).error()));
  };
  const auto vectors =
      TRY(embed_texts(db, services.state->master_key, embedding, reference, {query},
                      settings.dimensions, EmbedInputKind::Query, {}, read_plan))
          .embeddings;
  if (vectors.empty()) {
    return std::unexpected(CommandError(core::CoreError::provider("No query embedding returned")));
  }
  // Covers adapters that did not call it; otherwise it does nothing. Without this line the
  // optional could still be empty when it is dereferenced below.
  read_plan();
  // A failure to read the plan surfaces here, after the embedding, so when both fail the
  // embedding's error is the one answered.
  const core::ReadySearchPlan ready = TRY(std::move(*plan));
  std::vector<core::VectorSearchHit> hits;
  {
    // Given back at the end of the block, so no connection is held by this function during
    // reranking.
    auto lease = TRY(db.acquire());
    hits = TRY(core::search_ready_knowledge_chunks(*lease, base_id, ready, vectors.front(),
                                                   settings.candidate_k));
  }
  // Weak hits are dropped before reranking, so the reranker gets just those that passed the
  // threshold.
  hits = core::filter_by_threshold(std::move(hits), settings.threshold);
  if (settings.rerank_provider) {
    hits = TRY(rerank_documents(db, services.state->master_key, *services.registry,
                                *settings.rerank_provider, query, hits, settings.top_k));
  }
  // Shrinks and never pads: 8 hits with a top_k of 5 become 5, while 3 hits stay 3. It also
  // applies when no reranker is set and up to candidate_k hits are left.
  if (hits.size() > settings.top_k) hits.resize(static_cast<std::size_t>(settings.top_k));
  return chunk_list_json(hits);
}

CommandResult search_memory(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  const std::string query = TRY(ctx.string("query"));
  const std::optional<std::uint64_t> top_k = TRY(ctx.optional_u64("topK"));
  const IndexJobServices services = TRY(knowledge_job_services(ctx));
  const core::DbPool& db = services.state->db;

  std::optional<std::uint32_t> dimensions;
  // A failed lookup is not an error at this point; the dimensions stay unset and the source load
  // below decides whether the search can go on.
  if (auto ns = core::get_memory_namespace(db, namespace_id); ns && ns->embedding_dimensions)
    dimensions = static_cast<std::uint32_t>(*ns->embedding_dimensions);
  const std::string reference = TRY(core::memory_source_load(db, namespace_id));
  const auto vectors = TRY(
      make_query_embedder(db, services.state->master_key, {*services.registry, *services.builtin})(
          reference, {query}, dimensions));
  if (vectors.empty()) {
    return std::unexpected(CommandError(core::CoreError::provider("No query embedding returned")));
  }
  // Taken after the query is embedded, as in the knowledge search. Memory hits come straight from
  // the vector search, without threshold or reranking.
  auto lease = TRY(db.acquire());
  return chunk_list_json(TRY(core::vector_search(*lease, fmt::format("mem_{}", namespace_id),
                                                 vectors.front(), top_k.value_or(5))));
}

}  // namespace

// Gathers what embedding work needs, failing on the first service that cannot be obtained. The
// event sink is different: it is a plain pointer that may be null, so users test it before
// emitting.
ArgResult<IndexJobServices> knowledge_job_services(CommandContext& ctx) {
  IndexJobServices services;
  services.state = TRY(ctx.app_state());
  services.registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  services.builtin = TRY(ctx.state<BuiltinEmbeddingRunner>("builtin"));
  services.events = ctx.app().events;
  return services;
}

// The one place where a hit becomes JSON, shared by the chunk list and both searches, so a field
// added here appears in all three.
Json chunk_record_to_json(const core::VectorSearchHit& chunk) {
  Json out = Json::object();
  out["id"] = chunk.id;
  out["document_id"] = chunk.document_id;
  out["chunk_index"] = chunk.chunk_index;
  out["content"] = chunk.content;
  out["score"] = base::json::f32_json(chunk.score);
  // Present just for hits that carry a rerank score; elsewhere the key is missing, not null.
  if (chunk.rerank_score) out["rerankScore"] = base::json::f32_json(*chunk.rerank_score);
  out["has_embedding"] = chunk.has_embedding;
  return out;
}

// The handlers above are local to this source, so a command becomes reachable by being listed here
// under its name.
std::vector<CommandSpec> knowledge_chunk_commands() {
  return {
      task_command("list_knowledge_document_chunks", list_knowledge_document_chunks),
      task_command("add_knowledge_chunk", add_knowledge_chunk),
      task_command("update_knowledge_chunk", update_knowledge_chunk),
      task_command("delete_knowledge_chunk", delete_knowledge_chunk),
      task_command("reindex_knowledge_chunk", reindex_knowledge_chunk),
      task_command("search_knowledge_base", search_knowledge_base),
      task_command("search_memory", search_memory),
  };
}

}  // namespace tarsk::app
