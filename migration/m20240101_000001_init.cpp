/*
 * Creates and removes the first version of a SQLite schema through the SchemaManager it is handed.
 * Small helpers build column, table and index descriptions, the create functions pass these to the
 * manager group by group, and each group reports through Result<void>. Step ties the groups
 * together: up runs them in a fixed order and stops at the first failure, and down removes the
 * search objects and then the tables in the reverse of the creation order. No state is held here
 * between calls; whatever one step leaves for the next is in the database. The one Step object is
 * reached through the function at the bottom, as a const Migration.
 */
#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "migration/migration.hpp"

// The first schema of the application database: 32 tables, 29 indexes and the
// full-text index over message content with its three triggers. The up is one
// straight run of 65 statements; every one of them says IF NOT EXISTS, so a
// run that stopped partway can simply start again from the top.
namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20240101_000001 {

// Column shorthands: the declared type and the NULL / NOT NULL clause every
// column of this schema writes. Defaults, UNIQUE and keys are chained on.
Column varchar_not_null(std::string name) {
  // The Column made here is a temporary that dies at the end of the return statement, so the
  // helper returns by value. std::move turns the result of the chain into an rvalue, which lets
  // the returned Column be moved out of that temporary instead of copied. The other helpers with
  // the same shape rely on this too. A column built this way without a default must be given a
  // value by every INSERT.
  return std::move(Column(std::move(name)).string().not_null());
}
// A nullable column without a default may be left out of an INSERT and then reads as NULL, so
// readers of these columns have to handle NULL.
Column varchar_null(std::string name) { return std::move(Column(std::move(name)).string().null()); }
// Carries counts and sizes, flags stored as 0 or 1, and some times. Times come in two forms in
// this schema: integer columns the writer must fill, as in providers.created_at, and text columns
// filled by CURRENT_TIMESTAMP, as in tool_executions.created_at. The two cannot be compared or
// sorted together without a conversion.
Column integer_not_null(std::string name) {
  return std::move(Column(std::move(name)).integer().not_null());
}
// Keeps "no value" apart from 0, which matters for columns such as max_tokens or the window
// position, where 0 is a value in its own right.
Column integer_null(std::string name) {
  return std::move(Column(std::move(name)).integer().null());
}
// Used for backup_manifests.file_size only. SQLite stores up to 64 bits in an INTEGER column as
// well, so the plain integer size columns in other tables are not limited to 32 bits by their
// declared type.
Column bigint_not_null(std::string name) {
  return std::move(Column(std::move(name)).big_integer().not_null());
}
// Used for retrieval_hits.score only, where it is paired with a default of 0.0.
Column float_not_null(std::string name) {
  return std::move(Column(std::move(name)).float_().not_null());
}
// Used for sampling settings such as temperature and top_p. NULL means that the row sets nothing,
// which differs from a stored 0.0.
Column float_null(std::string name) { return std::move(Column(std::move(name)).float_().null()); }

// The text record id that keys most tables.
Column id_key() { return varchar_not_null("id").primary_key(); }

// IF NOT EXISTS compares the name only. If a table of that name is already there, SQLite leaves it
// as it is, even when its columns differ from the ones listed here. Editing a column in this file
// therefore changes new databases but not those that already have the table; these need a further
// migration that alters it.
Table table(std::string name) { return std::move(Table(std::move(name)).if_not_exists()); }

// A plain index over one column.
Index index(std::string name, std::string on_table, std::string column) {
  // Index names are shared by the whole SQLite database, not kept per table, so each name carries
  // a hint of its table. With IF NOT EXISTS, a reused name would be skipped silently and the
  // second index would never be created. The result is not unique unless the caller chains
  // unique() onto it, as program_policies does.
  return std::move(
      Index(std::move(name)).table(std::move(on_table)).col(std::move(column)).if_not_exists());
}

// Steps 1 to 3.
Result<void> create_provider_tables(SchemaManager& schema) {
  // Parent of provider_keys and models, whose rows go when their provider is deleted. SQLite
  // carries out such foreign key actions only on connections that have foreign_keys switched on.
  // Both time columns lack a default, so the writer supplies them on insert and sets updated_at
  // again on each change.
  TRY(schema.create_table(table("providers")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("provider_type"))
                              .col(varchar_not_null("api_host"))
                              .col(varchar_null("api_path"))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(varchar_null("proxy_config"))
                              .col(integer_not_null("sort_order").default_int(0))
                              .col(integer_not_null("created_at"))
                              .col(integer_not_null("updated_at"))));

  // A provider may have several keys. rotation_index is not unique and starts at 0, so three keys
  // added without a value all hold 0; a query that sorts by it needs a second column to get a
  // stable order. last_validated_at and last_error stay NULL until something writes them.
  TRY(schema.create_table(table("provider_keys")
                              .col(id_key())
                              .col(varchar_not_null("provider_id"))
                              .col(varchar_not_null("key_encrypted"))
                              .col(varchar_not_null("key_prefix").default_text(""))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(integer_null("last_validated_at"))
                              .col(varchar_null("last_error"))
                              .col(integer_not_null("rotation_index").default_int(0))
                              .col(integer_not_null("created_at"))
                              .references("provider_id", "providers", OnDelete::Cascade)));

  // A model id is unique within its provider only.
  return schema.create_table(table("models")
                                 .col(varchar_not_null("provider_id"))
                                 .col(varchar_not_null("model_id"))
                                 .col(varchar_not_null("name"))
                                 .col(varchar_not_null("capabilities").default_text("[]"))
                                 .col(integer_null("max_tokens"))
                                 .col(integer_not_null("enabled").default_int(1))
                                 .col(varchar_null("param_overrides"))
                                 .col(varchar_not_null("model_type").default_text("chat"))
                                 .col(varchar_null("group_name"))
                                 .primary_key({"provider_id", "model_id"})
                                 .references("provider_id", "providers", OnDelete::Cascade));
}

// Steps 4 to 7: conversations and messages, and the legacy categories and
// apps tables.
Result<void> create_conversation_tables(SchemaManager& schema) {
  // Only the columns are declared here, with no foreign keys: model_id, provider_id, app_id and
  // the active_ and search_ ids are plain text, so deleting a provider or an app neither removes
  // nor changes a conversation. The defaults '[]' and '{}' are valid JSON, so a new row can be
  // parsed without a special case for NULL. message_count is an ordinary column that no trigger of
  // this schema updates; it moves only when a statement sets it.
  TRY(schema.create_table(
      table("conversations")
          .col(id_key())
          .col(varchar_not_null("title"))
          .col(varchar_not_null("model_id"))
          .col(varchar_not_null("provider_id"))
          .col(varchar_null("app_id"))
          .col(varchar_null("system_prompt"))
          .col(float_null("temperature"))
          .col(integer_null("max_tokens"))
          .col(float_null("top_p"))
          .col(float_null("frequency_penalty"))
          .col(integer_not_null("message_count").default_int(0))
          .col(integer_not_null("is_pinned").default_int(0))
          .col(integer_not_null("is_archived").default_int(0))
          .col(varchar_not_null("workspace_snapshot_json").default_text("{}"))
          .col(varchar_null("active_branch_id"))
          .col(varchar_null("active_artifact_id"))
          .col(integer_not_null("research_mode").default_int(0))
          .col(integer_not_null("search_enabled").default_int(0))
          .col(varchar_null("search_provider_id"))
          .col(integer_null("thinking_budget"))
          .col(varchar_not_null("enabled_mcp_server_ids").default_text("[]"))
          .col(varchar_not_null("enabled_knowledge_base_ids").default_text("[]"))
          .col(varchar_not_null("enabled_memory_namespace_ids").default_text("[]"))
          .col(integer_not_null("created_at"))
          .col(integer_not_null("updated_at"))));

  // No integer primary key: the implicit rowid keys the full-text index.
  TRY(schema.create_table(table("messages")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_not_null("role"))
                              .col(varchar_not_null("content"))
                              .col(varchar_null("provider_id"))
                              .col(varchar_null("model_id"))
                              .col(integer_null("token_count"))
                              .col(varchar_not_null("attachments").default_text("[]"))
                              .col(varchar_null("thinking"))
                              .col(varchar_null("parent_message_id"))
                              .col(integer_not_null("version_index").default_int(0))
                              .col(integer_not_null("is_active").default_int(1))
                              .col(varchar_null("branch_id"))
                              .col(varchar_null("tool_calls_json"))
                              .col(varchar_null("tool_call_id"))
                              .col(integer_not_null("created_at"))
                              .references("conversation_id", "conversations", OnDelete::Cascade)));

  // Parent of apps. sort_order is not unique, so categories created with the default 0 tie when
  // sorted by it alone.
  TRY(schema.create_table(table("categories")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(integer_not_null("sort_order").default_int(0))));

  // category_id has to be nullable because deleting a category sets it to NULL; with NOT NULL that
  // delete would fail as soon as one app used the category. The default model and provider ids
  // have no foreign key and keep their text when the provider goes.
  return schema.create_table(table("apps")
                                 .col(id_key())
                                 .col(varchar_not_null("name"))
                                 .col(varchar_not_null("description").default_text(""))
                                 .col(varchar_not_null("icon").default_text("🤖"))
                                 .col(varchar_not_null("icon_color").default_text("#22c55e"))
                                 .col(varchar_not_null("system_prompt"))
                                 .col(varchar_null("default_model_id"))
                                 .col(varchar_null("default_provider_id"))
                                 .col(float_null("temperature"))
                                 .col(integer_null("max_tokens"))
                                 .col(float_null("top_p"))
                                 .col(varchar_null("category_id"))
                                 .col(integer_not_null("is_favorite").default_int(0))
                                 .col(varchar_not_null("variables").default_text("[]"))
                                 .col(varchar_null("search_policy_json"))
                                 .col(varchar_null("tool_binding_json"))
                                 .col(varchar_null("knowledge_binding_json"))
                                 .col(varchar_null("memory_policy_json"))
                                 .col(integer_not_null("created_at"))
                                 .col(integer_not_null("updated_at"))
                                 .references("category_id", "categories", OnDelete::SetNull));
}

// Steps 8 to 10: gateway keys and their usage, and the settings store.
Result<void> create_gateway_key_and_settings_tables(SchemaManager& schema) {
  // UNIQUE on key_hash rejects a second row with the same hash and also gives SQLite an index, so
  // finding a key by its hash needs no separate one. Deleting a key cascades to its gateway_usage
  // rows but leaves gateway_request_logs alone. encrypted_key may be NULL, so a row can hold the
  // hash and prefix without it.
  TRY(schema.create_table(table("gateway_keys")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("key_hash").unique())
                              .col(varchar_not_null("key_prefix"))
                              .col(varchar_null("encrypted_key"))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(integer_not_null("created_at"))
                              .col(integer_null("last_used_at"))));

  // The integer id is the row id; AUTOINCREMENT keeps ids of deleted rows
  // from coming back.
  TRY(schema.create_table(table("gateway_usage")
                              .col(integer_not_null("id").primary_key().auto_increment())
                              .col(varchar_not_null("key_id"))
                              .col(varchar_not_null("provider_id"))
                              .col(varchar_null("model_id"))
                              .col(integer_not_null("request_tokens").default_int(0))
                              .col(integer_not_null("response_tokens").default_int(0))
                              .col(integer_not_null("created_at"))
                              .references("key_id", "gateway_keys", OnDelete::Cascade)));

  // One row per setting, with both key and value as text. The primary key makes a plain INSERT of
  // an existing key fail, so a writer needs an update or an upsert. As value cannot be NULL, an
  // unset setting is a missing row.
  return schema.create_table(
      table("settings").col(varchar_not_null("key").primary_key()).col(varchar_not_null("value")));
}

// Steps 11 to 23: web search, MCP servers and tool runs.
Result<void> create_search_and_tool_tables(SchemaManager& schema) {
  // An INSERT that gives only id and name is enough: the row is then enabled, with a limit of 10
  // results and a timeout of 5000 ms. safe_search has no default, so NULL stays distinct from a
  // stored 0.
  TRY(schema.create_table(table("search_providers")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("provider_type").default_text("tavily"))
                              .col(varchar_null("endpoint"))
                              .col(varchar_null("api_key_ref"))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(varchar_null("region"))
                              .col(varchar_null("language"))
                              .col(integer_null("safe_search"))
                              .col(integer_not_null("result_limit").default_int(10))
                              .col(integer_not_null("timeout_ms").default_int(5000))));
  // CREATE INDEX fails when its table is missing, so every index in these functions comes after
  // the table it covers.
  TRY(schema.create_index(index("idx_search_providers_enabled", "search_providers", "enabled")));

  // The conversation is the only parent the database knows. message_id and provider_id are plain
  // text, so deleting one message or a search provider leaves the citation in place, while
  // deleting the conversation removes it.
  TRY(schema.create_table(table("search_citations")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_not_null("message_id"))
                              .col(varchar_not_null("title"))
                              .col(varchar_not_null("url"))
                              .col(varchar_null("snippet"))
                              .col(varchar_not_null("provider_id"))
                              .col(integer_not_null("rank").default_int(0))
                              .references("conversation_id", "conversations", OnDelete::Cascade)));
  // SQLite does not index the child side of a foreign key by itself. Without this index, each
  // deleted conversation would cost a scan of all citations to find the rows to cascade to.
  TRY(schema.create_index(
      index("idx_search_citations_conv", "search_citations", "conversation_id")));
  // Serves lookups by message; no foreign key depends on it.
  TRY(schema.create_index(index("idx_search_citations_msg", "search_citations", "message_id")));

  // One table holds both servers started by a command and servers reached at an endpoint, so
  // command, args_json, env_json and endpoint are all nullable. The database does not check that a
  // row has the columns its transport needs; that is up to the writer. A row with only id and name
  // is an enabled stdio server with the policy "ask".
  TRY(schema.create_table(table("mcp_servers")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("transport").default_text("stdio"))
                              .col(varchar_null("command"))
                              .col(varchar_null("args_json"))
                              .col(varchar_null("endpoint"))
                              .col(varchar_null("env_json"))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(varchar_not_null("permission_policy").default_text("ask"))
                              .col(varchar_not_null("source").default_text("custom"))));
  TRY(schema.create_index(index("idx_mcp_servers_enabled", "mcp_servers", "enabled")));

  // Descriptors live and die with their server, unlike the rows of tool_executions. Only id is
  // unique: the database accepts two rows with the same server_id and name, so code that refreshes
  // a server's tools must replace or match the old rows itself.
  TRY(schema.create_table(table("tool_descriptors")
                              .col(id_key())
                              .col(varchar_not_null("server_id"))
                              .col(varchar_not_null("name"))
                              .col(varchar_null("description"))
                              .col(varchar_null("input_schema_json"))
                              .references("server_id", "mcp_servers", OnDelete::Cascade)));
  // Lets the cascade from mcp_servers, and any listing of one server's tools, find the rows
  // without a full scan.
  TRY(schema.create_index(index("idx_tool_descriptors_server", "tool_descriptors", "server_id")));

  // server_id is plain text: executions outlive their server.
  TRY(schema.create_table(table("tool_executions")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_null("message_id"))
                              .col(varchar_not_null("server_id"))
                              .col(varchar_not_null("tool_name"))
                              .col(varchar_not_null("status").default_text("pending"))
                              .col(varchar_null("input_preview"))
                              .col(varchar_null("output_preview"))
                              .col(varchar_null("error_message"))
                              .col(integer_null("duration_ms"))
                              .col(varchar_not_null("created_at").default_current_timestamp())
                              .references("conversation_id", "conversations", OnDelete::Cascade)));
  // Used by the cascade when a conversation is deleted.
  TRY(schema.create_index(index("idx_tool_executions_conv", "tool_executions", "conversation_id")));
  // message_id may be NULL here, so an execution can be stored without a message. SQLite indexes
  // NULL entries too, so a search for IS NULL can use this index as well.
  TRY(schema.create_index(index("idx_tool_executions_msg", "tool_executions", "message_id")));
  // The ids found through this index may name servers that are already gone, so a join to
  // mcp_servers has to be an outer join to keep those rows. As the last statement of the group,
  // its Result is returned directly and becomes the result of the whole function.
  return schema.create_index(index("idx_tool_executions_server", "tool_executions", "server_id"));
}

// Steps 24 to 35: knowledge bases, retrieval and long-term memory.
Result<void> create_knowledge_and_memory_tables(SchemaManager& schema) {
  // Deleting a base reaches two child tables. A base with 3 documents and 40 retrieval hits loses
  // 44 rows in one DELETE: itself, the 3 documents and the 40 hits.
  TRY(schema.create_table(table("knowledge_bases")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_null("description"))
                              .col(varchar_null("embedding_provider"))
                              .col(integer_not_null("enabled").default_int(1))));
  TRY(schema.create_index(index("idx_knowledge_bases_enabled", "knowledge_bases", "enabled")));

  // A new document starts as "pending" with a size of 0. No CHECK limits indexing_status, so the
  // database accepts any text and a misspelled status is not caught here.
  TRY(schema.create_table(
      table("knowledge_documents")
          .col(id_key())
          .col(varchar_not_null("knowledge_base_id"))
          .col(varchar_not_null("title"))
          .col(varchar_not_null("source_path"))
          .col(varchar_not_null("mime_type"))
          .col(integer_not_null("size_bytes").default_int(0))
          .col(varchar_not_null("indexing_status").default_text("pending"))
          .references("knowledge_base_id", "knowledge_bases", OnDelete::Cascade)));
  // Supports the cascade from knowledge_bases and the listing of one base's documents.
  TRY(schema.create_index(
      index("idx_knowledge_documents_kb", "knowledge_documents", "knowledge_base_id")));

  // This table has two cascading parents, so a hit disappears when either its conversation or its
  // knowledge base is deleted, whichever goes first. document_id and message_id are not foreign
  // keys: a hit stays when only the document is deleted, and its preview can still be read from
  // the row itself.
  TRY(schema.create_table(
      table("retrieval_hits")
          .col(id_key())
          .col(varchar_not_null("conversation_id"))
          .col(varchar_not_null("message_id"))
          .col(varchar_not_null("knowledge_base_id"))
          .col(varchar_not_null("document_id"))
          .col(varchar_not_null("chunk_ref"))
          .col(float_not_null("score").default_real(0.0))
          .col(varchar_not_null("preview"))
          .references("conversation_id", "conversations", OnDelete::Cascade)
          .references("knowledge_base_id", "knowledge_bases", OnDelete::Cascade)));
  // Serves the cascade from conversations; the index on knowledge_base_id below does the same for
  // the other parent.
  TRY(schema.create_index(index("idx_retrieval_hits_conv", "retrieval_hits", "conversation_id")));
  TRY(schema.create_index(index("idx_retrieval_hits_msg", "retrieval_hits", "message_id")));
  // Without this index, deleting a knowledge base would scan the hits of all conversations.
  TRY(schema.create_index(index("idx_retrieval_hits_kb", "retrieval_hits", "knowledge_base_id")));

  // app_id is optional and not a foreign key, and nothing in the table links it to scope. The
  // database would accept a "global" namespace with an app_id, or another scope without one, so
  // the writer keeps the two consistent.
  TRY(schema.create_table(table("memory_namespaces")
                              .col(id_key())
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("scope").default_text("global"))
                              .col(varchar_null("app_id"))
                              .col(varchar_null("embedding_provider"))));
  TRY(schema.create_index(index("idx_memory_namespaces_scope", "memory_namespaces", "scope")));

  // The default of updated_at applies only when a row is inserted. A later UPDATE leaves the old
  // time in place unless the statement sets the column too. CURRENT_TIMESTAMP writes UTC text in
  // whole seconds, such as "2024-01-01 12:00:00".
  TRY(schema.create_table(table("memory_items")
                              .col(id_key())
                              .col(varchar_not_null("namespace_id"))
                              .col(varchar_not_null("title"))
                              .col(varchar_not_null("content"))
                              .col(varchar_not_null("source").default_text("manual"))
                              .col(varchar_not_null("updated_at").default_current_timestamp())
                              .references("namespace_id", "memory_namespaces", OnDelete::Cascade)));
  // Serves the cascade from memory_namespaces.
  return schema.create_index(index("idx_memory_items_ns", "memory_items", "namespace_id"));
}

// Steps 36 to 45: what hangs off a conversation (and the legacy context packs
// of apps).
Result<void> create_conversation_side_tables(SchemaManager& schema) {
  // As in memory_items, updated_at is filled on insert only and must be set by each later change.
  // conversations.active_artifact_id has no foreign key to this table, so deleting an artifact
  // does not clear that column.
  TRY(schema.create_table(table("artifacts")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_not_null("kind").default_text("draft"))
                              .col(varchar_not_null("title"))
                              .col(varchar_not_null("content").default_text(""))
                              .col(varchar_not_null("format").default_text("markdown"))
                              .col(integer_not_null("pinned").default_int(0))
                              .col(varchar_not_null("updated_at").default_current_timestamp())
                              .references("conversation_id", "conversations", OnDelete::Cascade)));
  TRY(schema.create_index(index("idx_artifacts_conv", "artifacts", "conversation_id")));
  // Covers pinned across all conversations. SQLite normally uses one index per table in a query,
  // so a search for the pinned artifacts of one conversation will usually go through either this
  // index or the one on conversation_id, not both.
  TRY(schema.create_index(index("idx_artifacts_pinned", "artifacts", "pinned")));

  // The only table that has apps as its parent, which is why it must be dropped before apps. A
  // pack is enabled by default unless the INSERT says otherwise.
  TRY(schema.create_table(table("context_packs")
                              .col(id_key())
                              .col(varchar_not_null("app_id"))
                              .col(varchar_not_null("name"))
                              .col(varchar_not_null("content").default_text(""))
                              .col(integer_not_null("enabled_by_default").default_int(1))
                              .references("app_id", "apps", OnDelete::Cascade)));
  TRY(schema.create_index(index("idx_context_packs_app", "context_packs", "app_id")));

  // ref_id stands beside a free-text type and has no foreign key, so the database checks neither
  // that the type is a known one nor that the id exists. Readers must expect an id that no longer
  // leads to a row. Only deleting the conversation removes these rows automatically.
  TRY(schema.create_table(table("context_sources")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_null("message_id"))
                              .col(varchar_not_null("type"))
                              .col(varchar_not_null("ref_id"))
                              .col(varchar_not_null("title"))
                              .col(integer_not_null("enabled").default_int(1))
                              .col(varchar_null("summary"))
                              .references("conversation_id", "conversations", OnDelete::Cascade)));
  TRY(schema.create_index(index("idx_context_sources_conv", "context_sources", "conversation_id")));
  TRY(schema.create_index(index("idx_context_sources_msg", "context_sources", "message_id")));

  // parent_message_id is plain text, so a branch stays when that message alone is deleted.
  // branch_index starts at 0 and is not unique per parent; a writer adding a second branch to the
  // same message must choose the next number itself.
  TRY(schema.create_table(table("conversation_branches")
                              .col(id_key())
                              .col(varchar_not_null("conversation_id"))
                              .col(varchar_not_null("parent_message_id"))
                              .col(varchar_not_null("branch_label"))
                              .col(integer_not_null("branch_index").default_int(0))
                              .col(varchar_null("compared_message_ids_json"))
                              .col(varchar_not_null("created_at").default_current_timestamp())
                              .references("conversation_id", "conversations", OnDelete::Cascade)));
  // Finds the branches that start at a given message.
  return schema.create_index(
      index("idx_conv_branches_parent", "conversation_branches", "parent_message_id"));
}

// Steps 46 to 51: backups and imports.
Result<void> create_backup_and_import_tables(SchemaManager& schema) {
  // file_path may be NULL and file_size starts at 0, so a manifest can be stored without a file.
  // version, checksum and source_app_version have no default and must be known at insert time.
  TRY(schema.create_table(table("backup_manifests")
                              .col(id_key())
                              .col(varchar_not_null("version"))
                              .col(varchar_not_null("created_at").default_current_timestamp())
                              .col(integer_not_null("encrypted").default_int(0))
                              .col(varchar_not_null("checksum"))
                              .col(varchar_not_null("object_counts_json").default_text("{}"))
                              .col(varchar_not_null("source_app_version"))
                              .col(varchar_null("file_path"))
                              .col(bigint_not_null("file_size").default_int(0))));

  // config_json holds the settings of a target as JSON text, so different kinds share one table
  // without extra columns. kind is not unique, which allows several targets of the same kind.
  TRY(schema.create_table(table("backup_targets")
                              .col(id_key())
                              .col(varchar_not_null("kind").default_text("local"))
                              .col(varchar_not_null("config_json").default_text("{}"))));
  TRY(schema.create_index(index("idx_backup_targets_kind", "backup_targets", "kind")));

  // A job starts in "scanning" with 0 conflicts and no summary, and it moves on only through
  // explicit updates. created_at is the only time kept, so the row does not show when a job ended.
  TRY(schema.create_table(table("import_jobs")
                              .col(id_key())
                              .col(varchar_not_null("source_type"))
                              .col(varchar_not_null("status").default_text("scanning"))
                              .col(varchar_null("summary_json"))
                              .col(integer_not_null("conflict_count").default_int(0))
                              .col(varchar_not_null("created_at").default_current_timestamp())));
  TRY(schema.create_index(index("idx_import_jobs_status", "import_jobs", "status")));
  // Ordering by this text column gives time order because CURRENT_TIMESTAMP has a fixed width and
  // puts the year first: "2024-01-09 23:59:59" sorts before "2024-01-10 00:00:00". A writer that
  // sets the column itself must use the same format or the order breaks.
  return schema.create_index(index("idx_import_jobs_created", "import_jobs", "created_at"));
}

// Steps 52 to 56: per-program gateway policies and the legacy diagnostics.
Result<void> create_program_policy_and_diagnostics_tables(SchemaManager& schema) {
  // At most one policy can exist per program name. The two allowed lists start as empty JSON
  // arrays rather than NULL, while rate_limit_per_minute starts as NULL, which a reader must tell
  // apart from a limit of 0. Provider and model ids are not checked against providers or models.
  TRY(schema.create_table(table("program_policies")
                              .col(id_key())
                              .col(varchar_not_null("program_name").unique())
                              .col(varchar_not_null("allowed_provider_ids_json").default_text("[]"))
                              .col(varchar_not_null("allowed_model_ids_json").default_text("[]"))
                              .col(varchar_null("default_provider_id"))
                              .col(varchar_null("default_model_id"))
                              .col(integer_null("rate_limit_per_minute"))));
  // Covers program_name a second time, next to the column's own UNIQUE.
  TRY(schema.create_index(
      index("idx_program_policies_name", "program_policies", "program_name").unique()));

  // Stands alone, without a foreign key in either direction, so no cascade ever shortens it; rows
  // stay until a statement deletes them.
  TRY(schema.create_table(table("gateway_diagnostics")
                              .col(id_key())
                              .col(varchar_not_null("category"))
                              .col(varchar_not_null("status").default_text("ok"))
                              .col(varchar_not_null("message"))
                              .col(varchar_not_null("created_at").default_current_timestamp())));
  TRY(schema.create_index(index("idx_gateway_diagnostics_cat", "gateway_diagnostics", "category")));
  // Allows reading by time, or deleting rows older than a given time, without a full scan.
  return schema.create_index(
      index("idx_gateway_diagnostics_created", "gateway_diagnostics", "created_at"));
}

// Steps 57 to 60: window state and stored files.
Result<void> create_desktop_and_file_tables(SchemaManager& schema) {
  // One row per window, found by window_key. x and y are nullable because 0 is a valid coordinate:
  // NULL says that no position was stored. A row with only the key describes a visible,
  // unmaximized window of 1200 by 800.
  TRY(schema.create_table(table("desktop_state")
                              .col(varchar_not_null("window_key").primary_key())
                              .col(integer_not_null("width").default_int(1200))
                              .col(integer_not_null("height").default_int(800))
                              .col(integer_null("x"))
                              .col(integer_null("y"))
                              .col(integer_not_null("maximized").default_int(0))
                              .col(integer_not_null("visible").default_int(1))));

  // A stored file outlives its conversation: the link is cleared, not cascaded.
  TRY(schema.create_table(
      table("stored_files")
          .col(id_key())
          .col(varchar_not_null("hash"))
          .col(varchar_not_null("original_name"))
          .col(varchar_not_null("mime_type").default_text("application/octet-stream"))
          .col(integer_not_null("size_bytes"))
          .col(varchar_not_null("storage_path"))
          .col(varchar_null("conversation_id"))
          .col(varchar_not_null("created_at").default_current_timestamp())
          .references("conversation_id", "conversations", OnDelete::SetNull)));
  // Deliberately left non-unique in effect: two rows may carry the same hash, for example one file
  // stored under two names, so a lookup by hash can return several rows.
  TRY(schema.create_index(index("idx_stored_files_hash", "stored_files", "hash")));
  // Used when a conversation is deleted, to find the files whose link has to be set to NULL.
  return schema.create_index(
      index("idx_stored_files_conversation", "stored_files", "conversation_id"));
}

// Step 61. key_id is plain text so that log rows outlive their key.
Result<void> create_gateway_request_log_table(SchemaManager& schema) {
  // key_name is stored next to key_id so that a log row can still be read after its key is
  // deleted. status_code and duration_ms are required and have no default, so a row can be
  // inserted only when both are known. Token counts fall back to 0, which makes a request without
  // counts look the same as one that used none.
  return schema.create_table(table("gateway_request_logs")
                                 .col(id_key())
                                 .col(varchar_not_null("key_id"))
                                 .col(varchar_not_null("key_name"))
                                 .col(varchar_not_null("method"))
                                 .col(varchar_not_null("path"))
                                 .col(varchar_null("model"))
                                 .col(varchar_null("provider_id"))
                                 .col(integer_not_null("status_code"))
                                 .col(integer_not_null("duration_ms"))
                                 .col(integer_not_null("request_tokens").default_int(0))
                                 .col(integer_not_null("response_tokens").default_int(0))
                                 .col(varchar_null("error_message"))
                                 .col(integer_not_null("created_at")));
}

// Steps 62 to 65: the external-content FTS5 index over messages.content, keyed
// by the messages rowid and kept up to date by triggers only. Rows that exist
// before the index is created are not indexed (no rebuild is issued).
constexpr std::array<std::string_view, 4> kMessageSearchSql = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, content=messages, "
    "content_rowid=rowid, tokenize='unicode61')",
    "CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN INSERT INTO "
    "messages_fts(rowid, content) VALUES (new.rowid, new.content); END",
    "CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN INSERT INTO "
    "messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, old.content); END",
    "CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF content ON messages BEGIN "
    "INSERT INTO messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, "
    "old.content); INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END",
};

// The index stores no copy of the text, so removing an entry means passing the old text to
// 'delete'. If row 7 changes from "red cat" to "blue cat", the update trigger first takes out
// "red" and "cat" for row 7, then adds "blue" and "cat"; without the first half, a search for
// "red" would still match row 7. Updates that leave content out, such as one of is_active, do not
// fire it. Messages removed by a cascade fire the delete trigger too.
Result<void> create_message_search_index(SchemaManager& schema) {
  // The array order matters: the virtual table comes before the triggers, because a message
  // written while a trigger existed without messages_fts would fail. The messages table itself
  // must already exist, since SQLite refuses a trigger on a missing table.
  for (std::string_view sql : kMessageSearchSql) TRY(schema.execute_raw_sql(sql));
  return {};
}

// The down removes the full-text objects first, then every table of the up,
// children before parents. Indexes go with their tables.
constexpr std::array<std::string_view, 4> kDropMessageSearchSql = {
    "DROP TRIGGER IF EXISTS messages_au",
    "DROP TRIGGER IF EXISTS messages_ad",
    "DROP TRIGGER IF EXISTS messages_ai",
    "DROP TABLE IF EXISTS messages_fts",
};

// A new table in the up needs its name here, ahead of every table it references, and the count
// raised. Too many names for the count do not compile, but too few do: the remaining entries
// become empty views and would reach drop_table as empty names. With foreign keys on, SQLite
// deletes a table's rows before dropping it, which would trigger actions in child tables; dropping
// provider_keys and models before providers leaves nothing to act on.
constexpr std::array<std::string_view, 32> kTablesInDropOrder = {
    "gateway_request_logs",
    "stored_files",
    "desktop_state",
    "gateway_diagnostics",
    "program_policies",
    "import_jobs",
    "backup_targets",
    "backup_manifests",
    "conversation_branches",
    "context_sources",
    "context_packs",
    "artifacts",
    "memory_items",
    "memory_namespaces",
    "retrieval_hits",
    "knowledge_documents",
    "knowledge_bases",
    "tool_executions",
    "tool_descriptors",
    "mcp_servers",
    "search_citations",
    "search_providers",
    "settings",
    "gateway_usage",
    "gateway_keys",
    "apps",
    "categories",
    "messages",
    "conversations",
    "models",
    "provider_keys",
    "providers",
};

// Has no data members of its own and only const methods, so one shared object can serve all
// callers.
class Step final : public Migration {
 public:
  // The view refers to a string literal, so it stays valid for the whole run of the program.
  std::string_view name() const override { return "m20240101_000001_init"; }

  // No transaction is opened here. If step 20 fails and the caller has not opened one, steps 1 to
  // 19 stay in the database, and the error goes back to the caller without the later groups being
  // tried.
  Result<void> up(SchemaManager& schema) const override {
    TRY(create_provider_tables(schema));                        // 1-3
    // Creates conversations, messages and apps, on which later groups build: conversations is a
    // parent in steps 11-23, 24-35, 36-45 and 57-60, and apps is a parent in 36-45.
    TRY(create_conversation_tables(schema));                    // 4-7
    TRY(create_gateway_key_and_settings_tables(schema));        // 8-10
    TRY(create_search_and_tool_tables(schema));                 // 11-23
    TRY(create_knowledge_and_memory_tables(schema));            // 24-35
    TRY(create_conversation_side_tables(schema));               // 36-45
    TRY(create_backup_and_import_tables(schema));               // 46-51
    TRY(create_program_policy_and_diagnostics_tables(schema));  // 52-56
    TRY(create_desktop_and_file_tables(schema));                // 57-60
    TRY(create_gateway_request_log_table(schema));              // 61
    // Depends on messages from steps 4-7. Coming last, it leaves all ordinary tables in place even
    // if FTS5 is not available and the virtual table cannot be created.
    return create_message_search_index(schema);                 // 62-65
  }

  // Removes all data along with the schema. Every drop tolerates a missing object, so a down that
  // stopped halfway can be run again, and it also works after an up that did not finish.
  Result<void> down(SchemaManager& schema) const override {
    // The triggers go before messages_fts, because while they exist any write to message content
    // would try to reach that table.
    for (std::string_view sql : kDropMessageSearchSql) TRY(schema.execute_raw_sql(sql));
    for (std::string_view name : kTablesInDropOrder) TRY(schema.drop_table(name, IfExists::Yes));
    return {};
  }
};

}  // namespace v20240101_000001

// The local static is built on the first call, and C++ guarantees that this happens once even if
// several threads call at the same time. Each call returns the same object, which lives until the
// program ends, so callers may keep the reference and must not delete it.
const Migration& m20240101_000001_init() {
  static const v20240101_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
