-- table acp_messages on acp_messages
CREATE TABLE "acp_messages" ( "id" varchar NOT NULL PRIMARY KEY, "thread_id" varchar NOT NULL, "role" varchar NOT NULL, "content" text NOT NULL, "status" varchar NULL, "attachments_json" text NULL, "meta_json" text NULL, "created_at" varchar NOT NULL );

-- index idx_acp_messages_thread_id on acp_messages
CREATE INDEX "idx_acp_messages_thread_id" ON "acp_messages" ("thread_id");

-- index sqlite_autoindex_acp_messages_1 on acp_messages

-- table acp_projects on acp_projects
CREATE TABLE "acp_projects" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "root_path" varchar NOT NULL, "created_at" varchar NOT NULL, "updated_at" varchar NOT NULL, "last_opened_at" varchar NULL , "sort_order" integer NOT NULL DEFAULT 0, "kind" varchar NOT NULL DEFAULT 'project');

-- index sqlite_autoindex_acp_projects_1 on acp_projects

-- table acp_threads on acp_threads
CREATE TABLE "acp_threads" ( "id" varchar NOT NULL PRIMARY KEY, "project_id" varchar NOT NULL, "agent_id" varchar NOT NULL, "title" varchar NOT NULL, "acp_session_id" varchar NULL, "runtime_status" varchar NOT NULL DEFAULT 'idle', "mode_id" varchar NULL, "created_at" varchar NOT NULL, "updated_at" varchar NOT NULL , "is_pinned" integer NOT NULL DEFAULT 0, "sort_order" integer NOT NULL DEFAULT 0);

-- index idx_acp_threads_project_id on acp_threads
CREATE INDEX "idx_acp_threads_project_id" ON "acp_threads" ("project_id");

-- index sqlite_autoindex_acp_threads_1 on acp_threads

-- table agent_sessions on agent_sessions
CREATE TABLE "agent_sessions" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "cwd" varchar NULL, "permission_mode" varchar NOT NULL DEFAULT 'default', "runtime_status" varchar NOT NULL DEFAULT 'idle', "sdk_context_json" text NULL, "total_tokens" integer NOT NULL DEFAULT 0, "total_cost_usd" double NOT NULL DEFAULT 0, "created_at" varchar NOT NULL, "updated_at" varchar NOT NULL , "sdk_context_backup_json" text NULL);

-- index sqlite_autoindex_agent_sessions_1 on agent_sessions

-- table apps on apps
CREATE TABLE "apps" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "description" varchar NOT NULL DEFAULT '', "icon" varchar NOT NULL DEFAULT '🤖', "icon_color" varchar NOT NULL DEFAULT '#22c55e', "system_prompt" varchar NOT NULL, "default_model_id" varchar NULL, "default_provider_id" varchar NULL, "temperature" float NULL, "max_tokens" integer NULL, "top_p" float NULL, "category_id" varchar NULL, "is_favorite" integer NOT NULL DEFAULT 0, "variables" varchar NOT NULL DEFAULT '[]', "search_policy_json" varchar NULL, "tool_binding_json" varchar NULL, "knowledge_binding_json" varchar NULL, "memory_policy_json" varchar NULL, "created_at" integer NOT NULL, "updated_at" integer NOT NULL, FOREIGN KEY ("category_id") REFERENCES "categories" ("id") ON DELETE SET NULL );

-- index sqlite_autoindex_apps_1 on apps

-- table artifacts on artifacts
CREATE TABLE "artifacts" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "kind" varchar NOT NULL DEFAULT 'draft', "title" varchar NOT NULL, "content" varchar NOT NULL DEFAULT '', "format" varchar NOT NULL DEFAULT 'markdown', "pinned" integer NOT NULL DEFAULT 0, "updated_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_artifacts_conv on artifacts
CREATE INDEX "idx_artifacts_conv" ON "artifacts" ("conversation_id");

-- index idx_artifacts_pinned on artifacts
CREATE INDEX "idx_artifacts_pinned" ON "artifacts" ("pinned");

-- index sqlite_autoindex_artifacts_1 on artifacts

-- table backup_manifests on backup_manifests
CREATE TABLE "backup_manifests" ( "id" varchar NOT NULL PRIMARY KEY, "version" varchar NOT NULL, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, "encrypted" integer NOT NULL DEFAULT 0, "checksum" varchar NOT NULL, "object_counts_json" varchar NOT NULL DEFAULT '{}', "source_app_version" varchar NOT NULL, "file_path" varchar NULL, "file_size" bigint NOT NULL DEFAULT 0 , "home_id" text NULL);

-- index sqlite_autoindex_backup_manifests_1 on backup_manifests

-- table backup_targets on backup_targets
CREATE TABLE "backup_targets" ( "id" varchar NOT NULL PRIMARY KEY, "kind" varchar NOT NULL DEFAULT 'local', "config_json" varchar NOT NULL DEFAULT '{}' );

-- index idx_backup_targets_kind on backup_targets
CREATE INDEX "idx_backup_targets_kind" ON "backup_targets" ("kind");

-- index sqlite_autoindex_backup_targets_1 on backup_targets

-- table builtin_model_deletions on builtin_model_deletions
CREATE TABLE "builtin_model_deletions" ( "builtin_id" varchar NOT NULL, "model_id" varchar NOT NULL, "deleted_at" integer NOT NULL, PRIMARY KEY ("builtin_id", "model_id") );

-- index sqlite_autoindex_builtin_model_deletions_1 on builtin_model_deletions

-- table categories on categories
CREATE TABLE "categories" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "sort_order" integer NOT NULL DEFAULT 0 );

-- index sqlite_autoindex_categories_1 on categories

-- table context_packs on context_packs
CREATE TABLE "context_packs" ( "id" varchar NOT NULL PRIMARY KEY, "app_id" varchar NOT NULL, "name" varchar NOT NULL, "content" varchar NOT NULL DEFAULT '', "enabled_by_default" integer NOT NULL DEFAULT 1, FOREIGN KEY ("app_id") REFERENCES "apps" ("id") ON DELETE CASCADE );

-- index idx_context_packs_app on context_packs
CREATE INDEX "idx_context_packs_app" ON "context_packs" ("app_id");

-- index sqlite_autoindex_context_packs_1 on context_packs

-- table context_sources on context_sources
CREATE TABLE "context_sources" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "message_id" varchar NULL, "type" varchar NOT NULL, "ref_id" varchar NOT NULL, "title" varchar NOT NULL, "enabled" integer NOT NULL DEFAULT 1, "summary" varchar NULL, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_context_sources_conv on context_sources
CREATE INDEX "idx_context_sources_conv" ON "context_sources" ("conversation_id");

-- index idx_context_sources_msg on context_sources
CREATE INDEX "idx_context_sources_msg" ON "context_sources" ("message_id");

-- index sqlite_autoindex_context_sources_1 on context_sources

-- table conversation_branches on conversation_branches
CREATE TABLE "conversation_branches" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "parent_message_id" varchar NOT NULL, "branch_label" varchar NOT NULL, "branch_index" integer NOT NULL DEFAULT 0, "compared_message_ids_json" varchar NULL, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_conv_branches_parent on conversation_branches
CREATE INDEX "idx_conv_branches_parent" ON "conversation_branches" ("parent_message_id");

-- index sqlite_autoindex_conversation_branches_1 on conversation_branches

-- table conversation_categories on conversation_categories
CREATE TABLE "conversation_categories" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "icon_type" varchar NULL, "icon_value" varchar NULL, "sort_order" integer NOT NULL DEFAULT 0, "is_collapsed" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, "updated_at" integer NOT NULL , "system_prompt" text NULL, "default_provider_id" varchar NULL, "default_model_id" varchar NULL, "default_temperature" double NULL, "default_max_tokens" bigint NULL, "default_top_p" double NULL, "default_frequency_penalty" double NULL);

-- index sqlite_autoindex_conversation_categories_1 on conversation_categories

-- table conversation_summaries on conversation_summaries
CREATE TABLE "conversation_summaries" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "summary_text" varchar NOT NULL, "compressed_until_message_id" varchar NULL, "token_count" integer NULL, "model_used" varchar NULL, "created_at" integer NOT NULL, "updated_at" integer NOT NULL, "source_text" text NULL, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_conv_summaries_conv_id on conversation_summaries
CREATE INDEX "idx_conv_summaries_conv_id" ON "conversation_summaries" ("conversation_id");

-- index sqlite_autoindex_conversation_summaries_1 on conversation_summaries

-- table conversations on conversations
CREATE TABLE "conversations" ( "id" varchar NOT NULL PRIMARY KEY, "title" varchar NOT NULL, "model_id" varchar NOT NULL, "provider_id" varchar NOT NULL, "app_id" varchar NULL, "system_prompt" varchar NULL, "temperature" float NULL, "max_tokens" integer NULL, "top_p" float NULL, "frequency_penalty" float NULL, "message_count" integer NOT NULL DEFAULT 0, "is_pinned" integer NOT NULL DEFAULT 0, "is_archived" integer NOT NULL DEFAULT 0, "workspace_snapshot_json" varchar NOT NULL DEFAULT '{}', "active_branch_id" varchar NULL, "active_artifact_id" varchar NULL, "research_mode" integer NOT NULL DEFAULT 0, "search_enabled" integer NOT NULL DEFAULT 0, "search_provider_id" varchar NULL, "thinking_budget" integer NULL, "enabled_mcp_server_ids" varchar NOT NULL DEFAULT '[]', "enabled_knowledge_base_ids" varchar NOT NULL DEFAULT '[]', "enabled_memory_namespace_ids" varchar NOT NULL DEFAULT '[]', "created_at" integer NOT NULL, "updated_at" integer NOT NULL , "context_compression" integer NOT NULL DEFAULT 0, "category_id" varchar NULL, "parent_conversation_id" varchar NULL, "mode" varchar NOT NULL DEFAULT 'chat', "thinking_level" varchar NULL, "context_message_limit" integer NULL, "compression_keep_last_n" integer NULL, "context_strategy_override" text NULL, "sort_order" integer NOT NULL DEFAULT 0, "multi_model_display_mode_override" text NULL, "multi_model_targets_json" text NOT NULL DEFAULT '[]', "multi_model_continuation_mode" text NOT NULL DEFAULT 'selected', "tab_pin_order" integer NULL);

-- index idx_conversations_active_order on conversations
CREATE INDEX "idx_conversations_active_order" ON "conversations" ("is_archived", "is_pinned", "updated_at");

-- index idx_conversations_archived_order on conversations
CREATE INDEX "idx_conversations_archived_order" ON "conversations" ("is_archived", "updated_at");

-- index idx_conversations_category_active_root_sort on conversations
CREATE INDEX "idx_conversations_category_active_root_sort" ON "conversations" ("category_id", "is_archived", "parent_conversation_id", "sort_order");

-- index sqlite_autoindex_conversations_1 on conversations

-- table desktop_state on desktop_state
CREATE TABLE "desktop_state" ( "window_key" varchar NOT NULL PRIMARY KEY, "width" integer NOT NULL DEFAULT 1200, "height" integer NOT NULL DEFAULT 800, "x" integer NULL, "y" integer NULL, "maximized" integer NOT NULL DEFAULT 0, "visible" integer NOT NULL DEFAULT 1 );

-- index sqlite_autoindex_desktop_state_1 on desktop_state

-- table drawing_generations on drawing_generations
CREATE TABLE "drawing_generations" ( "id" varchar NOT NULL PRIMARY KEY, "parent_generation_id" varchar NULL, "provider_id" varchar NOT NULL, "key_id" varchar NOT NULL, "model_id" varchar NOT NULL, "api_kind" varchar NOT NULL, "action" varchar NOT NULL, "prompt" text NOT NULL, "parameters_json" text NOT NULL, "reference_file_ids_json" text NOT NULL, "source_image_ids_json" text NOT NULL, "mask_file_id" varchar NULL, "status" varchar NOT NULL, "error_message" text NULL, "response_id" varchar NULL, "usage_json" text NULL, "created_at" bigint NOT NULL, "completed_at" bigint NULL , "adapter_id" varchar NULL, "adapter_config_snapshot" text NULL, "remote_task_id" varchar NULL, "remote_status" varchar NULL, "opaque_state_json" text NULL, "poll_count" integer NULL, "consecutive_errors" integer NULL, "last_polled_at" bigint NULL, "deadline_at" bigint NULL);

-- index idx_drawing_generations_created_at on drawing_generations
CREATE INDEX "idx_drawing_generations_created_at" ON "drawing_generations" ("created_at");

-- index sqlite_autoindex_drawing_generations_1 on drawing_generations

-- table drawing_images on drawing_images
CREATE TABLE "drawing_images" ( "id" varchar NOT NULL PRIMARY KEY, "generation_id" varchar NOT NULL, "stored_file_id" varchar NOT NULL, "storage_path" varchar NOT NULL, "mime_type" varchar NOT NULL, "width" integer NULL, "height" integer NULL, "revised_prompt" text NULL, "created_at" bigint NOT NULL, FOREIGN KEY ("generation_id") REFERENCES "drawing_generations" ("id") ON DELETE CASCADE );

-- index idx_drawing_images_generation on drawing_images
CREATE INDEX "idx_drawing_images_generation" ON "drawing_images" ("generation_id");

-- index sqlite_autoindex_drawing_images_1 on drawing_images

-- table gateway_diagnostics on gateway_diagnostics
CREATE TABLE "gateway_diagnostics" ( "id" varchar NOT NULL PRIMARY KEY, "category" varchar NOT NULL, "status" varchar NOT NULL DEFAULT 'ok', "message" varchar NOT NULL, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP );

-- index idx_gateway_diagnostics_cat on gateway_diagnostics
CREATE INDEX "idx_gateway_diagnostics_cat" ON "gateway_diagnostics" ("category");

-- index idx_gateway_diagnostics_created on gateway_diagnostics
CREATE INDEX "idx_gateway_diagnostics_created" ON "gateway_diagnostics" ("created_at");

-- index sqlite_autoindex_gateway_diagnostics_1 on gateway_diagnostics

-- table gateway_keys on gateway_keys
CREATE TABLE "gateway_keys" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "key_hash" varchar NOT NULL UNIQUE, "key_prefix" varchar NOT NULL, "encrypted_key" varchar NULL, "enabled" integer NOT NULL DEFAULT 1, "created_at" integer NOT NULL, "last_used_at" integer NULL );

-- index sqlite_autoindex_gateway_keys_1 on gateway_keys

-- index sqlite_autoindex_gateway_keys_2 on gateway_keys

-- table gateway_request_logs on gateway_request_logs
CREATE TABLE "gateway_request_logs" ( "id" varchar NOT NULL PRIMARY KEY, "key_id" varchar NOT NULL, "key_name" varchar NOT NULL, "method" varchar NOT NULL, "path" varchar NOT NULL, "model" varchar NULL, "provider_id" varchar NULL, "status_code" integer NOT NULL, "duration_ms" integer NOT NULL, "request_tokens" integer NOT NULL DEFAULT 0, "response_tokens" integer NOT NULL DEFAULT 0, "error_message" varchar NULL, "created_at" integer NOT NULL );

-- index sqlite_autoindex_gateway_request_logs_1 on gateway_request_logs

-- table gateway_usage on gateway_usage
CREATE TABLE "gateway_usage" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "key_id" varchar NOT NULL, "provider_id" varchar NOT NULL, "model_id" varchar NULL, "request_tokens" integer NOT NULL DEFAULT 0, "response_tokens" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, FOREIGN KEY ("key_id") REFERENCES "gateway_keys" ("id") ON DELETE CASCADE );

-- table import_jobs on import_jobs
CREATE TABLE "import_jobs" ( "id" varchar NOT NULL PRIMARY KEY, "source_type" varchar NOT NULL, "status" varchar NOT NULL DEFAULT 'scanning', "summary_json" varchar NULL, "conflict_count" integer NOT NULL DEFAULT 0, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP );

-- index idx_import_jobs_created on import_jobs
CREATE INDEX "idx_import_jobs_created" ON "import_jobs" ("created_at");

-- index idx_import_jobs_status on import_jobs
CREATE INDEX "idx_import_jobs_status" ON "import_jobs" ("status");

-- index sqlite_autoindex_import_jobs_1 on import_jobs

-- table inline_media_failures on inline_media_failures
CREATE TABLE "inline_media_failures" ( "message_id" varchar NOT NULL PRIMARY KEY, "content_hash" varchar NOT NULL, "error" text NOT NULL, "updated_at" bigint NOT NULL, FOREIGN KEY ("message_id") REFERENCES "messages" ("id") ON DELETE CASCADE );

-- index sqlite_autoindex_inline_media_failures_1 on inline_media_failures

-- table knowledge_bases on knowledge_bases
CREATE TABLE "knowledge_bases" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "description" varchar NULL, "embedding_provider" varchar NULL, "enabled" integer NOT NULL DEFAULT 1 , "icon_type" varchar NULL, "icon_value" varchar NULL, "sort_order" integer NOT NULL DEFAULT 0, "embedding_dimensions" integer NULL, "retrieval_threshold" float NULL, "retrieval_top_k" integer NULL, "chunk_size" integer NULL, "chunk_overlap" integer NULL, "separator" varchar NULL, "rerank_provider" varchar NULL, "rerank_candidate_k" integer NULL, "index_concurrency" integer NULL, "index_interval_ms" integer NULL);

-- index idx_knowledge_bases_enabled on knowledge_bases
CREATE INDEX "idx_knowledge_bases_enabled" ON "knowledge_bases" ("enabled");

-- index sqlite_autoindex_knowledge_bases_1 on knowledge_bases

-- table knowledge_documents on knowledge_documents
CREATE TABLE "knowledge_documents" ( "id" varchar NOT NULL PRIMARY KEY, "knowledge_base_id" varchar NOT NULL, "title" varchar NOT NULL, "source_path" varchar NOT NULL, "mime_type" varchar NOT NULL, "size_bytes" integer NOT NULL DEFAULT 0, "indexing_status" varchar NOT NULL DEFAULT 'pending', "doc_type" varchar NOT NULL DEFAULT 'file', "index_error" varchar NULL, FOREIGN KEY ("knowledge_base_id") REFERENCES "knowledge_bases" ("id") ON DELETE CASCADE );

-- index idx_knowledge_documents_kb on knowledge_documents
CREATE INDEX "idx_knowledge_documents_kb" ON "knowledge_documents" ("knowledge_base_id");

-- index sqlite_autoindex_knowledge_documents_1 on knowledge_documents

-- table mcp_servers on mcp_servers
CREATE TABLE "mcp_servers" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "transport" varchar NOT NULL DEFAULT 'stdio', "command" varchar NULL, "args_json" varchar NULL, "endpoint" varchar NULL, "env_json" varchar NULL, "enabled" integer NOT NULL DEFAULT 1, "permission_policy" varchar NOT NULL DEFAULT 'ask', "source" varchar NOT NULL DEFAULT 'custom' , "discover_timeout_secs" integer NULL, "execute_timeout_secs" integer NULL, "headers_json" varchar NULL, "icon_type" varchar NULL, "icon_value" varchar NULL);

-- index idx_mcp_servers_enabled on mcp_servers
CREATE INDEX "idx_mcp_servers_enabled" ON "mcp_servers" ("enabled");

-- index sqlite_autoindex_mcp_servers_1 on mcp_servers

-- table memory_items on memory_items
CREATE TABLE "memory_items" ( "id" varchar NOT NULL PRIMARY KEY, "namespace_id" varchar NOT NULL, "title" varchar NOT NULL, "content" varchar NOT NULL, "source" varchar NOT NULL DEFAULT 'manual', "updated_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, "index_status" varchar NOT NULL DEFAULT 'pending', "index_error" varchar(1024) NULL, FOREIGN KEY ("namespace_id") REFERENCES "memory_namespaces" ("id") ON DELETE CASCADE );

-- index idx_memory_items_ns on memory_items
CREATE INDEX "idx_memory_items_ns" ON "memory_items" ("namespace_id");

-- index sqlite_autoindex_memory_items_1 on memory_items

-- table memory_l1 on memory_l1
CREATE TABLE "memory_l1" ( "id" text NOT NULL PRIMARY KEY, "enabled" integer NOT NULL DEFAULT 1, "markdown" text NOT NULL DEFAULT '', "revision" bigint NOT NULL DEFAULT 0, "updated_at" text NOT NULL , "sort_order" integer NOT NULL DEFAULT 0);

-- index sqlite_autoindex_memory_l1_1 on memory_l1

-- table memory_namespaces on memory_namespaces
CREATE TABLE "memory_namespaces" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "scope" varchar NOT NULL DEFAULT 'global', "app_id" varchar NULL, "embedding_provider" varchar NULL , "embedding_dimensions" integer NULL, "retrieval_threshold" float NULL, "retrieval_top_k" integer NULL, "icon_type" varchar NULL, "icon_value" varchar NULL, "sort_order" integer NOT NULL DEFAULT 0, "activation_mode" text NOT NULL DEFAULT 'tool_only', "migration_review_required" integer NOT NULL DEFAULT 0);

-- index idx_memory_namespaces_scope on memory_namespaces
CREATE INDEX "idx_memory_namespaces_scope" ON "memory_namespaces" ("scope");

-- index sqlite_autoindex_memory_namespaces_1 on memory_namespaces

-- table messages on messages
CREATE TABLE "messages" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "role" varchar NOT NULL, "content" varchar NOT NULL, "provider_id" varchar NULL, "model_id" varchar NULL, "token_count" integer NULL, "attachments" varchar NOT NULL DEFAULT '[]', "thinking" varchar NULL, "parent_message_id" varchar NULL, "version_index" integer NOT NULL DEFAULT 0, "is_active" integer NOT NULL DEFAULT 1, "branch_id" varchar NULL, "tool_calls_json" varchar NULL, "tool_call_id" varchar NULL, "created_at" integer NOT NULL, "prompt_tokens" integer NULL, "completion_tokens" integer NULL, "status" varchar NOT NULL DEFAULT 'complete', "tokens_per_second" double NULL, "first_token_latency_ms" bigint NULL, "order_anchor" integer NULL, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_messages_assistant_version_slot on messages
CREATE UNIQUE INDEX idx_messages_assistant_version_slot
ON messages (conversation_id, parent_message_id, version_index)
WHERE role = 'assistant'
AND parent_message_id IS NOT NULL
AND version_index >= 0;

-- index idx_messages_conv_active_order on messages
CREATE INDEX "idx_messages_conv_active_order" ON "messages" ("conversation_id", "is_active", "created_at", "order_anchor");

-- index idx_messages_conv_order on messages
CREATE INDEX "idx_messages_conv_order" ON "messages" ("conversation_id", "created_at", "order_anchor");

-- index idx_messages_conv_parent_role_version on messages
CREATE INDEX "idx_messages_conv_parent_role_version" ON "messages" ("conversation_id", "parent_message_id", "role", "version_index");

-- index idx_messages_conv_role_parent on messages
CREATE INDEX "idx_messages_conv_role_parent" ON "messages" ("conversation_id", "role", "parent_message_id");

-- index sqlite_autoindex_messages_1 on messages

-- trigger messages_ad on messages
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN INSERT INTO messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, old.content); END;

-- trigger messages_ai on messages
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;

-- trigger messages_au on messages
CREATE TRIGGER messages_au AFTER UPDATE OF content ON messages BEGIN INSERT INTO messages_fts(messages_fts, rowid, content) VALUES('delete', old.rowid, old.content); INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;

-- trigger messages_order_anchor on messages
CREATE TRIGGER messages_order_anchor AFTER INSERT ON messages WHEN new.order_anchor IS NULL BEGIN UPDATE messages SET order_anchor = CASE WHEN new.role = 'assistant' AND new.version_index >= 0 THEN COALESCE((SELECT question.rowid FROM messages AS question WHERE question.id = new.parent_message_id AND question.conversation_id = new.conversation_id), new.rowid) ELSE new.rowid END WHERE rowid = new.rowid; END;

-- table messages_fts on messages_fts
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content=messages, content_rowid=rowid, tokenize='unicode61');

-- table messages_fts_config on messages_fts_config
CREATE TABLE 'messages_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;

-- table messages_fts_data on messages_fts_data
CREATE TABLE 'messages_fts_data'(id INTEGER PRIMARY KEY, block BLOB);

-- table messages_fts_docsize on messages_fts_docsize
CREATE TABLE 'messages_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);

-- table messages_fts_idx on messages_fts_idx
CREATE TABLE 'messages_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;

-- table models on models
CREATE TABLE "models" ( "provider_id" varchar NOT NULL, "model_id" varchar NOT NULL, "name" varchar NOT NULL, "capabilities" varchar NOT NULL DEFAULT '[]', "max_tokens" integer NULL, "enabled" integer NOT NULL DEFAULT 1, "param_overrides" varchar NULL, "model_type" varchar NOT NULL DEFAULT 'chat', "group_name" varchar NULL, "image_config_json" text NULL, "max_output_tokens" bigint NULL, "metadata_state_json" text NULL, "aliases_json" text NULL, "icon" text NULL, PRIMARY KEY ("provider_id", "model_id"), FOREIGN KEY ("provider_id") REFERENCES "providers" ("id") ON DELETE CASCADE );

-- index sqlite_autoindex_models_1 on models

-- table program_policies on program_policies
CREATE TABLE "program_policies" ( "id" varchar NOT NULL PRIMARY KEY, "program_name" varchar NOT NULL UNIQUE, "allowed_provider_ids_json" varchar NOT NULL DEFAULT '[]', "allowed_model_ids_json" varchar NOT NULL DEFAULT '[]', "default_provider_id" varchar NULL, "default_model_id" varchar NULL, "rate_limit_per_minute" integer NULL );

-- index idx_program_policies_name on program_policies
CREATE UNIQUE INDEX "idx_program_policies_name" ON "program_policies" ("program_name");

-- index sqlite_autoindex_program_policies_1 on program_policies

-- index sqlite_autoindex_program_policies_2 on program_policies

-- table provider_keys on provider_keys
CREATE TABLE "provider_keys" ( "id" varchar NOT NULL PRIMARY KEY, "provider_id" varchar NOT NULL, "key_encrypted" varchar NOT NULL, "key_prefix" varchar NOT NULL DEFAULT '', "enabled" integer NOT NULL DEFAULT 1, "last_validated_at" integer NULL, "last_error" varchar NULL, "rotation_index" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, FOREIGN KEY ("provider_id") REFERENCES "providers" ("id") ON DELETE CASCADE );

-- index sqlite_autoindex_provider_keys_1 on provider_keys

-- table providers on providers
CREATE TABLE "providers" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "provider_type" varchar NOT NULL, "api_host" varchar NOT NULL, "api_path" varchar NULL, "enabled" integer NOT NULL DEFAULT 1, "proxy_config" varchar NULL, "sort_order" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, "updated_at" integer NOT NULL , "custom_headers" varchar NULL, "icon" varchar NULL, "builtin_id" varchar NULL, "aws_region" varchar NULL);

-- index sqlite_autoindex_providers_1 on providers

-- table remote_backup_uploads on remote_backup_uploads
CREATE TABLE "remote_backup_uploads" ( "id" text NOT NULL PRIMARY KEY, "service" text NOT NULL, "target" text NOT NULL, "file_name" text NOT NULL, "size" bigint NOT NULL, "home_id" text NOT NULL, "marker" text NOT NULL, "state" text NOT NULL, "recorded_at" text NOT NULL );

-- index idx_remote_backup_uploads_target on remote_backup_uploads
CREATE INDEX "idx_remote_backup_uploads_target" ON "remote_backup_uploads" ("service", "target");

-- index sqlite_autoindex_remote_backup_uploads_1 on remote_backup_uploads

-- table retrieval_hits on retrieval_hits
CREATE TABLE "retrieval_hits" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "message_id" varchar NOT NULL, "knowledge_base_id" varchar NOT NULL, "document_id" varchar NOT NULL, "chunk_ref" varchar NOT NULL, "score" float NOT NULL DEFAULT 0, "preview" varchar NOT NULL, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE, FOREIGN KEY ("knowledge_base_id") REFERENCES "knowledge_bases" ("id") ON DELETE CASCADE );

-- index idx_retrieval_hits_conv on retrieval_hits
CREATE INDEX "idx_retrieval_hits_conv" ON "retrieval_hits" ("conversation_id");

-- index idx_retrieval_hits_kb on retrieval_hits
CREATE INDEX "idx_retrieval_hits_kb" ON "retrieval_hits" ("knowledge_base_id");

-- index idx_retrieval_hits_msg on retrieval_hits
CREATE INDEX "idx_retrieval_hits_msg" ON "retrieval_hits" ("message_id");

-- index sqlite_autoindex_retrieval_hits_1 on retrieval_hits

-- table roles on roles
CREATE TABLE "roles" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "description" text NULL, "system_prompt" text NOT NULL, "opening_message" text NULL, "opening_questions_json" text NOT NULL DEFAULT '[]', "tags_json" text NOT NULL DEFAULT '[]', "avatar" varchar NULL, "avatar_type" varchar NULL, "avatar_value" text NULL, "temperature" double NULL, "top_p" double NULL, "source_kind" varchar NOT NULL DEFAULT 'local', "source_ref" varchar NULL, "created_at" bigint NOT NULL, "updated_at" bigint NOT NULL , "enabled_mcp_server_ids_json" text NOT NULL DEFAULT '[]', "enabled_skill_names_json" text NOT NULL DEFAULT '[]', "opening_questions_v2_json" text NULL, "enabled_knowledge_base_ids_json" text NOT NULL DEFAULT '[]', "enabled_memory_namespace_ids_json" text NOT NULL DEFAULT '[]');

-- index sqlite_autoindex_roles_1 on roles

-- table search_citations on search_citations
CREATE TABLE "search_citations" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "message_id" varchar NOT NULL, "title" varchar NOT NULL, "url" varchar NOT NULL, "snippet" varchar NULL, "provider_id" varchar NOT NULL, "rank" integer NOT NULL DEFAULT 0, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_search_citations_conv on search_citations
CREATE INDEX "idx_search_citations_conv" ON "search_citations" ("conversation_id");

-- index idx_search_citations_msg on search_citations
CREATE INDEX "idx_search_citations_msg" ON "search_citations" ("message_id");

-- index sqlite_autoindex_search_citations_1 on search_citations

-- table search_providers on search_providers
CREATE TABLE "search_providers" ( "id" varchar NOT NULL PRIMARY KEY, "name" varchar NOT NULL, "provider_type" varchar NOT NULL DEFAULT 'tavily', "endpoint" varchar NULL, "api_key_ref" varchar NULL, "enabled" integer NOT NULL DEFAULT 1, "region" varchar NULL, "language" varchar NULL, "safe_search" integer NULL, "result_limit" integer NOT NULL DEFAULT 10, "timeout_ms" integer NOT NULL DEFAULT 5000 );

-- index idx_search_providers_enabled on search_providers
CREATE INDEX "idx_search_providers_enabled" ON "search_providers" ("enabled");

-- index sqlite_autoindex_search_providers_1 on search_providers

-- table settings on settings
CREATE TABLE "settings" ( "key" varchar NOT NULL PRIMARY KEY, "value" varchar NOT NULL );

-- index sqlite_autoindex_settings_1 on settings

-- table skill_states on skill_states
CREATE TABLE "skill_states" ( "name" varchar NOT NULL PRIMARY KEY, "enabled" integer NOT NULL DEFAULT 1, "updated_at" integer NOT NULL );

-- index sqlite_autoindex_skill_states_1 on skill_states

-- table sqlite_sequence on sqlite_sequence
CREATE TABLE sqlite_sequence(name,seq);

-- table stored_files on stored_files
CREATE TABLE "stored_files" ( "id" varchar NOT NULL PRIMARY KEY, "hash" varchar NOT NULL, "original_name" varchar NOT NULL, "mime_type" varchar NOT NULL DEFAULT 'application/octet-stream', "size_bytes" integer NOT NULL, "storage_path" varchar NOT NULL, "conversation_id" varchar NULL, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE SET NULL );

-- index idx_stored_files_conversation on stored_files
CREATE INDEX "idx_stored_files_conversation" ON "stored_files" ("conversation_id");

-- index idx_stored_files_hash on stored_files
CREATE INDEX "idx_stored_files_hash" ON "stored_files" ("hash");

-- index sqlite_autoindex_stored_files_1 on stored_files

-- table tarsk_migrations on tarsk_migrations
CREATE TABLE "tarsk_migrations" ( "version" varchar NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL );

-- index sqlite_autoindex_tarsk_migrations_1 on tarsk_migrations

-- table tool_descriptors on tool_descriptors
CREATE TABLE "tool_descriptors" ( "id" varchar NOT NULL PRIMARY KEY, "server_id" varchar NOT NULL, "name" varchar NOT NULL, "description" varchar NULL, "input_schema_json" varchar NULL, FOREIGN KEY ("server_id") REFERENCES "mcp_servers" ("id") ON DELETE CASCADE );

-- index idx_tool_descriptors_server on tool_descriptors
CREATE INDEX "idx_tool_descriptors_server" ON "tool_descriptors" ("server_id");

-- index sqlite_autoindex_tool_descriptors_1 on tool_descriptors

-- table tool_executions on tool_executions
CREATE TABLE "tool_executions" ( "id" varchar NOT NULL PRIMARY KEY, "conversation_id" varchar NOT NULL, "message_id" varchar NULL, "server_id" varchar NOT NULL, "tool_name" varchar NOT NULL, "status" varchar NOT NULL DEFAULT 'pending', "input_preview" varchar NULL, "output_preview" varchar NULL, "error_message" varchar NULL, "duration_ms" integer NULL, "created_at" varchar NOT NULL DEFAULT CURRENT_TIMESTAMP, "approval_status" varchar NULL, FOREIGN KEY ("conversation_id") REFERENCES "conversations" ("id") ON DELETE CASCADE );

-- index idx_tool_executions_conv on tool_executions
CREATE INDEX "idx_tool_executions_conv" ON "tool_executions" ("conversation_id");

-- index idx_tool_executions_msg on tool_executions
CREATE INDEX "idx_tool_executions_msg" ON "tool_executions" ("message_id");

-- index idx_tool_executions_server on tool_executions
CREATE INDEX "idx_tool_executions_server" ON "tool_executions" ("server_id");

-- index sqlite_autoindex_tool_executions_1 on tool_executions

