/*
 * Works out what importing a ChatGPT, Kelivo or Cherry Studio export would bring, without writing
 * any records itself. Each scan reads its source, walks the conversations and fills a report of
 * counts and warnings, asking the database only whether a conversation or role is already there.
 * The first failed read or lookup ends the scan with that error, so no partial report is returned.
 * The scans use the importers' own parsing and rules, so a change to what an import accepts has to
 * be matched here. The report is then turned into JSON by the overload for its type.
 */
#include "core/repo/import/import_scans.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <tuple>
#include <unordered_set>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/entity/conversations.hpp"
#include "core/repo/import/chatgpt_import.hpp"
#include "core/repo/import/cherry_backup.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/repo/import/cherry_state.hpp"
#include "core/repo/import/import_writes.hpp"
#include "core/repo/import/kelivo_attachments.hpp"
#include "core/repo/import/kelivo_backup.hpp"
#include "core/repo/import/kelivo_convert.hpp"
#include "core/repo/import/kelivo_providers.hpp"
#include "core/types/default_base_url.hpp"

namespace tarsk::core {

namespace {

using base::sqlite::Connection;
using ScanJson = nlohmann::ordered_json;

Result<bool> conversation_exists(Connection& conn, const std::string& id) {
  return imported_conversation_exists(conn, id);
}

// Caps the value at UINT32_MAX instead of letting the cast wrap, so a size of 4294967296 gives
// 4294967295.
std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

using AttachmentKey = std::tuple<std::string, std::string, std::string, std::string>;
// The message id is part of the identity: references alike in path, name and type but from two
// messages stay two, while a repeat within one message collapses.
AttachmentKey attachment_key(const KelivoAttachment& a) {
  return {a.path, a.name, a.mime, a.message_id};
}

}  // namespace

Result<ChatGptScanReport> scan_chatgpt_import(Connection& conn, const std::filesystem::path& path) {
  ImportStream source = TRY(open_chatgpt_export(path));
  ChatGptScanReport report;
  // What the import would write: a conversation stored already counts as a
  // duplicate with all its messages; every other one with all of its
  // messages too (one that another conversation holds is stored again in
  // this one). A conversation whose id an earlier one of the export has is
  // the import's duplicate: it is counted, but none of its messages.
  std::unordered_set<std::string> conversations;
  // The reader receives the open stream, a way to open the export again, and a callback run per
  // conversation. An empty result from the callback means carry on; an error from the lookup
  // inside it comes back out through this TRY.
  TRY(read_chatgpt_export(
      source, [&] { return open_chatgpt_export(path); },
      [&](ChatGptConversation&& conversation, std::size_t index) -> Result<void> {
        ChatGptConversationRecord record = chatgpt_conversation_to_records(conversation, index);
        // Frees the parsed conversation once its record is built, so both are not held during the
        // lookup. The record must therefore own its data.
        conversation = {};
        // Warnings are taken before the checks below, so a conversation skipped as empty still
        // reports its own.
        report.warnings.insert(report.warnings.end(),
                               std::make_move_iterator(record.warnings.begin()),
                               std::make_move_iterator(record.warnings.end()));
        // Tested before the lookup, so an empty conversation counts neither as a conversation nor
        // as a duplicate.
        if (record.messages.empty()) {
          ++report.skipped_empty_conversation_count;
          return {};
        }
        if (TRY(imported_conversation_exists(conn, record.id))) {
          ++report.conversation_count;
          report.message_count += count_of(record.messages.size());
          ++report.duplicate_conversation_count;
          return {};
        }
        ++report.conversation_count;
        // Two conversations with one new id, holding 4 and then 3 messages, add 2 to the
        // conversation count but only 4 to the message count. The duplicate count stays as it was,
        // because it covers only those already in the database.
        if (conversations.insert(record.id).second)
          report.message_count += count_of(record.messages.size());
        return {};
      }));
  return report;
}

// Goes over the conversations twice, first for attachment warnings and then for counts, so the
// warnings come out in a fixed order: backup, attachments, providers. The visible chains hold
// pointers to messages, so the backup has to stay alive and unchanged throughout.
Result<KelivoScanReport> scan_kelivo_import(Connection& conn, const std::filesystem::path& path) {
  const KelivoBackup backup = TRY(read_kelivo_backup(path));
  KelivoScanReport report;
  report.warnings = backup.warnings;
  const KelivoVisibleChains visible = build_kelivo_visible_chains(backup.chats);

  // Each attachment reference is looked for once across the whole scan,
  // conversations in the order of chats.json.
  static const std::vector<const KelivoMessage*> kNone;
  std::set<AttachmentKey> checked;
  for (const KelivoConversation& conversation : backup.chats.conversations) {
    const auto found = visible.find(conversation.id);
    for (const KelivoMessage* message : found != visible.end() ? found->second : kNone) {
      for (const KelivoAttachment& attachment : parse_kelivo_attachment_markers(*message)) {
        // A reference seen before is dropped ahead of the file matching, so it can add at most one
        // warning.
        if (!checked.insert(attachment_key(attachment)).second) continue;
        // Exactly one match is the quiet case; none or several each add a warning that carries the
        // message id as its source.
        const auto matches =
            matching_kelivo_backup_files(kelivo_attachment_candidates(attachment), backup.files);
        if (matches.empty()) {
          report.warnings.push_back(
              {"missing_attachment",
               "Kelivo attachment '" + attachment.name + "' is missing from the backup.",
               attachment.message_id});
        } else if (matches.size() > 1) {
          report.warnings.push_back(
              {"ambiguous_attachment",
               "Kelivo attachment '" + attachment.name + "' matched multiple files in the backup.",
               attachment.message_id});
        }
      }
    }
  }

  for (const KelivoConversation& conversation : backup.chats.conversations) {
    const auto found = visible.find(conversation.id);
    // A conversation without a visible chain reads as an empty list. The shared empty vector lets
    // this be a reference in both cases, with no copy of the chain.
    const auto& messages = found != visible.end() ? found->second : kNone;
    const std::vector<KelivoPlannedMessage> plan =
        plan_kelivo_conversation_messages(messages, backup.chats.tool_events);
    // What counts is the plan, not the raw messages: a conversation from which nothing is planned
    // is skipped and never looked up.
    if (plan.empty()) {
      ++report.skipped_empty_topic_count;
      continue;
    }
    ++report.conversation_count;
    // This set starts afresh for each conversation, unlike the one used for the warnings. It
    // collects references whether or not the backup holds a matching file.
    std::set<AttachmentKey> files;
    for (const KelivoPlannedMessage& planned : plan) {
      // Only active messages are counted, but attachments are gathered from inactive ones too. A
      // plan of three messages, one inactive, each with its own attachment, adds 2 messages and 3
      // files.
      if (planned.active) ++report.message_count;
      for (const KelivoAttachment& attachment : parse_kelivo_attachment_markers(*planned.message)) {
        files.insert(attachment_key(attachment));
      }
    }
    report.file_count += count_of(files.size());
    // A duplicate stays in the conversation, message and file counts as well; this number tells
    // how many of those conversations are already stored.
    if (TRY(conversation_exists(conn, conversation.id))) ++report.duplicate_conversation_count;
  }

  const KelivoProviderList providers = parse_kelivo_provider_configs(backup.settings);
  report.warnings.insert(report.warnings.end(), providers.warnings.begin(),
                         providers.warnings.end());
  for (const KelivoProviderEntry& entry : providers.providers) {
    const KelivoProviderConfig& config = entry.config;
    if (kelivo_usable_api_keys(config.api_key, config.api_keys).empty()) continue;
    // The type has to be settled before the address, because the default base URL is chosen with
    // it.
    const ProviderType type =
        kelivo_provider_type(entry.id, config.name, config.provider_type, config.use_response_api);
    const auto [host, api_path] = split_api_url(default_provider_base_url(config.base_url, type));
    // Only the host decides; the path is not needed for the count. A host of nothing but white
    // space counts as missing.
    if (!base::unicode::trim_white_space(host).empty()) ++report.importable_provider_count;
  }
  return report;
}

Result<CherryScanReport> scan_cherry_studio_import(Connection& conn,
                                                   const std::filesystem::path& path) {
  const CherryBackupRead read = TRY(read_cherry_backup(path));
  const CherryBackup& backup = read.backup;
  CherryScanReport report;
  report.warnings = read.warnings;
  // Counts the files listed in the backup, whether or not a topic uses them.
  report.file_count = count_of(backup.indexed_db.files.size());
  for (const CherryTopic& topic : backup.indexed_db.topics) {
    if (topic.messages.empty()) {
      ++report.skipped_empty_topic_count;
      continue;
    }
    ++report.conversation_count;
    report.message_count += count_of(topic.messages.size());
    if (TRY(conversation_exists(conn, topic.id))) ++report.duplicate_conversation_count;
  }
  // Providers count only when a topic refers to them, so one that is set up but unused is left
  // out, however complete its key and address.
  const std::set<std::string> referenced = referenced_provider_ids(backup.indexed_db.topics);
  for (const CherryProvider& provider : cherry_providers(backup)) {
    // As the import: a provider without an address is passed over too.
    if (referenced.contains(provider.id) && provider.api_key &&
        is_usable_api_key(*provider.api_key) && provider.api_host &&
        !base::unicode::trim_white_space(*provider.api_host).empty()) {
      ++report.importable_provider_count;
    }
  }
  for (const CherryAssistant& assistant : cherry_assistants(backup)) {
    // A default placeholder adds to no count at all, while an empty assistant is reported as
    // skipped.
    switch (classify_cherry_assistant(assistant)) {
      case CherryAssistantKind::default_placeholder:
        break;
      case CherryAssistantKind::empty:
        ++report.skipped_empty_assistant_count;
        break;
      case CherryAssistantKind::importable: {
        ++report.importable_role_count;
        const auto key = cherry_assistant_key(assistant);
        // Without a key there is nothing to look up, so the assistant remains importable and is
        // not counted as a duplicate. The break leaves the switch, and the loop goes on.
        if (!key) break;
        if (TRY(cherry_role_exists(conn, *key))) ++report.duplicate_role_count;
        break;
      }
    }
  }
  return report;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output; the other two overloads rely on the same.
ScanJson scan_report_to_json(const ChatGptScanReport& report) {
  ScanJson out = ScanJson::object();
  out["conversationCount"] = report.conversation_count;
  out["messageCount"] = report.message_count;
  out["skippedEmptyConversationCount"] = report.skipped_empty_conversation_count;
  out["duplicateConversationCount"] = report.duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(report.warnings);
  return out;
}

ScanJson scan_report_to_json(const KelivoScanReport& report) {
  ScanJson out = ScanJson::object();
  out["conversationCount"] = report.conversation_count;
  out["messageCount"] = report.message_count;
  out["fileCount"] = report.file_count;
  out["importableProviderCount"] = report.importable_provider_count;
  // For Kelivo, this topic count holds the conversations whose message plan came out empty.
  out["skippedEmptyTopicCount"] = report.skipped_empty_topic_count;
  out["duplicateConversationCount"] = report.duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(report.warnings);
  return out;
}

ScanJson scan_report_to_json(const CherryScanReport& report) {
  ScanJson out = ScanJson::object();
  out["conversationCount"] = report.conversation_count;
  out["messageCount"] = report.message_count;
  out["fileCount"] = report.file_count;
  out["importableProviderCount"] = report.importable_provider_count;
  out["importableRoleCount"] = report.importable_role_count;
  out["skippedEmptyTopicCount"] = report.skipped_empty_topic_count;
  out["skippedEmptyAssistantCount"] = report.skipped_empty_assistant_count;
  out["duplicateConversationCount"] = report.duplicate_conversation_count;
  out["duplicateRoleCount"] = report.duplicate_role_count;
  out["warnings"] = import_warnings_to_json(report.warnings);
  return out;
}

}  // namespace tarsk::core
