/*
 * Handles the commands that manage knowledge bases and their documents, from JSON arguments to
 * database rows and back to JSON. Input objects are read through the two record tables into plain
 * structs, checked, and written through the entity layer. Creating and updating a base read it
 * back from the database for the answer, so the caller sees what was stored. Adding a document
 * also starts its indexing job when the base has an embedding provider, and answers without
 * waiting for that job. In the handlers, TRY ends the command at the first error and passes it on.
 */
#include "app/commands/knowledge/knowledge_commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/commands/knowledge/embedding_router.hpp"
#include "app/commands/knowledge/index_document_job.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"
#include "core/retrieval/vector_store.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;
using json::member;
using json::ReadResult;

// An unset value becomes an explicit null, so the key stays in the output. Both branches are
// spelled as Json because the conditional operator needs one common type.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// `enabled` is optional so that leaving it out can be told from false; create_knowledge_base
// treats a missing value as enabled.
struct CreateKnowledgeBaseInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> embedding_provider;
  std::optional<bool> enabled;
};

// Two kinds of field. The first four have no flag: without a value the stored one stays, so they
// cannot be set to null this way. The others count only when their update flag is true, and then
// an empty value is stored as null. For example, updateChunkSize true with chunkSize null clears
// the chunk size, while chunkSize 500 with the flag false changes nothing.
struct UpdateKnowledgeBaseInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> embedding_provider;
  std::optional<bool> enabled;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  // One flag for both icon fields, so they are replaced as a pair.
  bool update_icon = false;
  std::optional<std::int32_t> embedding_dimensions;
  bool update_embedding_dimensions = false;
  std::optional<float> retrieval_threshold;
  bool update_retrieval_threshold = false;
  std::optional<std::int32_t> retrieval_top_k;
  bool update_retrieval_top_k = false;
  std::optional<std::string> rerank_provider;
  bool update_rerank_provider = false;
  std::optional<std::int32_t> rerank_candidate_k;
  bool update_rerank_candidate_k = false;
  std::optional<std::int32_t> chunk_size;
  bool update_chunk_size = false;
  std::optional<std::int32_t> chunk_overlap;
  bool update_chunk_overlap = false;
  std::optional<std::string> separator;
  bool update_separator = false;
  std::optional<std::int32_t> index_concurrency;
  bool update_index_concurrency = false;
  std::optional<std::int32_t> index_interval_ms;
  bool update_index_interval_ms = false;
};

// Ties the JSON keys to the struct's members; the keys are camelCase while the members are
// snake_case.
constexpr auto kCreateInputTable = json::record_table<CreateKnowledgeBaseInput>(
    "CreateKnowledgeBaseInput",
    {
        member<&CreateKnowledgeBaseInput::name, json::read_string>({"name", true}),
        member<&CreateKnowledgeBaseInput::description, json::read_optional_string>({"description"}),
        member<&CreateKnowledgeBaseInput::embedding_provider, json::read_optional_string>(
            {"embeddingProvider"}),
        member<&CreateKnowledgeBaseInput::enabled, json::read_optional_bool>({"enabled"}),
    });

using U = UpdateKnowledgeBaseInput;
// A value and its flag are separate entries and are not checked against each other here;
// update_knowledge_base decides what a pair means. A new setting needs both entries, a line in
// that command and one in knowledge_base_to_json.
constexpr auto kUpdateInputTable = json::record_table<U>(
    "UpdateKnowledgeBaseInput",
    {
        member<&U::name, json::read_optional_string>({"name"}),
        member<&U::description, json::read_optional_string>({"description"}),
        member<&U::embedding_provider, json::read_optional_string>({"embeddingProvider"}),
        member<&U::enabled, json::read_optional_bool>({"enabled"}),
        member<&U::icon_type, json::read_optional_string>({"iconType"}),
        member<&U::icon_value, json::read_optional_string>({"iconValue"}),
        member<&U::update_icon, json::read_bool>({"updateIcon"}),
        member<&U::embedding_dimensions, json::read_optional_i32>({"embeddingDimensions"}),
        member<&U::update_embedding_dimensions, json::read_bool>({"updateEmbeddingDimensions"}),
        member<&U::retrieval_threshold, json::read_optional_f32>({"retrievalThreshold"}),
        member<&U::update_retrieval_threshold, json::read_bool>({"updateRetrievalThreshold"}),
        member<&U::retrieval_top_k, json::read_optional_i32>({"retrievalTopK"}),
        member<&U::update_retrieval_top_k, json::read_bool>({"updateRetrievalTopK"}),
        member<&U::rerank_provider, json::read_optional_string>({"rerankProvider"}),
        member<&U::update_rerank_provider, json::read_bool>({"updateRerankProvider"}),
        member<&U::rerank_candidate_k, json::read_optional_i32>({"rerankCandidateK"}),
        member<&U::update_rerank_candidate_k, json::read_bool>({"updateRerankCandidateK"}),
        member<&U::chunk_size, json::read_optional_i32>({"chunkSize"}),
        member<&U::update_chunk_size, json::read_bool>({"updateChunkSize"}),
        member<&U::chunk_overlap, json::read_optional_i32>({"chunkOverlap"}),
        member<&U::update_chunk_overlap, json::read_bool>({"updateChunkOverlap"}),
        member<&U::separator, json::read_optional_string>({"separator"}),
        member<&U::update_separator, json::read_bool>({"updateSeparator"}),
        member<&U::index_concurrency, json::read_optional_i32>({"indexConcurrency"}),
        member<&U::update_index_concurrency, json::read_bool>({"updateIndexConcurrency"}),
        member<&U::index_interval_ms, json::read_optional_i32>({"indexIntervalMs"}),
        member<&U::update_index_interval_ms, json::read_bool>({"updateIndexIntervalMs"}),
    });

// Wraps the table's member function in a plain function that can be handed to ctx.read.
ReadResult<CreateKnowledgeBaseInput> read_create_input(const Json& value) {
  return kCreateInputTable.read(value);
}
ReadResult<UpdateKnowledgeBaseInput> read_update_input(const Json& value) {
  return kUpdateInputTable.read(value);
}

// ---- knowledge bases

CommandResult list_knowledge_bases(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  // The name breaks ties. New bases get sort order 0, so until they are reordered they are listed
  // by name.
  auto rows = TRY(core::entity::find<core::KnowledgeBaseRow>()
                      .order_by(core::entity::col(&core::KnowledgeBaseRow::sort_order) + " ASC")
                      .order_by(core::entity::col(&core::KnowledgeBaseRow::name) + " ASC")
                      .all(*lease));
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(knowledge_base_to_json(core::KnowledgeBase::from_row(row)));
  return out;
}

CommandResult create_knowledge_base(CommandContext& ctx) {
  const CreateKnowledgeBaseInput input = TRY(ctx.read("input", read_create_input));
  auto state = TRY(ctx.app_state());
  // Checked before anything is written, so a bad reference leaves no row behind. A base without a
  // provider is allowed; its documents are then registered but not indexed.
  if (input.embedding_provider)
    TRY(check_embedding_reference(state->db, *input.embedding_provider));
  core::entity::Active<core::KnowledgeBaseRow> row;
  // Made here and not by the database, so the same id serves for the insert and for reading the
  // row back.
  const std::string id = core::new_uuid();
  row.set(&core::KnowledgeBaseRow::id, id);
  row.set(&core::KnowledgeBaseRow::name, input.name);
  row.set(&core::KnowledgeBaseRow::description, input.description);
  row.set(&core::KnowledgeBaseRow::embedding_provider, input.embedding_provider);
  // Comparing an empty optional with false gives false, so a missing value and true both store 1,
  // and only an explicit false stores 0.
  row.set(&core::KnowledgeBaseRow::enabled, input.enabled == false ? 0 : 1);
  row.set(&core::KnowledgeBaseRow::sort_order, 0);
  {
    // The block ends the lease before get_knowledge_base is called with the pool.
    auto lease = TRY(state->db.acquire());
    TRY(core::entity::insert(*lease, row));
  }
  return knowledge_base_to_json(TRY(core::get_knowledge_base(state->db, id)));
}

CommandResult update_knowledge_base(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  const UpdateKnowledgeBaseInput in = TRY(ctx.read("input", read_update_input));
  auto state = TRY(ctx.app_state());
  {
    // One connection serves the lookup and the update.
    auto lease = TRY(state->db.acquire());
    auto stored = TRY(core::entity::find_by_id<core::KnowledgeBaseRow>(*lease, id));
    // The lookup itself succeeded but matched no row, which is a different case from a database
    // error, already passed on by TRY.
    if (!stored)
      return std::unexpected(CommandError(core::CoreError::not_found("KnowledgeBase " + id)));
    using R = core::KnowledgeBaseRow;
    // A copy of the row as it was, used as the fallback for the fields without a flag.
    const R old = *stored;
    // A new reference names a model that can embed; the stored one stays as
    // it is, even when its provider was deleted since.
    if (in.embedding_provider && in.embedding_provider != old.embedding_provider)
      TRY(check_embedding_reference(state->db, *in.embedding_provider));
    // Starts from the stored row, so a column that is not set below keeps its value.
    auto row = core::entity::Active<R>::unchanged(*stored);
    row.set(&R::name, in.name.value_or(old.name));
    // Falls back like the name, but stays an optional: a base without a description keeps having
    // none.
    row.set(&R::description, in.description ? in.description : old.description);
    row.set(&R::embedding_provider,
            in.embedding_provider ? in.embedding_provider : old.embedding_provider);
    // The column holds a number while the input is a bool. A stored value other than 0 is written
    // back as 1.
    row.set(&R::enabled, in.enabled ? (*in.enabled ? 1 : 0) : (old.enabled != 0 ? 1 : 0));
    // With the flag set, both columns are written even if only one value was sent: iconValue alone
    // stores a null icon type.
    if (in.update_icon) {
      row.set(&R::icon_type, in.icon_type);
      row.set(&R::icon_value, in.icon_value);
    }
    // From here on the flag alone decides. The value is passed on as an optional, so an empty one
    // is stored as null and the setting is unset.
    if (in.update_embedding_dimensions) row.set(&R::embedding_dimensions, in.embedding_dimensions);
    if (in.update_retrieval_threshold) row.set(&R::retrieval_threshold, in.retrieval_threshold);
    if (in.update_retrieval_top_k) row.set(&R::retrieval_top_k, in.retrieval_top_k);
    if (in.update_rerank_provider) row.set(&R::rerank_provider, in.rerank_provider);
    if (in.update_rerank_candidate_k) row.set(&R::rerank_candidate_k, in.rerank_candidate_k);
    if (in.update_chunk_size) row.set(&R::chunk_size, in.chunk_size);
    if (in.update_chunk_overlap) row.set(&R::chunk_overlap, in.chunk_overlap);
    if (in.update_separator) row.set(&R::separator, in.separator);
    if (in.update_index_concurrency) row.set(&R::index_concurrency, in.index_concurrency);
    if (in.update_index_interval_ms) row.set(&R::index_interval_ms, in.index_interval_ms);
    TRY(core::entity::update(*lease, row));
  }
  // Read again once the lease is gone, so the answer carries the row as stored, including the
  // columns this update left alone.
  return knowledge_base_to_json(TRY(core::get_knowledge_base(state->db, id)));
}

CommandResult delete_knowledge_base(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  const auto deleted = TRY(core::entity::delete_by_id<core::KnowledgeBaseRow>(*lease, id));
  // Deleting an unknown id is not a database error, only a count of 0; it is turned into "not
  // found" so the caller learns that nothing was deleted.
  if (deleted == 0)
    return std::unexpected(CommandError(core::CoreError::not_found("KnowledgeBase " + id)));
  return Json(nullptr);
}

CommandResult reorder_knowledge_bases(CommandContext& ctx) {
  // The whole order arrives as one list of ids, and the repository call turns it into the order
  // that list_knowledge_bases sorts by.
  const std::vector<std::string> ids = TRY(ctx.string_list("baseIds"));
  auto state = TRY(ctx.app_state());
  TRY(core::set_knowledge_base_order(state->db, ids));
  return Json(nullptr);
}

// ---- documents

// The size of the file a document is made from, or why there is no file to
// read: the path must be absolute (the core reads it, not the interface)
// and name a regular file, links followed.
core::Result<std::int64_t> document_file_size(const std::string& path) {
  const std::filesystem::path file(path);
  // A relative path such as "docs/a.txt" would depend on the working directory of this process,
  // which the caller does not know.
  if (!file.is_absolute()) {
    return std::unexpected(
        core::CoreError::validation("Document path " + path + " is not absolute"));
  }
  // The error_code overloads report failures through `ec` instead of throwing.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // A failed query and a path with nothing behind it give the same message, so a file hidden by
  // access rights also reads as "names no file".
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(core::CoreError::validation("Document path " + path + " names no file"));
  }
  // Folders get their own wording, since picking one is an easy mistake; a pipe or a device is
  // "not a regular file".
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(core::CoreError::validation(
        "Document path " + path +
        (std::filesystem::is_directory(status) ? " is a folder" : " is not a regular file")));
  }
  const auto size = std::filesystem::file_size(file, ec);
  // The size is only informative, so failing to read it gives 0 and does not refuse the document.
  // The cast fits the unsigned size to the signed column.
  return ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
}

CommandResult add_knowledge_document(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string title = TRY(ctx.string("title"));
  const std::string source_path = TRY(ctx.string("sourcePath"));
  const std::string mime_type = TRY(ctx.string("mimeType"));
  auto state = TRY(ctx.app_state());
  // Called only for its error: an unknown base ends the command before the file is looked at or a
  // row is written.
  TRY(core::get_knowledge_base(state->db, base_id));
  // Runs before the insert, so a path that cannot be used leaves no document behind.
  const std::int64_t size = TRY(document_file_size(source_path));

  const std::string id = core::new_uuid();
  core::KnowledgeDocument document;
  {
    using R = core::KnowledgeDocumentRow;
    core::entity::Active<R> row;
    row.set(&R::id, id);
    row.set(&R::knowledge_base_id, base_id);
    row.set(&R::title, title);
    row.set(&R::source_path, source_path);
    row.set(&R::mime_type, mime_type);
    row.set(&R::size_bytes, size);
    // Wrapped in std::string so that the column gets a string value and not a char pointer. No
    // other type is written by this command.
    row.set(&R::doc_type, std::string("file"));
    // The insert and the read-back share one connection. The indexing status is not set above, so
    // the answer takes it from the stored row.
    auto lease = TRY(state->db.acquire());
    TRY(core::entity::insert(*lease, row));
    auto stored = TRY(core::entity::find_by_id<R>(*lease, id));
    if (!stored) {
      return std::unexpected(CommandError(core::CoreError::not_found("KnowledgeDocument " + id)));
    }
    document = std::move(*stored);
  }

  // Read after the insert, so the job starts with the base's settings as they are now, not as they
  // were at the first check.
  const core::KnowledgeBase kb = TRY(core::get_knowledge_base(state->db, base_id));
  // Without a provider the document is only registered: no job is queued and no indexing event
  // follows from this command.
  if (kb.embedding_provider) {
    auto scheduler = TRY(ctx.state<KnowledgeIndexScheduler>("scheduler"));
    auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
    auto builtin = TRY(ctx.state<BuiltinEmbeddingRunner>("builtin"));
    // Everything the job needs is copied into this struct, because the job runs after the command
    // has returned and its locals are gone.
    IndexDocumentJobInput input;
    input.document_id = id;
    input.knowledge_base_id = base_id;
    input.source_path = source_path;
    input.mime_type = mime_type;
    input.embedding_provider = *kb.embedding_provider;
    // The same rule as for a rebuild: 0 or a negative number means no dimension is asked for, so
    // both paths request vectors of the same size.
    if (kb.embedding_dimensions && *kb.embedding_dimensions > 0)
      input.dimensions = static_cast<std::uint32_t>(*kb.embedding_dimensions);
    input.chunk_size = kb.chunk_size;
    input.chunk_overlap = kb.chunk_overlap;
    input.index_concurrency = kb.index_concurrency;
    input.index_interval_ms = kb.index_interval_ms;
    IndexJobServices services;
    // These are shared pointers, so the state, registry and runner stay alive for as long as the
    // job waits or runs.
    services.state = state;
    services.registry = registry;
    services.builtin = builtin;
    // A plain pointer that the job does not own; the job checks it for null before it emits.
    services.events = ctx.app().events;
    start_index_document_job(*scheduler, std::move(services), std::move(input));
  }
  // `document` was read before the job was queued, so its status is the one from the insert.
  // Progress reaches the caller through the event or a new listing.
  return knowledge_document_to_json(document);
}

CommandResult list_knowledge_documents(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  auto state = TRY(ctx.app_state());
  Json out = Json::array();
  // Failures of earlier indexing show up here too, since the job stores its status and error text
  // with the document.
  for (const auto& doc : TRY(core::list_knowledge_documents_of_base(state->db, base_id)))
    out.push_back(knowledge_document_to_json(doc));
  return out;
}

CommandResult delete_knowledge_document(CommandContext& ctx) {
  const std::string base_id = TRY(ctx.string("baseId"));
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  // One connection serves both deletions, vectors first and the row second. The result of the
  // vector deletion is dropped, so a failure there does not keep the document in the list.
  auto lease = TRY(state->db.acquire());
  (void)core::delete_document_vectors(*lease, "kb_" + base_id, id);
  const auto deleted = TRY(core::entity::delete_by_id<core::KnowledgeDocumentRow>(*lease, id));
  // As with bases, a count of 0 becomes "not found".
  if (deleted == 0) {
    return std::unexpected(CommandError(core::CoreError::not_found("KnowledgeDocument " + id)));
  }
  return Json(nullptr);
}

}  // namespace

// The shape shared by listing, creating and updating a base. The keys match those of the update
// input, so a caller can send a value back under the name it was read by. Json is nlohmann's
// ordered type, which keeps the keys in the order they are added here.
Json knowledge_base_to_json(const core::KnowledgeBase& kb) {
  Json out = Json::object();
  out["id"] = kb.id;
  out["name"] = kb.name;
  out["description"] = optional_json(kb.description);
  out["embeddingProvider"] = optional_json(kb.embedding_provider);
  out["enabled"] = kb.enabled;
  out["iconType"] = optional_json(kb.icon_type);
  out["iconValue"] = optional_json(kb.icon_value);
  out["sortOrder"] = kb.sort_order;
  out["embeddingDimensions"] = optional_json(kb.embedding_dimensions);
  // Not sent through optional_json, which would widen the float to a double: 0.3f would then print
  // as 0.30000001192092896.
  out["retrievalThreshold"] = json::optional_f32_json(kb.retrieval_threshold);
  out["retrievalTopK"] = optional_json(kb.retrieval_top_k);
  out["rerankProvider"] = optional_json(kb.rerank_provider);
  out["rerankCandidateK"] = optional_json(kb.rerank_candidate_k);
  out["chunkSize"] = optional_json(kb.chunk_size);
  out["chunkOverlap"] = optional_json(kb.chunk_overlap);
  out["separator"] = optional_json(kb.separator);
  out["indexConcurrency"] = optional_json(kb.index_concurrency);
  out["indexIntervalMs"] = optional_json(kb.index_interval_ms);
  return out;
}

// Used for adding and for listing, so a document looks the same in both answers.
Json knowledge_document_to_json(const core::KnowledgeDocument& doc) {
  Json out = Json::object();
  out["id"] = doc.id;
  out["knowledgeBaseId"] = doc.knowledge_base_id;
  out["title"] = doc.title;
  out["sourcePath"] = doc.source_path;
  out["mimeType"] = doc.mime_type;
  out["sizeBytes"] = doc.size_bytes;
  out["indexingStatus"] = doc.indexing_status;
  out["docType"] = doc.doc_type;
  // Carries the text written together with the "failed" status; the "indexing" and "ready" writes
  // pass no error.
  out["indexError"] = optional_json(doc.index_error);
  return out;
}

// A handler becomes a command only by its entry here, and the string is the name it is registered
// under.
std::vector<CommandSpec> knowledge_commands() {
  return {
      task_command("list_knowledge_bases", list_knowledge_bases),
      task_command("create_knowledge_base", create_knowledge_base),
      task_command("update_knowledge_base", update_knowledge_base),
      task_command("delete_knowledge_base", delete_knowledge_base),
      task_command("reorder_knowledge_bases", reorder_knowledge_bases),
      task_command("add_knowledge_document", add_knowledge_document),
      task_command("list_knowledge_documents", list_knowledge_documents),
      task_command("delete_knowledge_document", delete_knowledge_document),
  };
}

}  // namespace tarsk::app
