/*
 * Handles the memory commands: reads typed input from JSON, changes namespace, item and note rows
 * through the pool, and returns the stored state as JSON. Commands that change what is embedded
 * mark the item "indexing", copy its text into a snapshot and hand a job to the shared item
 * queues, so the caller gets an answer before the embedding runs. The job writes the vector, then
 * the final status, then emits an event. A rebuild chains such jobs, the next one submitted only
 * when the last is done. Vectors live apart from the rows, in a collection named after the
 * namespace, so code that removes or replaces items must handle both.
 */
#include "app/commands/memory/memory_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "app/commands/knowledge/chunk_commands.hpp"
#include "app/commands/memory/memory_indexing.hpp"
#include "app/state/app_state.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"
#include "core/retrieval/vector_store.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::app {
namespace {

namespace json = base::json;
using core::MemoryItemRow;
using core::MemoryL1Row;
using core::MemoryNamespaceRow;
using json::member;

// Log target of the item jobs. The queue drain in memory_indexing.cpp spells the same text as its
// own literal, so a change here has to be made there too.
constexpr std::string_view kTarget = "tarsk_lib::commands::memory";

// ---- inputs

struct CreateMemoryNamespaceInput {
  std::string name;
  std::string scope;
  // Decides whether items get vectors at all: without a provider, added items are marked "skipped"
  // and rebuild and reindex are refused.
  std::optional<std::string> embedding_provider;
  std::optional<std::int32_t> embedding_dimensions;
  std::optional<float> retrieval_threshold;
  std::optional<std::int32_t> retrieval_top_k;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  std::optional<std::string> activation_mode;
};

// A partial change. For a nullable column, null and "leave alone" must differ, so a separate
// update flag says whether the value counts. With updateRetrievalTopK true and retrievalTopK null
// the column is cleared; with retrievalTopK 5 and no flag nothing changes.
struct UpdateMemoryNamespaceInput {
  // Has no flag, like sort_order: null and absent both mean unchanged, so neither column can be
  // cleared through this input.
  std::optional<std::string> name;
  std::optional<std::string> embedding_provider;
  bool update_embedding_provider = false;
  std::optional<std::int32_t> embedding_dimensions;
  bool update_embedding_dimensions = false;
  std::optional<float> retrieval_threshold;
  bool update_retrieval_threshold = false;
  std::optional<std::int32_t> retrieval_top_k;
  bool update_retrieval_top_k = false;
  std::optional<std::string> icon_type;
  std::optional<std::string> icon_value;
  // One flag covers both icon columns, so a caller that changes the type must send the value again
  // or it becomes null.
  bool update_icon = false;
  std::optional<std::int32_t> sort_order;
  std::optional<std::string> activation_mode;
  bool update_activation_mode = false;
  std::optional<bool> migration_review_required;
  bool update_migration_review_required = false;
};

struct CreateMemoryItemInput {
  std::string namespace_id;
  std::string title;
  std::string content;
  // When absent, the item is stored with the source "manual".
  std::optional<std::string> source;
};

struct UpdateMemoryItemInput {
  std::optional<std::string> title;
  // Presence alone counts as a content change, even if the text equals the stored one, and leads
  // to a new embedding when the namespace has a provider.
  std::optional<std::string> content;
};

struct SaveMemoryL1Input {
  bool enabled = false;
  std::string markdown;
  // The revision the caller last read. The save is checked against the stored one, so two editors
  // who both start from revision 3 can't both succeed unnoticed.
  std::int64_t revision = 0;
};

using CN = CreateMemoryNamespaceInput;
// Pairs the camelCase keys of the wire format with members and readers. The reader has to fit the
// member's type, optional for optional, and the keys mirror those written by
// memory_namespace_to_json.
constexpr auto kCreateNamespaceTable = json::record_table<CN>(
    "CreateMemoryNamespaceInput",
    {
        member<&CN::name, json::read_string>({"name", true}),
        member<&CN::scope, json::read_string>({"scope", true}),
        member<&CN::embedding_provider, json::read_optional_string>({"embeddingProvider"}),
        member<&CN::embedding_dimensions, json::read_optional_i32>({"embeddingDimensions"}),
        member<&CN::retrieval_threshold, json::read_optional_f32>({"retrievalThreshold"}),
        member<&CN::retrieval_top_k, json::read_optional_i32>({"retrievalTopK"}),
        member<&CN::icon_type, json::read_optional_string>({"iconType"}),
        member<&CN::icon_value, json::read_optional_string>({"iconValue"}),
        member<&CN::activation_mode, json::read_optional_string>({"activationMode"}),
    });

using UN = UpdateMemoryNamespaceInput;
// The update flags use the plain bool reader and start as false in the struct, while
// migrationReviewRequired itself is an optional bool, so null can be told from false at this
// stage.
constexpr auto kUpdateNamespaceTable = json::record_table<UN>(
    "UpdateMemoryNamespaceInput",
    {
        member<&UN::name, json::read_optional_string>({"name"}),
        member<&UN::embedding_provider, json::read_optional_string>({"embeddingProvider"}),
        member<&UN::update_embedding_provider, json::read_bool>({"updateEmbeddingProvider"}),
        member<&UN::embedding_dimensions, json::read_optional_i32>({"embeddingDimensions"}),
        member<&UN::update_embedding_dimensions, json::read_bool>({"updateEmbeddingDimensions"}),
        member<&UN::retrieval_threshold, json::read_optional_f32>({"retrievalThreshold"}),
        member<&UN::update_retrieval_threshold, json::read_bool>({"updateRetrievalThreshold"}),
        member<&UN::retrieval_top_k, json::read_optional_i32>({"retrievalTopK"}),
        member<&UN::update_retrieval_top_k, json::read_bool>({"updateRetrievalTopK"}),
        member<&UN::icon_type, json::read_optional_string>({"iconType"}),
        member<&UN::icon_value, json::read_optional_string>({"iconValue"}),
        member<&UN::update_icon, json::read_bool>({"updateIcon"}),
        member<&UN::sort_order, json::read_optional_i32>({"sortOrder"}),
        member<&UN::activation_mode, json::read_optional_string>({"activationMode"}),
        member<&UN::update_activation_mode, json::read_bool>({"updateActivationMode"}),
        member<&UN::migration_review_required, json::read_optional_bool>(
            {"migrationReviewRequired"}),
        member<&UN::update_migration_review_required, json::read_bool>(
            {"updateMigrationReviewRequired"}),
    });

using CI = CreateMemoryItemInput;
constexpr auto kCreateItemTable =
    json::record_table<CI>("CreateMemoryItemInput",
                           {
                               member<&CI::namespace_id, json::read_string>({"namespaceId", true}),
                               member<&CI::title, json::read_string>({"title", true}),
                               member<&CI::content, json::read_string>({"content", true}),
                               member<&CI::source, json::read_optional_string>({"source"}),
                           });

using UI = UpdateMemoryItemInput;
constexpr auto kUpdateItemTable = json::record_table<UI>(
    "UpdateMemoryItemInput", {
                                 member<&UI::title, json::read_optional_string>({"title"}),
                                 member<&UI::content, json::read_optional_string>({"content"}),
                             });

using SL = SaveMemoryL1Input;
constexpr auto kSaveL1Table = json::record_table<SL>(
    "SaveMemoryL1Input", {
                             member<&SL::enabled, json::read_bool>({"enabled", true}),
                             member<&SL::markdown, json::read_string>({"markdown", true}),
                             member<&SL::revision, json::read_i64>({"revision", true}),
                         });

// Plain functions around the tables, in the form that ctx.read takes next to the argument's name.
json::ReadResult<CN> read_create_namespace(const Json& v) { return kCreateNamespaceTable.read(v); }
json::ReadResult<UN> read_update_namespace(const Json& v) { return kUpdateNamespaceTable.read(v); }
json::ReadResult<CI> read_create_item(const Json& v) { return kCreateItemTable.read(v); }
json::ReadResult<UI> read_update_item(const Json& v) { return kUpdateItemTable.read(v); }
json::ReadResult<SL> read_save_l1(const Json& v) { return kSaveL1Table.read(v); }

CommandError item_not_found(const std::string& id) {
  return CommandError(core::CoreError::not_found("MemoryItem " + id));
}

// Carries the signed column over to the unsigned type the embedding call takes. Unset stays unset
// instead of turning into 0.
std::optional<std::uint32_t> namespace_dimensions(const core::MemoryNamespace& ns) {
  if (!ns.embedding_dimensions) return std::nullopt;
  return static_cast<std::uint32_t>(*ns.embedding_dimensions);
}

// Namespace "abc" gives "mem_abc". index_memory_item passes "mem" and the namespace id to the
// insert separately, so the prefix here must stay in step with it, or deletes and drops would miss
// the vectors written there.
std::string collection_of(std::string_view namespace_id) {
  return fmt::format("mem_{}", namespace_id);
}

// ---- item jobs

// The knowledge jobs' handles and the queue of the item jobs.
struct MemoryJobServices : IndexJobServices {
  std::shared_ptr<MemoryItemJobs> jobs;
};

// Fills the inherited part from the knowledge commands' services, then adds the item queues.
// Commands call this before they write, so a failure here leaves rows and index as they were.
ArgResult<MemoryJobServices> job_services(CommandContext& ctx) {
  MemoryJobServices services;
  static_cast<IndexJobServices&>(services) = TRY(knowledge_job_services(ctx));
  services.jobs = TRY(ctx.state<MemoryItemJobs>("jobs"));
  return services;
}

// Holds copies, because the job runs after the command has returned. The job embeds this text and
// does not read the item again; a later edit brings its own snapshot, queued behind this one under
// the same item id.
struct ItemSnapshot {
  std::string namespace_id;
  std::string item_id;
  std::string content;
  // The namespace's embedding provider at the time of submission, so a later change of provider
  // does not affect jobs already queued.
  std::string reference;
  std::optional<std::uint32_t> dimensions;
};

// Update and Reindex remove the item's old vectors first. Add has none yet, and Rebuild starts
// from a dropped collection. The kind also picks the log text and the isRebuild mark.
enum class JobKind { Add, Update, Rebuild, Reindex };

// One item's embedding, from its snapshot: the status and the event. An item
// deleted meanwhile keeps no vector.
void run_item_job(const MemoryJobServices& services, const ItemSnapshot& item, JobKind kind) {
  // A reference into the shared state, which the services captured by the job keep reachable for
  // the whole run.
  const core::DbPool& db = services.state->db;
  // The old vectors go before the new text is embedded, so if the embedding fails the item has no
  // vector for text it no longer holds.
  if (kind == JobKind::Update || kind == JobKind::Reindex) {
    if (auto lease = db.acquire())
      (void)core::delete_document_vectors(**lease, collection_of(item.namespace_id), item.item_id);
  }
  // Blocks until the embedding is made and stored. Blank content also counts as done, so such an
  // item ends as "ready" without a vector.
  auto done = index_memory_item(db, services.state->master_key,
                                {*services.registry, *services.builtin}, item.namespace_id,
                                item.item_id, item.content, item.reference, item.dimensions);
  std::optional<std::string> error;
  if (!done) {
    error = done.error().display();
    // The format is picked at run time, hence fmt::runtime below, which gives up the compile-time
    // check. All four texts must keep two placeholders, item id first and error second.
    const std::string_view line =
        kind == JobKind::Add       ? "Memory embedding failed for item {}: {}"
        : kind == JobKind::Update  ? "Memory re-embedding failed for item {}: {}"
        : kind == JobKind::Rebuild ? "Memory re-indexing failed for item {}: {}"
                                   : "Memory reindex failed for item {}: {}";
    base::log::error(kTarget, fmt::runtime(line), item.item_id, *error);
  }
  const std::string status = done ? "ready" : "failed";
  // On success the error is empty and is passed on as such, so a message from an earlier failed
  // run isn't repeated with the new status.
  auto written = core::set_memory_item_index_status(db, item.item_id, status, error);
  // NotFound means the row was deleted while the embedding ran. The delete command had already
  // removed the vectors it could see, so the one just written would be left without an item; it is
  // removed here. After a failed embedding there is nothing new to remove.
  if (!written && written.error().kind() == core::CoreError::Kind::NotFound && done) {
    if (auto lease = db.acquire())
      (void)core::delete_document_vectors(**lease, collection_of(item.namespace_id), item.item_id);
  }
  // Without an event sink the job still does its work; only the announcement is dropped. It comes
  // last, so a listener that reloads the item finds the status already written.
  if (services.events == nullptr) return;
  Json payload = Json::object();
  payload["itemId"] = item.item_id;
  payload["success"] = done.has_value();
  payload["status"] = status;
  // The key is present on success too, as null, whereas isRebuild appears only for a rebuild.
  payload["error"] = error ? Json(*error) : Json(nullptr);
  if (kind == JobKind::Rebuild) payload["isRebuild"] = true;
  services.events->emit(kMemoryItemIndexedEvent, payload);
}

void start_item_job(const MemoryJobServices& services, ItemSnapshot item, JobKind kind) {
  // Copied before the snapshot moves into the lambda. The order in which arguments are evaluated
  // isn't fixed, so reading item.item_id inside the call could yield a moved-from string.
  const std::string id = item.item_id;
  services.jobs->submit(
      id, [services, item = std::move(item), kind] { run_item_job(services, item, kind); });
}

// A rebuild: each item in turn through its item's queue, then the end event.
struct MemoryRebuild {
  // Shared state of one rebuild, handed from job to job. It owns the services and the snapshots,
  // so the chain can go on after the command has returned.
  MemoryJobServices services;
  std::string namespace_id;
  std::vector<ItemSnapshot> items;
  // Index of the next item to submit; when it equals items.size() the rebuild is over.
  std::size_t next = 0;
};

void rebuild_next(std::shared_ptr<MemoryRebuild> rebuild) {
  // Reached after the last item, or at once for a namespace with no items, so the end event comes
  // in that case too. With three items, next goes 0, 1, 2 through the jobs, and the call that
  // finds 3 emits it.
  if (rebuild->next == rebuild->items.size()) {
    if (rebuild->services.events != nullptr) {
      Json payload = Json::object();
      payload["namespaceId"] = rebuild->namespace_id;
      rebuild->services.events->emit(kMemoryRebuildCompleteEvent, payload);
    }
    return;
  }
  // The queue pointer and the id are taken out first, since the lambda's capture moves rebuild
  // away and leaves it null for this function.
  auto jobs = rebuild->services.jobs;
  const std::string id = rebuild->items[rebuild->next].item_id;
  // Using the item's own queue keeps the rebuild from running alongside an add, update or reindex
  // job for the same item; it waits its turn behind them.
  jobs->submit(id, [rebuild = std::move(rebuild)]() mutable {
    // next is advanced before the job body runs, and the snapshot reference stays valid because
    // items is not changed once the chain starts. The following item is submitted only after this
    // one has finished, so a rebuild embeds one item at a time.
    run_item_job(rebuild->services, rebuild->items[rebuild->next++], JobKind::Rebuild);
    rebuild_next(std::move(rebuild));
  });
}

// ---- namespaces

CommandResult list_memory_namespaces(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  auto rows = TRY(core::entity::find<MemoryNamespaceRow>()
                      .order_by(core::entity::col(&MemoryNamespaceRow::sort_order) + " ASC")
                      .all(*lease));
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(memory_namespace_to_json(core::memory_namespace_from_row(row)));
  return out;
}

CommandResult create_memory_namespace(CommandContext& ctx) {
  const CN input = TRY(ctx.read("input", read_create_namespace));
  auto state = TRY(ctx.app_state());
  // Parsed before the insert, so a mode that is refused leaves no row behind. What gets stored is
  // the parser's result, not the raw input.
  const std::string mode = TRY(core::parse_memory_activation_mode(input.activation_mode));
  const std::string id = core::new_uuid();
  core::entity::Active<MemoryNamespaceRow> row;
  row.set(&MemoryNamespaceRow::id, id);
  row.set(&MemoryNamespaceRow::name, input.name);
  row.set(&MemoryNamespaceRow::scope, input.scope);
  row.set(&MemoryNamespaceRow::embedding_provider, input.embedding_provider);
  row.set(&MemoryNamespaceRow::embedding_dimensions, input.embedding_dimensions);
  row.set(&MemoryNamespaceRow::retrieval_threshold, input.retrieval_threshold);
  row.set(&MemoryNamespaceRow::retrieval_top_k, input.retrieval_top_k);
  row.set(&MemoryNamespaceRow::icon_type, input.icon_type);
  row.set(&MemoryNamespaceRow::icon_value, input.icon_value);
  // New namespaces start at 0 and thus share that position with others until a reorder or an
  // update assigns another.
  row.set(&MemoryNamespaceRow::sort_order, 0);
  row.set(&MemoryNamespaceRow::activation_mode, mode);
  row.set(&MemoryNamespaceRow::migration_review_required, 0);
  {
    // The block gives the lease back before the final read, which takes the pool and not this
    // lease.
    auto lease = TRY(state->db.acquire());
    TRY(core::entity::insert(*lease, row));
  }
  return memory_namespace_to_json(TRY(core::get_memory_namespace(state->db, id)));
}

CommandResult update_memory_namespace(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  const UN in = TRY(ctx.read("input", read_update_namespace));
  auto state = TRY(ctx.app_state());
  {
    auto lease = TRY(state->db.acquire());
    auto stored = TRY(core::entity::find_by_id<MemoryNamespaceRow>(*lease, id));
    if (!stored)
      return std::unexpected(CommandError(core::CoreError::not_found("MemoryNamespace " + id)));
    using R = MemoryNamespaceRow;
    // Starts from the stored row with no column marked as changed; the calls to set below decide
    // what the update writes.
    auto row = core::entity::Active<R>::unchanged(*stored);
    if (in.name) row.set(&R::name, *in.name);
    if (in.update_embedding_provider) row.set(&R::embedding_provider, in.embedding_provider);
    if (in.update_embedding_dimensions) row.set(&R::embedding_dimensions, in.embedding_dimensions);
    if (in.update_retrieval_threshold) row.set(&R::retrieval_threshold, in.retrieval_threshold);
    if (in.update_retrieval_top_k) row.set(&R::retrieval_top_k, in.retrieval_top_k);
    if (in.update_icon) {
      row.set(&R::icon_type, in.icon_type);
      row.set(&R::icon_value, in.icon_value);
    }
    if (in.sort_order) row.set(&R::sort_order, *in.sort_order);
    if (in.update_activation_mode)
      row.set(&R::activation_mode, TRY(core::parse_memory_activation_mode(in.activation_mode)));
    if (in.update_migration_review_required)
      row.set(&R::migration_review_required, in.migration_review_required == true ? 1 : 0);
    TRY(core::entity::update(*lease, row));
  }
  return memory_namespace_to_json(TRY(core::get_memory_namespace(state->db, id)));
}

CommandResult delete_memory_namespace(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  // The count of deleted rows tells whether the namespace existed, so deleting the same id twice
  // reports not found the second time.
  if (TRY(core::entity::delete_by_id<MemoryNamespaceRow>(*lease, id)) == 0)
    return std::unexpected(CommandError(core::CoreError::not_found("MemoryNamespace " + id)));
  return Json(nullptr);
}

CommandResult reorder_memory_namespaces(CommandContext& ctx) {
  const std::vector<std::string> ids = TRY(ctx.string_list("namespaceIds"));
  auto state = TRY(ctx.app_state());
  auto lease = TRY(state->db.acquire());
  // The list index becomes the sort order. The note has no namespace row, so its pseudo id goes to
  // a setter of its own: "a", "tarsk-memory-l1", "b" gives a 0, the note 1 and b 2. The first
  // error ends the loop and is returned.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto position = static_cast<std::int32_t>(i);
    auto done = ids[i] == kMemoryL1PseudoId
                    ? core::set_memory_l1_sort_order(*lease, position)
                    : core::set_namespace_sort_order(*lease, ids[i], position);
    if (!done) return std::unexpected(CommandError(core::CoreError(done.error())));
  }
  return Json(nullptr);
}

// ---- items

CommandResult list_memory_items(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  auto state = TRY(ctx.app_state());
  Json out = Json::array();
  for (const auto& item : TRY(core::list_memory_items_of_namespace(state->db, namespace_id)))
    out.push_back(memory_item_to_json(item));
  return out;
}

CommandResult add_memory_item(CommandContext& ctx) {
  const CI input = TRY(ctx.read("input", read_create_item));
  const MemoryJobServices services = TRY(job_services(ctx));
  const core::DbPool& db = services.state->db;
  // Only the check matters here: an unknown namespace is reported before anything is inserted.
  TRY(core::get_memory_namespace(db, input.namespace_id));
  const std::string id = core::new_uuid();
  core::MemoryItem item;
  {
    core::entity::Active<MemoryItemRow> row;
    row.set(&MemoryItemRow::id, id);
    row.set(&MemoryItemRow::namespace_id, input.namespace_id);
    row.set(&MemoryItemRow::title, input.title);
    row.set(&MemoryItemRow::content, input.content);
    row.set(&MemoryItemRow::source, input.source.value_or("manual"));
    auto lease = TRY(db.acquire());
    TRY(core::entity::insert(*lease, row));
    // Read back on the same lease to get the columns the insert left unset, such as the index
    // status and the update time.
    auto stored = TRY(core::entity::find_by_id<MemoryItemRow>(*lease, id));
    if (!stored) return std::unexpected(item_not_found(id));
    item = std::move(*stored);
  }
  const core::MemoryNamespace ns = TRY(core::get_memory_namespace(db, item.namespace_id));
  // No provider means no job and no event; the status in the answer is final.
  if (!ns.embedding_provider) {
    (void)core::set_memory_item_index_status(db, id, "skipped", std::nullopt);
    item.index_status = "skipped";
    return memory_item_to_json(item);
  }
  (void)core::set_memory_item_index_status(db, id, "indexing", std::nullopt);
  // Submitted only after "indexing" has been written. The other way round, a quick job could store
  // "ready" and then have it overwritten.
  start_item_job(services,
                 {ns.id, id, item.content, *ns.embedding_provider, namespace_dimensions(ns)},
                 JobKind::Add);
  // The item was read before the status changed, so the copy is brought up to date by hand.
  item.index_status = "indexing";
  return memory_item_to_json(item);
}

CommandResult update_memory_item(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  const std::string id = TRY(ctx.string("id"));
  const UI input = TRY(ctx.read("input", read_update_item));
  const MemoryJobServices services = TRY(job_services(ctx));
  const core::DbPool& db = services.state->db;
  core::MemoryItem item;
  {
    auto lease = TRY(db.acquire());
    auto stored = TRY(core::entity::find_by_id<MemoryItemRow>(*lease, id));
    if (!stored) return std::unexpected(item_not_found(id));
    auto row = core::entity::Active<MemoryItemRow>::unchanged(*stored);
    if (input.title) row.set(&MemoryItemRow::title, *input.title);
    // Only the content is embedded, so a new title alone neither touches the index status nor
    // starts a job.
    if (input.content) {
      row.set(&MemoryItemRow::content, *input.content);
      // Goes out in the same update as the text, so the row never pairs new content with the old
      // "ready". Without a provider it stays "pending".
      row.set(&MemoryItemRow::index_status, std::string("pending"));
    }
    // Set on any successful update, even when the input names no field.
    row.set(&MemoryItemRow::updated_at, core::memory_timestamp_now());
    TRY(core::entity::update(*lease, row));
    auto reread = TRY(core::entity::find_by_id<MemoryItemRow>(*lease, id));
    if (!reread) return std::unexpected(item_not_found(id));
    item = std::move(*reread);
  }
  if (!input.content) return memory_item_to_json(item);
  const core::MemoryNamespace ns = TRY(core::get_memory_namespace(db, namespace_id));
  if (!ns.embedding_provider) return memory_item_to_json(item);
  (void)core::set_memory_item_index_status(db, id, "indexing", std::nullopt);
  start_item_job(services,
                 {namespace_id, id, item.content, *ns.embedding_provider, namespace_dimensions(ns)},
                 JobKind::Update);
  item.index_status = "indexing";
  return memory_item_to_json(item);
}

CommandResult delete_memory_item(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  // Both deletes share this lease, vectors first and then the row. A job still running for the
  // item finds the row gone when it writes its status and removes its own vector.
  auto lease = TRY(state->db.acquire());
  (void)core::delete_document_vectors(*lease, collection_of(namespace_id), id);
  if (TRY(core::entity::delete_by_id<MemoryItemRow>(*lease, id)) == 0)
    return std::unexpected(item_not_found(id));
  return Json(nullptr);
}

// ---- the always-on note

CommandResult get_memory_l1(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  return memory_l1_to_json(TRY(core::get_memory_l1_record(state->db)));
}

CommandError l1_error(std::string_view code, Json args) {
  return CommandError(core::CoreError::coded(code, args));
}

CommandResult save_memory_l1(CommandContext& ctx) {
  const SL input = TRY(ctx.read("input", read_save_l1));
  // Counts bytes, not characters, so accented letters in UTF-8 weigh more than one. Exactly 5000
  // bytes pass and 5001 are refused, before the database is touched.
  if (input.markdown.size() > kMemoryL1MaxBytes) {
    return std::unexpected(l1_error("MEMORY_L1_TOO_LARGE", Json{{"limit", kMemoryL1MaxBytes},
                                                                {"bytes", input.markdown.size()}}));
  }
  auto state = TRY(ctx.app_state());
  const core::MemoryL1Save save =
      TRY(core::save_memory_l1_record(state->db, input.enabled, input.markdown, input.revision));
  using Outcome = core::MemoryL1Save::Outcome;
  if (save.outcome == Outcome::Missing)
    return std::unexpected(l1_error("MEMORY_L1_READ_FAILED", {{"reason", "missing"}}));
  // Both revisions go back to the caller: a save based on 3 while 4 is stored reports expected 3
  // and actual 4, enough to reload and merge.
  if (save.outcome == Outcome::Conflict) {
    return std::unexpected(
        l1_error("MEMORY_L1_REVISION_CONFLICT",
                 Json{{"expected", input.revision}, {"actual", save.stored_revision}}));
  }
  // Read again so that the answer carries the stored revision, which the next save has to send.
  return memory_l1_to_json(TRY(core::get_memory_l1_record(state->db)));
}

// ---- the namespace's index

CommandResult clear_memory_index(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  auto state = TRY(ctx.app_state());
  {
    auto lease = TRY(state->db.acquire());
    core::drop_vector_collection(*lease, collection_of(namespace_id));
  }
  // Items go back to "pending" because their vectors went with the collection. No job is started;
  // a rebuild or reindex does that.
  for (const auto& item : TRY(core::list_memory_items_of_namespace(state->db, namespace_id)))
    (void)core::set_memory_item_index_status(state->db, item.id, "pending", std::nullopt);
  return Json(nullptr);
}

CommandResult rebuild_memory_index(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  MemoryJobServices services = TRY(job_services(ctx));
  const core::DbPool& db = services.state->db;
  const core::MemoryNamespace ns = TRY(core::get_memory_namespace(db, namespace_id));
  // Checked before the drop, so a namespace without a provider keeps the vectors it has.
  if (!ns.embedding_provider)
    return std::unexpected(CommandError(std::string(kNoEmbeddingProvider)));
  {
    auto lease = TRY(db.acquire());
    core::drop_vector_collection(*lease, collection_of(namespace_id));
  }
  auto rebuild = std::make_shared<MemoryRebuild>();
  rebuild->namespace_id = namespace_id;
  // All items are marked and copied before the first job starts, so items still waiting show
  // "indexing" too. Items added after this point are not part of the rebuild and bring their own
  // job.
  for (const auto& item : TRY(core::list_memory_items_of_namespace(db, namespace_id))) {
    (void)core::set_memory_item_index_status(db, item.id, "indexing", std::nullopt);
    rebuild->items.push_back(
        {namespace_id, item.id, item.content, *ns.embedding_provider, namespace_dimensions(ns)});
  }
  rebuild->services = std::move(services);
  // Only starts the chain. Failures of single items show up in their status and events, not in
  // this command's result.
  rebuild_next(std::move(rebuild));
  return Json(nullptr);
}

CommandResult reindex_memory_item(CommandContext& ctx) {
  const std::string namespace_id = TRY(ctx.string("namespaceId"));
  const std::string item_id = TRY(ctx.string("itemId"));
  const MemoryJobServices services = TRY(job_services(ctx));
  const core::DbPool& db = services.state->db;
  const core::MemoryNamespace ns = TRY(core::get_memory_namespace(db, namespace_id));
  if (!ns.embedding_provider)
    return std::unexpected(CommandError(std::string(kNoEmbeddingProvider)));
  // Searching within the namespace's own items means an id that belongs to another namespace ends
  // as "Item not found". The old vectors are removed by the job, not here.
  for (const auto& item : TRY(core::list_memory_items_of_namespace(db, namespace_id))) {
    if (item.id != item_id) continue;
    (void)core::set_memory_item_index_status(db, item_id, "indexing", std::nullopt);
    start_item_job(
        services,
        {namespace_id, item_id, item.content, *ns.embedding_provider, namespace_dimensions(ns)},
        JobKind::Reindex);
    return Json(nullptr);
  }
  return std::unexpected(CommandError("Item not found"));
}

}  // namespace

Json memory_namespace_to_json(const core::MemoryNamespace& ns) {
  Json out = Json::object();
  out["id"] = ns.id;
  out["name"] = ns.name;
  out["scope"] = ns.scope;
  out["embeddingProvider"] = json::optional_json(ns.embedding_provider);
  out["embeddingDimensions"] = json::optional_json(ns.embedding_dimensions);
  // Has its own helper for floats: plainly widened to double, 0.7f would print as 0.699999988.
  out["retrievalThreshold"] = json::optional_f32_json(ns.retrieval_threshold);
  out["retrievalTopK"] = json::optional_json(ns.retrieval_top_k);
  out["iconType"] = json::optional_json(ns.icon_type);
  out["iconValue"] = json::optional_json(ns.icon_value);
  out["sortOrder"] = ns.sort_order;
  out["activationMode"] = ns.activation_mode;
  out["migrationReviewRequired"] = ns.migration_review_required;
  return out;
}

Json memory_item_to_json(const core::MemoryItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["namespaceId"] = item.namespace_id;
  out["title"] = item.title;
  out["content"] = item.content;
  out["source"] = item.source;
  out["indexStatus"] = item.index_status;
  out["indexError"] = json::optional_json(item.index_error);
  out["updatedAt"] = item.updated_at;
  return out;
}

Json memory_l1_to_json(const core::MemoryL1Record& note) {
  Json out = Json::object();
  out["enabled"] = note.enabled;
  out["markdown"] = note.markdown;
  // Clients keep this number and send it back with their next save.
  out["revision"] = note.revision;
  out["sortOrder"] = note.sort_order;
  out["updatedAt"] = note.updated_at;
  return out;
}

// The handlers have internal linkage, so other files reach them only through this list. The
// strings are the names callers use, and a new handler needs an entry here.
std::vector<CommandSpec> memory_commands() {
  return {
      task_command("list_memory_namespaces", list_memory_namespaces),
      task_command("create_memory_namespace", create_memory_namespace),
      task_command("update_memory_namespace", update_memory_namespace),
      task_command("delete_memory_namespace", delete_memory_namespace),
      task_command("reorder_memory_namespaces", reorder_memory_namespaces),
      task_command("list_memory_items", list_memory_items),
      task_command("add_memory_item", add_memory_item),
      task_command("update_memory_item", update_memory_item),
      task_command("delete_memory_item", delete_memory_item),
      task_command("get_memory_l1", get_memory_l1),
      task_command("save_memory_l1", save_memory_l1),
      task_command("clear_memory_index", clear_memory_index),
      task_command("rebuild_memory_index", rebuild_memory_index),
      task_command("reindex_memory_item", reindex_memory_item),
  };
}

}  // namespace tarsk::app
