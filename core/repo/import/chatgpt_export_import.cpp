#include "core/repo/import/chatgpt_export_import.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/import_jobs.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/import/chatgpt_import.hpp"
#include "core/repo/import/import_media.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {

namespace {

entity::Active<ConversationRow> chatgpt_conversation_row(const ChatGptConversationRecord& record,
                                                         const std::string& provider_id,
                                                         const std::string& model_id,
                                                         std::int32_t message_count) {
  ConversationRow row;
  row.id = record.id;
  row.title = record.title;
  row.model_id = model_id;
  row.provider_id = provider_id;
  row.enabled_mcp_server_ids = "[]";
  row.enabled_knowledge_base_ids = "[]";
  row.enabled_memory_namespace_ids = "[]";
  row.message_count = message_count;
  row.created_at = record.created_at;
  row.updated_at = record.updated_at;
  row.workspace_snapshot_json = "{}";
  row.context_strategy_override = "raw_truncate";
  row.multi_model_targets_json = "[]";
  row.multi_model_continuation_mode = "selected";
  row.mode = "chat";
  return entity::Active<ConversationRow>::unchanged(std::move(row)).set_all();
}

entity::Active<MessageRow> chatgpt_message_row(const ChatGptMessageRecord& message,
                                               const std::string& conversation_id,
                                               const std::string& provider_id,
                                               const std::string& model_id,
                                               const std::optional<std::string>& parent) {
  MessageRow row;
  row.id = message.id;
  row.conversation_id = conversation_id;
  row.role = message.role;
  row.content = message.content;
  row.provider_id = provider_id;
  row.model_id = model_id;
  row.attachments = "[]";
  row.created_at = message.created_at;
  row.parent_message_id = parent;
  row.version_index = 0;
  row.is_active = 1;
  row.status = message.status;
  return entity::Active<MessageRow>::unchanged(std::move(row)).set_all();
}

}  // namespace

Result<ChatGptImportSummary> import_chatgpt_export_work(const DbPool& pool,
                                                        const std::filesystem::path& documents_root,
                                                        const std::filesystem::path& path) {
  auto lease = TRY(pool.acquire());
  base::sqlite::Connection& conn = *lease;
  const InlineMediaBeforeList before = TRY(inline_media_candidates(conn));
  const std::vector<ChatGptConversation> conversations = TRY(import_chatgpt_conversations(path));

  const AppSettings settings = load_settings_or_default(pool);
  const std::string provider_id = settings.default_provider_id.value_or("chatgpt-export");
  const std::string model_id = settings.default_model_id.value_or("unknown-model");

  ChatGptImportSummary summary;
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  for (std::size_t index = 0; index < conversations.size(); ++index) {
    ChatGptConversationRecord record = chatgpt_conversation_to_records(conversations[index], index);
    summary.warnings.insert(summary.warnings.end(), record.warnings.begin(), record.warnings.end());
    if (record.messages.empty()) continue;
    if (TRY(entity::find_by_id<ConversationRow>(conn, record.id))) {
      ++summary.skipped_duplicate_conversation_count;
      continue;
    }
    // Messages stored already (one exported message shared by two
    // conversations of a branched chat) are left where they are.
    std::vector<const ChatGptMessageRecord*> fresh;
    for (const ChatGptMessageRecord& message : record.messages) {
      if (!TRY(entity::find_by_id<MessageRow>(conn, message.id))) fresh.push_back(&message);
    }
    if (fresh.empty()) continue;
    TRY(entity::insert(conn, chatgpt_conversation_row(record, provider_id, model_id,
                                                      static_cast<std::int32_t>(fresh.size()))));
    ++summary.imported_conversation_count;
    std::optional<std::string> parent;
    for (const ChatGptMessageRecord* message : fresh) {
      TRY(entity::insert(conn,
                         chatgpt_message_row(*message, record.id, provider_id, model_id, parent)));
      parent = message->id;
      ++summary.imported_message_count;
    }
  }

  ImportJobRow job;
  job.id = new_uuid();
  job.source_type = std::string(import_source_type::kChatgptExport);
  job.status = std::string(import_job_status::kSuccess);
  job.summary_json = base::json::compact(import_summary_to_json(summary));
  job.conflict_count = static_cast<std::int32_t>(summary.skipped_duplicate_conversation_count);
  job.created_at = base::time::format_sqlite_utc(base::time::now_unix_seconds());
  TRY(entity::insert(conn, entity::Active<ImportJobRow>::unchanged(std::move(job)).set_all()));
  TRY(tx.commit());

  import_media_into_warnings(conn, documents_root, before, summary.warnings);
  return summary;
}

}  // namespace tarsk::core
