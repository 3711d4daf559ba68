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
#include "core/repo/import/import_writes.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {

namespace {

MessageRow chatgpt_message_row(ChatGptMessageRecord&& message, const std::string& conversation_id,
                               const std::string& provider_id, const std::string& model_id,
                               const std::optional<std::string>& parent) {
  MessageRow row;
  row.id = std::move(message.id);
  row.conversation_id = conversation_id;
  row.role = std::move(message.role);
  row.content = std::move(message.content);
  row.provider_id = provider_id;
  row.model_id = model_id;
  row.attachments = "[]";
  row.created_at = message.created_at;
  row.parent_message_id = parent;
  row.version_index = 0;
  row.is_active = 1;
  row.status = std::move(message.status);
  return row;
}

}  // namespace

Result<ChatGptImportSummary> import_chatgpt_export_work(const DbPool& pool,
                                                        const std::filesystem::path& documents_root,
                                                        const std::filesystem::path& path) {
  auto lease = TRY(pool.acquire());
  base::sqlite::Connection& conn = *lease;
  const InlineMediaBeforeList before = TRY(inline_media_candidates(conn));
  ImportStream source = TRY(open_chatgpt_export(path));

  const AppSettings settings = load_settings_or_default(pool);
  const std::string provider_id = settings.default_provider_id.value_or("chatgpt-export");
  const std::string model_id = settings.default_model_id.value_or("unknown-model");

  // The export is read a conversation at a time, each written as it comes;
  // a reading error later rolls the whole run back.
  ChatGptImportSummary summary;
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  ImportedMessages messages(conn);
  TRY(read_chatgpt_export(
      source, [&](ChatGptConversation&& conversation, std::size_t index) -> Result<void> {
        ChatGptConversationRecord record = chatgpt_conversation_to_records(conversation, index);
        conversation = {};
        summary.warnings.insert(summary.warnings.end(),
                                std::make_move_iterator(record.warnings.begin()),
                                std::make_move_iterator(record.warnings.end()));
        if (record.messages.empty()) return {};
        if (TRY(imported_conversation_exists(conn, record.id))) {
          ++summary.skipped_duplicate_conversation_count;
          return {};
        }
        // Messages stored already (one exported message shared by two
        // conversations of a branched chat) are left where they are.
        std::vector<ChatGptMessageRecord*> fresh;
        for (ChatGptMessageRecord& message : record.messages) {
          if (!TRY(messages.stored(message.id))) fresh.push_back(&message);
        }
        if (fresh.empty()) return {};
        TRY(insert_imported_conversation(
            conn, imported_conversation_row(record.id, record.title, provider_id, model_id,
                                            static_cast<std::int32_t>(fresh.size()),
                                            record.created_at, record.updated_at)));
        ++summary.imported_conversation_count;
        std::optional<std::string> parent;
        for (ChatGptMessageRecord* message : fresh) {
          std::string id = message->id;
          TRY(messages.add(
              chatgpt_message_row(std::move(*message), record.id, provider_id, model_id, parent)));
          parent = std::move(id);
          ++summary.imported_message_count;
        }
        return {};
      }));
  TRY(messages.flush());
  TRY(insert_import_job(conn, import_source_type::kChatgptExport,
                        base::json::compact(import_summary_to_json(summary)),
                        summary.skipped_duplicate_conversation_count));
  TRY(tx.commit());

  import_media_into_warnings(conn, documents_root, before, summary.warnings);
  return summary;
}

}  // namespace tarsk::core
