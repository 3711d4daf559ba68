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

namespace {

// The conversations read and converted, written a batch at a time: the ids
// of a batch are looked up in one pass once the rows handed to the writer
// are written (those it still holds are looked at in memory), and the
// batch is then written in order as one conversation at a time would be (a
// conversation or message stored already, or earlier in the export, is
// passed over).
class ChatGptWrites {
 public:
  ChatGptWrites(base::sqlite::Connection& conn, ChatGptImportSummary& summary,
                std::string provider_id, std::string model_id)
      : conn_(conn),
        // A batch is written on a thread while the next conversations are
        // read; every look-up below waits for it first.
        rows_(conn, ImportedRowWrites::on_a_thread),
        summary_(summary),
        provider_id_(std::move(provider_id)),
        model_id_(std::move(model_id)) {}

  Result<void> add(ChatGptConversationRecord&& record) {
    for (const ChatGptMessageRecord& message : record.messages)
      held_bytes_ += message.content.size();
    held_messages_ += record.messages.size();
    held_.push_back(std::move(record));
    if (held_.size() >= entity::kInsertManyRows || held_messages_ >= StoredIds::kLookUpIds ||
        held_bytes_ >= kHeldBytes)
      return write_held();
    return {};
  }

  Result<void> finish() {
    TRY(write_held());
    TRY(rows_.flush());
    summary_.inline_media_message_ids = rows_.inline_media_message_ids();
    return {};
  }

 private:
  static constexpr std::size_t kHeldBytes = std::size_t{8} << 20;

  Result<void> write_held() {
    if (held_.empty()) return {};
    // Written in turn here, the rows still held kept the writer's thread
    // idle through their writing and the look-ups.
    TRY(rows_.written());
    StoredIds conversations, messages;
    rows_.add_held_ids(conversations, messages);
    std::vector<std::string_view> conversation_ids, message_ids;
    for (const ChatGptConversationRecord& record : held_) {
      conversation_ids.push_back(record.id);
      for (const ChatGptMessageRecord& message : record.messages) message_ids.push_back(message.id);
    }
    TRY(conversations.look_up(conn_, ImportedTable::conversations, conversation_ids));
    TRY(messages.look_up(conn_, ImportedTable::messages, message_ids));
    for (ChatGptConversationRecord& record : held_) TRY(write(record, conversations, messages));
    held_.clear();
    held_messages_ = 0;
    held_bytes_ = 0;
    return {};
  }

  Result<void> write(ChatGptConversationRecord& record, StoredIds& conversations,
                     StoredIds& messages) {
    if (conversations.contains(record.id)) {
      ++summary_.skipped_duplicate_conversation_count;
      return {};
    }
    // A message another conversation holds (one exported message shared
    // by the two conversations of a chat branched into a new one) is kept
    // in this one too, under an id derived from it; one whose derived id is
    // taken as well (the conversation's own id written twice) is passed
    // over.
    std::vector<ChatGptMessageRecord*> kept;
    for (ChatGptMessageRecord& message : record.messages) {
      if (messages.contains(message.id)) {
        std::string derived = message_id_in_conversation(record.id, message.id);
        if (messages.contains(derived)) continue;
        message.id = std::move(derived);
      }
      messages.add(message.id);
      kept.push_back(&message);
    }
    if (kept.empty()) return {};
    TRY(rows_.add_conversation(imported_conversation_row(
        record.id, record.title, provider_id_, model_id_, static_cast<std::int32_t>(kept.size()),
        record.created_at, record.updated_at)));
    conversations.add(record.id);
    ++summary_.imported_conversation_count;
    std::optional<std::string> parent;
    for (ChatGptMessageRecord* message : kept) {
      std::string id = message->id;
      TRY(rows_.add_message(
          chatgpt_message_row(std::move(*message), record.id, provider_id_, model_id_, parent)));
      parent = std::move(id);
      ++summary_.imported_message_count;
    }
    return {};
  }

  base::sqlite::Connection& conn_;
  ImportedRows rows_;
  ChatGptImportSummary& summary_;
  std::string provider_id_;
  std::string model_id_;
  std::vector<ChatGptConversationRecord> held_;
  std::size_t held_messages_ = 0;
  std::size_t held_bytes_ = 0;
};

}  // namespace

Result<ChatGptImportSummary> import_chatgpt_export_work(const DbPool& pool,
                                                        const std::filesystem::path& documents_root,
                                                        const std::filesystem::path& path) {
  auto lease = TRY(pool.acquire());
  base::sqlite::Connection& conn = *lease;
  ImportStream source = TRY(open_chatgpt_export(path));

  const AppSettings settings = load_settings_or_default(pool);

  // The export is read a conversation at a time, each written as it comes
  // (a batch at a time); a reading error later rolls the whole run back.
  ChatGptImportSummary summary;
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  ChatGptWrites writes(conn, summary, settings.default_provider_id.value_or("chatgpt-export"),
                       settings.default_model_id.value_or("unknown-model"));
  TRY(read_chatgpt_export(
      source, [&] { return open_chatgpt_export(path); },
      [&](ChatGptConversation&& conversation, std::size_t index) -> Result<void> {
        ChatGptConversationRecord record = chatgpt_conversation_to_records(conversation, index);
        conversation = {};
        summary.warnings.insert(summary.warnings.end(),
                                std::make_move_iterator(record.warnings.begin()),
                                std::make_move_iterator(record.warnings.end()));
        record.warnings.clear();
        if (record.messages.empty()) return {};
        return writes.add(std::move(record));
      }));
  TRY(writes.finish());
  TRY(insert_import_job(conn, import_source_type::kChatgptExport,
                        base::json::compact(import_summary_to_json(summary)),
                        summary.skipped_duplicate_conversation_count));
  TRY(tx.commit());

  import_media_into_warnings(conn, documents_root, summary.inline_media_message_ids,
                             summary.warnings);
  return summary;
}

}  // namespace tarsk::core
