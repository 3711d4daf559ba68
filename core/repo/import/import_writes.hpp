#pragma once

// Writes that more than one chat-history import makes inside its
// transaction: the imported conversation row with its fixed values, the
// import job, a provider found again by name, host and type or created,
// its key added once (keys compared by decryption), its models inserted
// unless present; the messages written in batches; and the clean-up of the
// files a failed import wrote.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/crypto.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/stored_files.hpp"
#include "core/error.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// A conversation row with the values every import gives a new
// conversation: empty lists, "raw_truncate", "selected", mode "chat",
// nothing else set.
ConversationRow imported_conversation_row(std::string id, std::string title,
                                          std::string provider_id, std::string model_id,
                                          std::int32_t message_count, std::int64_t created_at,
                                          std::int64_t updated_at);

Result<void> insert_imported_conversation(base::sqlite::Connection& conn, ConversationRow row);

// Whether a conversation, or a message, with this id is stored.
Result<bool> imported_conversation_exists(base::sqlite::Connection& conn, const std::string& id);
Result<bool> imported_message_exists(base::sqlite::Connection& conn, const std::string& id);

// The tables whose ids an import looks up.
enum class ImportedTable { conversations, messages };

// Which ids of a run a table holds: those it held when they were looked up
// (kLookUpIds to a statement, where asking for each costs a statement
// each; a table that holds no more rows than there are ids is read whole
// instead), and those the run noted as written since. An import looks up the
// ids it is about to write once, and then notes each row it writes.
class StoredIds {
 public:
  static constexpr std::size_t kLookUpIds = 500;

  // Adds those of `ids` that `table` holds now.
  Result<void> look_up(base::sqlite::Connection& conn, ImportedTable table,
                       const std::vector<std::string_view>& ids);
  bool contains(std::string_view id) const { return ids_.contains(id); }
  // Notes an id the run wrote: `add` keeps a copy, `note` only a view of
  // one that outlives this.
  void add(std::string id) { ids_.insert(owned_.emplace_back(std::move(id))); }
  void note(std::string_view id) { ids_.insert(id); }
  void clear() {
    ids_.clear();
    owned_.clear();
  }

 private:
  // Views of the owned ids (a deque never moves what it holds) and of
  // those noted.
  std::unordered_set<std::string_view> ids_;
  std::deque<std::string> owned_;
};

// How an ImportedRows writes its full batches: on the caller's thread, or
// on a thread of its own while the caller goes on converting the next
// batch.
enum class ImportedRowWrites { in_turn, on_a_thread };

// The conversations, stored-file rows and messages an import writes, in
// batches (entity::insert_many): rows are held until kInsertManyRows rows of
// one table or 8 MiB of text are held, or `flush` runs, so that a message
// table with a full-text trigger is written a batch at a time. A batch
// writes its conversations first, then its stored files, then its
// messages: a row may name a conversation held with it. Each message goes
// in with its rowid (the next the table would give) and, where the rows
// the run wrote before it tell, its order anchor as the table's trigger
// would compute it (core/repo/conversation/message_order.hpp), so that the
// trigger has no second write of the row to make; where they do not (a
// reply whose question the run did not write, or wrote as another
// assistant row), the trigger computes it. Dropping the writer drops what
// it holds: the import's transaction is rolled back in that case anyway.
//
// On a thread (`ImportedRowWrites::on_a_thread`), a full batch is handed to
// the writer's thread, which writes it on the connection while the caller
// converts the next; the batches still go out one after another in the
// order they were added. The caller then leaves the connection to the
// writer from its first `add_*` until `flush`, `settle` or `written`
// returns (each way nothing is being written then). A batch that fails is answered by
// the next `add_*` that hands over a batch, or by `flush`; the rows held
// after it are not written. Should the system refuse the thread, the
// batches are written in turn.
class ImportedRows {
 public:
  explicit ImportedRows(base::sqlite::Connection& conn,
                        ImportedRowWrites writes = ImportedRowWrites::in_turn);
  // Waits for a batch being written, then drops what is held.
  ~ImportedRows();
  ImportedRows(const ImportedRows&) = delete;
  ImportedRows& operator=(const ImportedRows&) = delete;

  // Hold the row; write the batch when it is full.
  Result<void> add_conversation(ConversationRow row);
  // A row without `created_at` gets the time it is added.
  Result<void> add_stored_file(StoredFileRow row);
  Result<void> add_message(MessageRow row);
  // Writes what is held, after the batch being written, if any.
  Result<void> flush();
  // Waits until no batch is being written; what is held stays held. A run
  // that fails calls it before it rolls its transaction back.
  void settle();
  // As `settle`, answering the first failure of the batches handed over:
  // the connection is the caller's again until the next `add_*` hands a
  // batch over, and holds every row added but those still held.
  Result<void> written();
  // Adds the ids of the conversations and messages held, not yet written,
  // to `conversations` and `messages`.
  void add_held_ids(StoredIds& conversations, StoredIds& messages) const;
  // The ids of the messages added whose text mentions "data:image/" (in
  // any ASCII case), in the order they were added: the only ones of the
  // run that can hold inline images.
  const std::vector<std::string>& inline_media_message_ids() const { return inline_media_ids_; }

 private:
  struct Batch {
    std::vector<ConversationRow> conversations;
    std::vector<StoredFileRow> stored_files;
    std::vector<MessageRow> messages;
  };
  class Writer;
  // The rowid and conversation of each message the run wrote that can be
  // the question of a reply (any but an assistant row), for the replies'
  // order anchors; conversations by number.
  struct Anchors {
    std::unordered_map<std::string, std::pair<std::int64_t, std::uint32_t>> questions;
    std::unordered_map<std::string, std::uint32_t> conversations;
  };

  Result<void> flush_when_full();
  static Result<void> write(base::sqlite::Connection& conn, const Batch& batch, Anchors& anchors);
  static Result<void> write_messages(base::sqlite::Connection& conn,
                                     std::span<const MessageRow> messages, Anchors& anchors);

  base::sqlite::Connection& conn_;
  // Used by whichever side writes a batch, one at a time.
  Anchors anchors_;
  Batch held_;
  std::vector<std::string> inline_media_ids_;
  std::size_t held_bytes_ = 0;
  // The thread's side, for `ImportedRowWrites::on_a_thread`.
  std::unique_ptr<Writer> writer_;
};

// The import job row of a successful run: status "success", the summary as
// JSON text, the time as "%Y-%m-%d %H:%M:%S" UTC.
Result<void> insert_import_job(base::sqlite::Connection& conn, std::string_view source_type,
                               std::string summary_json, std::uint32_t conflict_count);

// The reasoning profile an imported model gets for its provider's type.
std::optional<std::string_view> imported_reasoning_profile(ProviderType type);

// The id of the provider with exactly this name, host and type, or of a
// new one made with them (and the path and enabled flag).
Result<std::string> find_or_insert_imported_provider(base::sqlite::Connection& conn,
                                                     const std::string& name,
                                                     const std::string& api_host,
                                                     const std::optional<std::string>& api_path,
                                                     ProviderType type, bool enabled);

// Adds the key to the provider unless one of its keys decrypts to it; a
// new key takes the next rotation index and shows only its display prefix.
Result<void> add_imported_provider_key(base::sqlite::Connection& conn, const MasterKey& master_key,
                                       const std::string& provider_id, const std::string& key);

// Inserts a model of an imported provider; a model the provider has
// already stays as it is.
Result<void> insert_imported_model(base::sqlite::Connection& conn, const std::string& provider_id,
                                   const std::string& model_id, const std::string& name,
                                   const std::optional<std::string>& group_name, ProviderType type);

// After a failed import: each file the import wrote (sorted, once) that no
// stored-file row names is deleted. The problems met, as texts.
std::vector<std::string> remove_orphaned_import_files(base::sqlite::Connection& conn,
                                                      const std::filesystem::path& documents_root,
                                                      std::vector<std::string> written);

}  // namespace tarsk::core
