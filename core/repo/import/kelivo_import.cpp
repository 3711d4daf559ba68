/*
 * Imports a whole Kelivo backup inside one immediate transaction. import_kelivo_backup reads the
 * backup and settings, takes connection, file lock, transaction and journal in that order, and
 * passes them on in a KelivoWork that refers to its own locals. The work runs in a fixed order:
 * providers, plans, lookup of stored ids, attachment files, conversations with their messages, and
 * last the job record. Problems with one provider or attachment file match become warnings; other
 * errors end the import, roll the transaction back and hand the newly written files to a cleanup.
 */
#include "core/repo/import/kelivo_import.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <future>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/import_jobs.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/provider_keys.hpp"
#include "core/entity/providers.hpp"
#include "core/file_store.hpp"
#include "core/repo/import/import_file_journal.hpp"
#include "core/repo/import/import_time.hpp"
#include "core/repo/import/import_writes.hpp"
#include "core/repo/import/import_zip.hpp"
#include "core/repo/import/kelivo_attachments.hpp"
#include "core/repo/import/kelivo_backup.hpp"
#include "core/repo/import/kelivo_convert.hpp"
#include "core/repo/import/kelivo_text.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/repo/settings_store.hpp"
#include "core/stored_file_lock.hpp"
#include "core/types/default_base_url.hpp"
#include "core/types/model.hpp"
#include "core/types/model_heuristics.hpp"

namespace tarsk::core {

namespace {

using base::sqlite::Connection;
using base::unicode::trim_white_space;

bool kelivo_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The stored provider id of one entry, or none when it has no usable key or
// no host.
Result<std::optional<std::string>> import_kelivo_provider(Connection& conn,
                                                          const MasterKey& master_key,
                                                          const KelivoProviderEntry& entry) {
  const KelivoProviderConfig& config = entry.config;
  // No usable key is not an error: the empty result makes the caller pass over the entry without a
  // warning or a count.
  const std::vector<std::string> keys = kelivo_usable_api_keys(config.api_key, config.api_keys);
  if (keys.empty()) return std::nullopt;
  // The type has to be settled before the address, because the default base URL depends on it.
  const ProviderType type =
      kelivo_provider_type(entry.id, config.name, config.provider_type, config.use_response_api);
  const auto [host, path] = split_api_url(default_provider_base_url(config.base_url, type));
  if (kelivo_blank(host)) return std::nullopt;
  // The entry's id comes before the configured name, and the fixed name is used only when both are
  // blank.
  std::string name(trim_white_space(entry.id));
  if (name.empty() && config.name) name = std::string(trim_white_space(*config.name));
  if (name.empty()) name = "Kelivo Provider";

  // A provider that does not say whether it is enabled is passed on as enabled. The keys and
  // models below hang on the id returned here.
  const std::string provider_id = TRY(find_or_insert_imported_provider(
      conn, name, host, path, type, config.enabled.value_or(true)));
  for (const std::string& key : keys) {
    TRY(add_imported_provider_key(conn, master_key, provider_id, key));
  }

  for (const auto& [model_id, model_name] : kelivo_provider_models(config)) {
    TRY(insert_imported_model(conn, provider_id, model_id, model_name, std::nullopt, type));
  }
  return provider_id;
}

// A file of the backup as one attachment stores it: its path in the
// backup, the attachment's name and MIME type.
using KelivoStoredKey = std::tuple<std::string, std::string, std::string>;

// The state shared by the steps of one import. The reference members lead to locals of
// import_kelivo_backup, so this object must not outlive that call. The containers at the end start
// empty and are filled step by step, with the provider map, plans, id lookups, markers and stored
// files ready before the first conversation is written. It is initialized by position, so a new or
// moved member means a change there too.
struct KelivoWork {
  Connection& conn;
  const MasterKey& master_key;
  const std::filesystem::path& documents_root;
  bool import_provider_keys = false;
  const KelivoBackup& backup;
  const KelivoVisibleChains& visible;
  const KelivoSource& source;
  std::string default_provider_id;
  std::string default_model_id;
  KelivoImportSummary& summary;
  std::vector<std::string>& created_files;
  ImportedRows& rows;
  StoredFileBatch& files;
  std::map<std::string, std::string> provider_map;
  // Each conversation's plan, in the order of chats.json.
  std::vector<std::vector<KelivoPlannedMessage>> plans;
  // The conversations and messages stored, looked up once for the whole
  // backup and noted as they are written.
  StoredIds stored_conversations;
  StoredIds stored_messages;
  // The attachment markers of each message that has any, read once.
  std::unordered_map<const KelivoMessage*, std::vector<KelivoAttachment>> markers;
  // The attachment files stored before the conversations are written.
  std::map<KelivoStoredKey, StoreOutcome> stored;
};

const std::vector<const KelivoMessage*>& kelivo_visible_messages(
    const KelivoWork& work, const KelivoConversation& conversation) {
  // A static empty list lets the function return a reference even when the conversation has no
  // chain.
  static const std::vector<const KelivoMessage*> kNone;
  const auto found = work.visible.find(conversation.id);
  return found != work.visible.end() ? found->second : kNone;
}

Result<StoreOutcome> store_kelivo_file(KelivoWork& work, std::string_view bytes,
                                       const std::string& name, const std::string& mime) {
  const StoreOutcome stored = TRY(work.files.store(bytes, name, mime));
  // Files that were there before this run are left out, so the cleanup after a failure is given
  // just what this import wrote.
  if (stored.newly_written) work.created_files.push_back(stored.storage_path);
  return stored;
}

// Stores, before anything is written, the file of every attachment the
// import will store: the backup is read in one pass (an archive's entries in
// their order), not opened again for each file. The choice is the
// conversations' and messages' own: a conversation or a message that is
// stored already, or comes a second time in the backup, is passed over;
// missing and ambiguous files are left to the writing, which reports them.
Result<void> store_kelivo_attachment_files(KelivoWork& work) {
  // Backup path to the name and MIME type pairs that want it. A file used by several attachments
  // is read once and stored once for each distinct pair.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> needed;
  // The ids live in the backup, which outlives this pass.
  std::unordered_set<std::string_view> conversations, messages;
  conversations.reserve(work.backup.chats.conversations.size());
  messages.reserve(work.backup.chats.messages.size());
  for (std::size_t i = 0; i < work.backup.chats.conversations.size(); ++i) {
    const KelivoConversation& conversation = work.backup.chats.conversations[i];
    // plans has one entry per conversation, empty ones included, so the index i fits both lists.
    const auto& plan = work.plans[i];
    // These checks mirror those of import_kelivo_conversation. If one side changes alone, files
    // are stored for conversations that are never written, or are read one by one during the
    // writing.
    if (plan.empty() || conversations.contains(conversation.id)) continue;
    if (work.stored_conversations.contains(conversation.id)) continue;
    conversations.insert(conversation.id);
    for (const KelivoPlannedMessage& planned : plan) {
      // The first use of a message id wins across the whole backup, as it does in the writing,
      // where the id is noted after its row is added.
      if (!messages.insert(planned.message->id).second) continue;
      if (work.stored_messages.contains(planned.message->id)) continue;
      // Messages without a marker get no entry in work.markers, and the writing takes a missing
      // entry to mean no attachments.
      if (!has_kelivo_attachment_marker(planned.message->content)) continue;
      auto& markers = work.markers[planned.message] =
          parse_kelivo_attachment_markers(*planned.message);
      for (const KelivoAttachment& attachment : markers) {
        const std::vector<std::string> matches = matching_kelivo_backup_files(
            kelivo_attachment_candidates(attachment), work.backup.files);
        if (matches.size() == 1) needed[matches.front()].emplace(attachment.name, attachment.mime);
      }
    }
  }
  const auto store_all = [&](const std::string& path, std::string_view bytes) -> Result<void> {
    // at() throws for a path that was not asked for, so this must be called with keys of needed
    // only.
    for (const auto& [name, mime] : needed.at(path)) {
      work.stored[{path, name, mime}] = TRY(store_kelivo_file(work, bytes, name, mime));
    }
    return {};
  };
  if (!work.source.is_directory) {
    std::set<std::string> wanted;
    for (const auto& [path, variants] : needed) wanted.insert(path);
    // The callback can only answer whether to go on, so the store's own error is kept here.
    std::optional<CoreError> failed;
    auto read = read_zip_entries(work.source.path, wanted,
                                 [&](const std::string& path, std::string&& bytes) {
                                   auto done = store_all(path, bytes);
                                   if (!done) failed = std::move(done).error();
                                   return done.has_value();
                                 });
    // Tested before the result of the read, so that the caller gets the store's error and not
    // whatever a stopped read returns.
    if (failed) return std::unexpected(std::move(*failed));
    if (!read) return std::unexpected(CoreError::io(read.error().message));
    return {};
  }
  // A directory needs no single pass: its files are opened one by one, in the order of their
  // paths.
  for (const auto& [path, variants] : needed) {
    const std::string bytes = TRY(read_kelivo_backup_file(work.source, path));
    TRY(store_all(path, bytes));
  }
  return {};
}

// The stored attachments of one message as JSON; missing and ambiguous
// files become warnings.
Result<std::string> import_kelivo_message_files(KelivoWork& work, const KelivoMessage& message,
                                                const std::string& conversation_id) {
  // The map is keyed by address, so the message must be the very object that was planned, not a
  // copy of it.
  const auto markers = work.markers.find(&message);
  if (markers == work.markers.end()) return std::string("[]");
  std::vector<Attachment> attachments;
  for (const KelivoAttachment& attachment : markers->second) {
    // The match is made again here because the earlier pass kept only unique matches. None or
    // several give a warning and skip this attachment, while the message itself is still stored.
    const std::vector<std::string> matches =
        matching_kelivo_backup_files(kelivo_attachment_candidates(attachment), work.backup.files);
    if (matches.empty()) {
      work.summary.warnings.push_back(
          {"missing_attachment",
           "Kelivo attachment '" + attachment.name + "' is missing from the backup.",
           attachment.message_id});
      continue;
    }
    if (matches.size() > 1) {
      work.summary.warnings.push_back(
          {"ambiguous_attachment",
           "Kelivo attachment '" + attachment.name + "' matched multiple files in the backup.",
           attachment.message_id});
      continue;
    }
    StoreOutcome stored;
    // The key has to be built from the same path, name and type as in the earlier pass. A file not
    // found there is read and stored now.
    if (const auto found = work.stored.find({matches.front(), attachment.name, attachment.mime});
        found != work.stored.end()) {
      stored = found->second;
    } else {
      const std::string bytes = TRY(read_kelivo_backup_file(work.source, matches.front()));
      stored = TRY(store_kelivo_file(work, bytes, attachment.name, attachment.mime));
    }
    StoredFileRow file;
    // Each attachment gets a row and an id of its own, even when several share one stored file and
    // so have the same hash and path.
    file.id = new_uuid();
    file.hash = stored.hash;
    file.original_name = attachment.name;
    file.mime_type = attachment.mime;
    // The size is capped at INT64_MAX before the cast, so a huge unsigned value cannot become
    // negative.
    file.size_bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(stored.size_bytes, static_cast<std::uint64_t>(INT64_MAX)));
    file.storage_path = stored.storage_path;
    file.conversation_id = conversation_id;
    // The id is copied first, because the row is moved away in the next step and the attachment
    // list still needs it.
    std::string file_id = file.id;
    TRY(work.rows.add_stored_file(std::move(file)));
    attachments.push_back({std::move(file_id), attachment.mime, attachment.name,
                           stored.storage_path, stored.size_bytes, std::nullopt});
    ++work.summary.imported_file_count;
  }
  // The strict form can fail, and that ends the import instead of storing the message with a
  // broken list.
  auto text = base::json::compact_strict(attachments_to_json(attachments));
  if (!text) {
    return std::unexpected(
        CoreError::validation("Failed to serialize Kelivo attachments: " + text.error()));
  }
  return std::move(*text);
}

ConversationRow kelivo_conversation_row(const KelivoConversation& conversation,
                                        std::string provider_id, std::string model_id,
                                        std::int32_t message_count, std::int64_t created_at,
                                        std::int64_t updated_at) {
  // A title of nothing but white space is replaced; another title is passed on untrimmed.
  ConversationRow row = imported_conversation_row(
      conversation.id, kelivo_blank(conversation.title) ? "Kelivo Chat" : conversation.title,
      std::move(provider_id), std::move(model_id), message_count, created_at, updated_at);
  row.is_pinned = conversation.is_pinned ? 1 : 0;
  return row;
}

// Writes one conversation and its planned messages. The order counts: the duplicate check comes
// first, then provider, model and times are settled, then the conversation row is added, and the
// messages that carry its id follow.
Result<void> import_kelivo_conversation(KelivoWork& work, const KelivoConversation& conversation,
                                        const std::vector<KelivoPlannedMessage>& plan) {
  const auto& visible = kelivo_visible_messages(work, conversation);
  // A conversation with nothing to store is neither imported nor counted as a duplicate.
  if (plan.empty()) return {};
  // This also catches a second copy within the same backup, because the id is noted once the first
  // copy has been added.
  if (work.stored_conversations.contains(conversation.id)) {
    ++work.summary.skipped_duplicate_conversation_count;
    return {};
  }

  std::string provider_id = work.default_provider_id;
  std::string model_id = work.default_model_id;
  // The first planned message whose provider was imported decides the provider, and its model goes
  // with it. If that message names no model, the default model stays, so a model named beside
  // another provider is not paired with this one.
  const auto mapped = std::find_if(plan.begin(), plan.end(), [&](const KelivoPlannedMessage& m) {
    return m.message->provider_id && work.provider_map.contains(*m.message->provider_id);
  });
  if (mapped != plan.end()) {
    const KelivoMessage& message = *mapped->message;
    provider_id = work.provider_map.at(*message.provider_id);
    if (message.model_id && !kelivo_blank(*message.model_id)) model_id = *message.model_id;
  } else {
    // With no imported provider in the plan, the provider stays the default and the first model
    // named is used.
    const auto named = std::find_if(plan.begin(), plan.end(), [](const KelivoPlannedMessage& m) {
      return m.message->model_id && !kelivo_blank(*m.message->model_id);
    });
    if (named != plan.end()) model_id = *named->message->model_id;
  }

  // Taken from the conversation, else from the first planned message, else from the clock.
  std::int64_t created_at = 0;
  if (auto time = parse_kelivo_timestamp(conversation.created_at)) {
    created_at = *time;
  } else if (auto first = parse_kelivo_timestamp(plan.front().message->timestamp)) {
    created_at = *first;
  } else {
    created_at = base::time::now_unix_seconds();
  }
  std::optional<std::int64_t> updated_at = parse_kelivo_timestamp(conversation.updated_at);
  if (!updated_at) {
    // This goes over the visible messages, not the plan, so the time of a retried prompt that was
    // joined into an earlier turn still counts.
    for (const KelivoMessage* message : visible) {
      if (auto time = parse_kelivo_timestamp(message->timestamp)) {
        // The first usable time serves as its own start value, so no made-up minimum can win.
        updated_at = std::max(updated_at.value_or(*time), *time);
      }
    }
  }
  // Inactive reply versions are left out of the count: a prompt with one failed and one good reply
  // counts as 2 messages, not 3.
  const auto active = std::count_if(plan.begin(), plan.end(),
                                    [](const KelivoPlannedMessage& m) { return m.active; });
  TRY(work.rows.add_conversation(kelivo_conversation_row(
      conversation, provider_id, model_id, static_cast<std::int32_t>(active), created_at,
      updated_at.value_or(created_at))));
  work.stored_conversations.note(conversation.id);
  ++work.summary.imported_conversation_count;

  KelivoMessageContext context;
  context.conversation_id = conversation.id;
  context.provider_id = provider_id;
  context.model_id = model_id;
  context.provider_map = &work.provider_map;
  context.tool_events = &work.backup.chats.tool_events;
  // The plan's messages read in the plan's order (thread_stamps). A later
  // version of a reply takes the stamp of the one before it, as a reply
  // regenerated here does, so that the turns after it keep their times.
  std::vector<std::optional<std::int64_t>> times;
  times.reserve(plan.size());
  for (const KelivoPlannedMessage& planned : plan) {
    // An absent time is passed for later versions even when the message has one of its own.
    times.push_back(planned.version_index > 0 ? std::nullopt
                                              : parse_kelivo_timestamp(planned.message->timestamp));
  }
  // Stamps are made for the whole plan, including messages skipped below, so that stamps[i]
  // belongs to plan[i].
  const std::vector<std::int64_t> stamps = thread_stamps(times, created_at);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const KelivoPlannedMessage& planned = plan[i];
    // The id may be in the database already or have come earlier in this backup. Such a message is
    // passed over, uncounted.
    if (work.stored_messages.contains(planned.message->id)) continue;
    // One context serves the whole conversation. The stamp and the attachments belong to a single
    // message, so both must be set anew before each conversion.
    context.created_at = stamps[i];
    context.attachments_json =
        TRY(import_kelivo_message_files(work, *planned.message, conversation.id));
    TRY(work.rows.add_message(convert_kelivo_message(planned, context)));
    // Noted at once, so that a later conversation with the same message id passes over it.
    work.stored_messages.note(planned.message->id);
    ++work.summary.imported_message_count;
  }
  return {};
}

// Runs the steps of the import on an open transaction. The first error from a TRY leaves the
// function, and undoing the work is left to the caller.
Result<void> import_kelivo_backup_work(KelivoWork& work) {
  // This comes first because the conversations look up their providers in the map it fills.
  // Without it the map stays empty and the conversations get the default provider.
  if (work.import_provider_keys) {
    import_kelivo_providers(work.conn, work.master_key,
                            parse_kelivo_provider_configs(work.backup.settings), work.summary,
                            work.provider_map);
  }
  const auto& conversations = work.backup.chats.conversations;
  work.plans.reserve(conversations.size());
  for (const KelivoConversation& conversation : conversations) {
    // An empty plan is kept as well, so that plans and conversations can be walked with one index.
    work.plans.push_back(plan_kelivo_conversation_messages(
        kelivo_visible_messages(work, conversation), work.backup.chats.tool_events));
  }
  // These are views of ids inside the backup, which outlives the lookups.
  std::vector<std::string_view> conversation_ids, message_ids;
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    // Conversations with an empty plan are never written, so their ids need no lookup.
    if (work.plans[i].empty()) continue;
    conversation_ids.push_back(conversations[i].id);
    for (const KelivoPlannedMessage& planned : work.plans[i]) {
      message_ids.push_back(planned.message->id);
    }
  }
  // Both lookups must be done before the attachment pass, which uses them to decide which files
  // are needed.
  TRY(work.stored_conversations.look_up(work.conn, ImportedTable::conversations, conversation_ids));
  TRY(work.stored_messages.look_up(work.conn, ImportedTable::messages, message_ids));
  TRY(store_kelivo_attachment_files(work));
  // Their flushes go on beside the conversion and the rows' writes.
  TRY(work.files.publish_meanwhile());
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    TRY(import_kelivo_conversation(work, conversations[i], work.plans[i]));
  }
  TRY(work.rows.flush());
  // Read after the flush, when the rows of all conversations have been handed over.
  work.summary.inline_media_message_ids = work.rows.inline_media_message_ids();
  TRY(work.files.publish());
  // The summary is written out here, so a warning or count added later would be missing from the
  // job record. As part of the transaction, the record is undone with the rest if the commit
  // fails.
  TRY(insert_import_job(work.conn, "kelivo",
                        base::json::compact(import_summary_to_json(work.summary)),
                        work.summary.skipped_duplicate_conversation_count));
  return {};
}

}  // namespace

// Plain model ids come first, then the overrides. An id met again after trimming is skipped, so
// the list has no duplicates and the first mention sets the name.
std::vector<std::pair<std::string, std::string>> kelivo_provider_models(
    const KelivoProviderConfig& config) {
  std::vector<std::pair<std::string, std::string>> models;
  std::unordered_set<std::string> seen;
  for (const std::string& model : config.models) {
    std::string id(trim_white_space(model));
    if (id.empty() || !seen.insert(id).second) continue;
    models.emplace_back(id, id);
  }
  // A value that is no object, a missing or non-string member and a blank text all give none, so
  // the callers need just one fallback.
  const auto member_text = [](const base::json::Json& value,
                              std::string_view key) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    std::string text(trim_white_space(found->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
  };
  for (const auto& [key, value] : config.model_overrides) {
    // The map key stands in when no apiModelId is given: key "x" with apiModelId "gpt" and name
    // "G" gives the pair "gpt", "G". The temporary string lives until the end of this statement,
    // so the trimmed view is copied in time.
    std::string id(trim_white_space(member_text(*value, "apiModelId").value_or(key)));
    if (id.empty() || !seen.insert(id).second) continue;
    std::string name = member_text(*value, "name").value_or(id);
    models.emplace_back(std::move(id), std::move(name));
  }
  return models;
}

// Returns no error: a provider that fails adds a warning, and the loop goes on with the next one.
void import_kelivo_providers(Connection& conn, const MasterKey& master_key,
                             const KelivoProviderList& list, KelivoImportSummary& summary,
                             std::map<std::string, std::string>& provider_map) {
  summary.warnings.insert(summary.warnings.end(), list.warnings.begin(), list.warnings.end());
  for (const KelivoProviderEntry& entry : list.providers) {
    auto stored = import_kelivo_provider(conn, master_key, entry);
    if (!stored) {
      summary.warnings.push_back(
          {"provider_import_failed",
           "Failed to import Kelivo provider " + entry.id + ": " + stored.error().display(),
           entry.id});
      continue;
    }
    // The entry had no usable key or no host. That is no failure, and messages that name it fall
    // back to the default provider.
    if (!*stored) continue;
    provider_map[entry.id] = **stored;
    // This counts entries, not distinct providers: two entries that lead to the same stored
    // provider add 2.
    ++summary.imported_provider_count;
  }
}

// Opens the resources, runs the work and ends the transaction. The locals are destroyed in reverse
// order, so the order of their declarations is part of the logic.
Result<KelivoImportSummary> import_kelivo_backup(const DbPool& pool, const MasterKey& master_key,
                                                 const std::filesystem::path& documents_root,
                                                 const KelivoImportRequest& request) {
  // The backup's local times are read in the zone as it is now.
  tzset();
  // The settings are read on a thread of their own while the backup is
  // read.
  std::future<AppSettings> reading_settings =
      std::async(std::launch::async | std::launch::deferred,
                 [&pool] { return load_settings_or_default(pool); });
  // If this returns early, the future's destructor waits for a thread already started, so the load
  // cannot go on using pool after the call has ended.
  const KelivoBackup backup = TRY(read_kelivo_backup(request.path));
  const KelivoVisibleChains visible = build_kelivo_visible_chains(backup.chats);
  KelivoImportSummary summary;
  summary.warnings = backup.warnings;
  // Waits for the thread, or loads the settings right here if the call was deferred. It stands
  // before the lease, so this thread holds no connection while the load uses the pool.
  const AppSettings settings = reading_settings.get();

  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  std::vector<std::string> created_files;
  // Declared before the transaction and therefore released after it, so the lock covers commit,
  // rollback and cleanup.
  const StoredFileLockGuard lock = acquire_stored_file_lock();
  // An immediate transaction takes SQLite's write lock at the start. No other connection can then
  // add a conversation or message between the id lookups and the commit.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  ImportFileJournal journal = TRY(ImportFileJournal::begin(request.journal_dir, documents_root));
  // The batch gets the journal's hook, so the journal has to be open before the first file is
  // stored and must outlive the batch.
  StoredFileBatch files(documents_root, journal.hook());
  // The conversion of one batch goes on while the one before is written.
  ImportedRows rows(conn, ImportedRowWrites::on_a_thread);
  // The values follow the order of the members. The six empty braces stand for the containers that
  // the work fills itself.
  KelivoWork work{conn,
                  master_key,
                  documents_root,
                  request.import_provider_keys,
                  backup,
                  visible,
                  backup.source,
                  settings.default_provider_id.value_or("kelivo"),
                  settings.default_model_id.value_or("unknown-model"),
                  summary,
                  created_files,
                  rows,
                  files,
                  {},
                  {},
                  {},
                  {},
                  {},
                  {}};
  if (auto done = import_kelivo_backup_work(work); !done) {
    // Rows may still be on their way on their own thread over this same connection, so rows and
    // files are settled before the rollback uses it.
    rows.settle();
    files.settle();
    const Result<void> rollback = tx.rollback();
    // Runs after the rollback, so that the database no longer shows this import's rows when the
    // files are checked.
    const auto cleanup = remove_orphaned_import_files(conn, documents_root, created_files);
    // The journal is closed only when the cleanup reports nothing; otherwise it is left
    // unfinished.
    if (cleanup.empty()) journal.finish();
    return std::unexpected(combine_rollback_errors(done.error(), rollback, cleanup));
  }
  if (auto committed = tx.commit(); !committed) {
    // The same cleanup as above, with an empty result in place of the rollback because none is run
    // here by hand.
    const auto cleanup = remove_orphaned_import_files(conn, documents_root, created_files);
    if (cleanup.empty()) journal.finish();
    return std::unexpected(combine_rollback_errors(committed.error(), {}, cleanup));
  }
  // Must not move above the commit: until then the files belong to an import that can still fail.
  journal.finish();
  return summary;
}

}  // namespace tarsk::core
