#include "core/repo/import/cherry_import.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/roles.hpp"
#include "core/entity/stored_files.hpp"
#include "core/file_store.hpp"
#include "core/repo/import/cherry_backup.hpp"
#include "core/repo/import/cherry_state.hpp"
#include "core/repo/import/import_file_journal.hpp"
#include "core/repo/import/import_time.hpp"
#include "core/repo/import/import_writes.hpp"
#include "core/repo/import/import_zip.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/stored_file_lock.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {

namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using base::unicode::trim_white_space;

// Each message's blocks in time order (of two at one time, the earlier
// listed first), by message id: one list of all the blocks, grouped by
// message, and each message's run of it (views of the backup's own ids).
class CherryBlocksByMessage {
 public:
  explicit CherryBlocksByMessage(const std::vector<CherryMessageBlock>& blocks) {
    // Counted first, then each run's end noted and the blocks placed from
    // the last, so that each run keeps the order of the backup.
    runs_.reserve(blocks.size());
    for (const CherryMessageBlock& block : blocks) ++runs_[block.message_id].second;
    std::uint32_t end = 0;
    for (auto& [id, run] : runs_) run.first = end += run.second;
    order_.resize(blocks.size());
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      order_[--runs_.find(it->message_id)->second.first] = &*it;
    }
    for (const auto& [id, run] : runs_) {
      // (A sort of one borrows a buffer all the same.)
      if (run.second < 2) continue;
      const auto begin = order_.begin() + run.first;
      std::stable_sort(begin, begin + run.second,
                       [](const CherryMessageBlock* a, const CherryMessageBlock* b) {
                         return parse_cherry_timestamp(a->created_at).value_or(0) <
                                parse_cherry_timestamp(b->created_at).value_or(0);
                       });
    }
  }

  std::span<const CherryMessageBlock* const> of(std::string_view message_id) const {
    const auto found = runs_.find(message_id);
    if (found == runs_.end()) return {};
    return {order_.data() + found->second.first, found->second.second};
  }

 private:
  std::vector<const CherryMessageBlock*> order_;
  // Where each message's run starts in order_, and how many it holds.
  std::unordered_map<std::string_view, std::pair<std::uint32_t, std::uint32_t>> runs_;
};

bool cherry_blank(const std::optional<std::string>& text) {
  return !text || trim_white_space(*text).empty();
}

struct CherryWork {
  Connection& conn;
  const MasterKey& master_key;
  const fs::path& documents_root;
  const fs::path& path;
  bool import_provider_keys = false;
  const CherryBackup& backup;
  const CherryTopicMetaMap& topic_meta;
  const CherryBlocksByMessage& blocks_by_message;
  const std::set<std::string>& referenced_providers;
  std::string default_provider_id;
  std::string default_model_id;
  ImportSummary& summary;
  std::vector<std::string>& written_files;
  ImportedRows& rows;
  StoredFileBatch& files;
  std::map<std::string, std::string> provider_map;
  std::vector<ImportedFile> imported_files;
  // The name each of them has in the backup (its entry's, "F.png").
  std::vector<std::string_view> imported_stored_names;
  // Those files by the names messages give them, once they are all stored,
  // and by the id and the backup's name an image or file block gives.
  std::optional<ImportedFileNames> file_names;
  std::unordered_map<std::string_view, std::uint32_t> file_by_id;
  std::unordered_map<std::string_view, std::uint32_t> file_by_stored_name;
  // The blocks chosen for the message being converted.
  std::vector<const CherryMessageBlock*> chosen_blocks;
  // The topics and messages stored, looked up once for the whole backup
  // and noted as they are written.
  StoredIds stored_conversations;
  StoredIds stored_messages;
};

// ---- providers

Result<std::string> import_cherry_provider(CherryWork& work, const CherryProvider& provider,
                                           const std::string& key, ProviderType type,
                                           const std::string& host,
                                           const std::optional<std::string>& path) {
  const std::string name = cherry_blank(provider.name) ? provider.id : *provider.name;
  const std::string provider_id = TRY(find_or_insert_imported_provider(
      work.conn, name, host, path, type, provider.enabled.value_or(true)));
  TRY(add_imported_provider_key(work.conn, work.master_key, provider_id, key));
  for (const CherryProviderModel& model : provider.models) {
    if (trim_white_space(model.id).empty()) continue;
    TRY(insert_imported_model(work.conn, provider_id, model.id, model.name.value_or(model.id),
                              model.group, type));
  }
  return provider_id;
}

void import_cherry_providers(CherryWork& work) {
  for (const CherryProvider& provider : cherry_providers(work.backup)) {
    if (!work.referenced_providers.contains(provider.id)) continue;
    if (!provider.api_key || !is_usable_api_key(*provider.api_key)) continue;
    const std::string key(trim_white_space(*provider.api_key));
    if (!provider.api_host || trim_white_space(*provider.api_host).empty()) continue;
    const auto [host, path] = split_api_url(*provider.api_host);
    const ProviderType type = cherry_provider_type(provider.type);
    auto stored = import_cherry_provider(work, provider, key, type, host, path);
    if (!stored) {
      work.summary.warnings.push_back({"provider_import_failed",
                                       "Failed to import Cherry Studio provider " + provider.id +
                                           ": " + stored.error().display(),
                                       provider.id});
      continue;
    }
    work.provider_map[provider.id] = std::move(*stored);
    ++work.summary.imported_provider_count;
  }
}

// ---- attachment files

std::string cherry_file_mime(const CherryFile& file, const std::string& chosen_name) {
  if (file.ext) {
    std::string_view ext = *file.ext;
    while (ext.starts_with('.')) ext.remove_prefix(1);
    if (!ext.empty()) return std::string(cherry_mime_type(base::unicode::ascii_lowercase(ext)));
  }
  const std::size_t dot = chosen_name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  return std::string(cherry_mime_type(base::unicode::ascii_lowercase(chosen_name.substr(dot + 1))));
}

// The file a stored-file row of the backup takes: its entry in the archive
// and the name and type it is stored under.
struct CherryFileEntry {
  std::string entry;
  std::string name;
  std::string mime;
};

CherryFileEntry cherry_file_entry(const CherryFile& file) {
  std::string chosen = cherry_blank(file.origin_name) ? file.name : *file.origin_name;
  std::string mime = cherry_file_mime(file, chosen);
  return {"Data/Files/" + file.name, std::move(chosen), std::move(mime)};
}

Result<void> import_cherry_files(CherryWork& work) {
  const auto& files = work.backup.indexed_db.files;
  if (files.empty()) return {};
  std::optional<std::set<std::string>> entries;
  if (has_zip_extension(work.path)) {
    auto listed = list_zip_entries(work.path);
    if (!listed) {
      if (listed.error().kind == ZipError::Kind::Invalid) {
        return std::unexpected(
            CoreError::validation("Invalid Cherry Studio zip backup: " + listed.error().message));
      }
      return std::unexpected(listed.error().to_core_error());
    }
    entries.emplace();
    for (const ZipEntry& entry : *listed) {
      // A link is no file of the backup: its attachment is missing.
      if (!entry.is_directory && !entry.is_link) entries->insert(entry.name);
    }
  }
  // The files to store, read in one pass over the archive, before the rows
  // (a file whose row exists, or that comes a second time, is passed over).
  std::map<std::string, StoreOutcome> stored;  // by entry, name and type
  const auto stored_key = [](const CherryFileEntry& e) {
    return e.entry + '\0' + e.name + '\0' + e.mime;
  };
  if (entries) {
    std::map<std::string, std::vector<CherryFileEntry>> wanted;
    std::set<std::string> seen;
    for (const CherryFile& file : files) {
      if (!seen.insert(file.id).second) continue;
      if (TRY(entity::find_by_id<StoredFileRow>(work.conn, file.id))) continue;
      CherryFileEntry entry = cherry_file_entry(file);
      if (entries->contains(entry.entry)) wanted[entry.entry].push_back(std::move(entry));
    }
    std::set<std::string> names;
    for (const auto& [name, variants] : wanted) names.insert(name);
    std::optional<CoreError> failed;
    auto read =
        read_zip_entries(work.path, names, [&](const std::string& name, std::string&& bytes) {
          for (const CherryFileEntry& entry : wanted.at(name)) {
            auto outcome = work.files.store(bytes, entry.name, entry.mime);
            if (!outcome) {
              failed = std::move(outcome).error();
              return false;
            }
            if (outcome->newly_written) work.written_files.push_back(outcome->storage_path);
            stored[stored_key(entry)] = std::move(*outcome);
          }
          return true;
        });
    if (failed) return std::unexpected(std::move(*failed));
    if (!read) return std::unexpected(read.error().to_core_error());
  }
  for (const CherryFile& file : files) {
    if (TRY(entity::find_by_id<StoredFileRow>(work.conn, file.id))) continue;
    if (!entries) {
      work.summary.warnings.push_back(
          {"missing_file",
           "Cherry Studio attachment '" + file.name + "' is only available in zip backups.",
           file.id});
      continue;
    }
    const CherryFileEntry entry = cherry_file_entry(file);
    if (!entries->contains(entry.entry)) {
      work.summary.warnings.push_back(
          {"missing_file",
           "Cherry Studio attachment '" + file.name + "' is missing from the backup.", file.id});
      continue;
    }
    StoreOutcome outcome;
    if (const auto found = stored.find(stored_key(entry)); found != stored.end()) {
      outcome = found->second;
    } else {
      auto bytes = read_zip_entry(work.path, entry.entry);
      if (!bytes) {
        if (bytes.error().kind == ZipError::Kind::Missing) {
          work.summary.warnings.push_back(
              {"missing_file",
               "Cherry Studio attachment '" + file.name + "' is missing from the backup.",
               file.id});
          continue;
        }
        return std::unexpected(bytes.error().to_core_error());
      }
      outcome = TRY(work.files.store(*bytes, entry.name, entry.mime));
      if (outcome.newly_written) work.written_files.push_back(outcome.storage_path);
    }
    const std::int64_t size = std::max<std::int64_t>(
        0, file.size.value_or(static_cast<std::int64_t>(std::min<std::uint64_t>(
               outcome.size_bytes, static_cast<std::uint64_t>(INT64_MAX)))));
    StoredFile row;
    row.id = file.id;
    row.hash = outcome.hash;
    row.original_name = entry.name;
    row.mime_type = entry.mime;
    row.size_bytes = size;
    row.storage_path = outcome.storage_path;
    TRY(insert_stored_file(work.conn, row));
    work.imported_files.push_back({file.id, entry.name, entry.mime, outcome.storage_path, size});
    work.imported_stored_names.push_back(file.name);
    ++work.summary.imported_file_count;
  }
  return {};
}

// The files an import stored, found by what names them: a message's values
// (ImportedFileNames), an image or file block's file.
void index_imported_files(CherryWork& work) {
  if (work.imported_files.empty()) return;
  const ImportedFileNames& names = work.file_names.emplace(std::move(work.imported_files));
  for (std::uint32_t i = 0; i < names.files().size(); ++i) {
    // The first of a name keeps it, as the first of an id does.
    work.file_by_id.emplace(names.files()[i].id, i);
    work.file_by_stored_name.emplace(work.imported_stored_names[i], i);
  }
}

bool is_file_block(const CherryMessageBlock& block) {
  return block.type == "image" || block.type == "file";
}

// The stored file an image or file block shows: the one its file's id
// names, else the one its file's name does, each whole.
const ImportedFile* block_file(const CherryWork& work, const CherryMessageBlock& block) {
  if (!work.file_names || !block.file || !is_file_block(block)) return nullptr;
  const auto& files = work.file_names->files();
  if (block.file->id) {
    if (const auto found = work.file_by_id.find(*block.file->id); found != work.file_by_id.end())
      return &files[found->second];
  }
  if (block.file->name) {
    if (const auto found = work.file_by_stored_name.find(*block.file->name);
        found != work.file_by_stored_name.end())
      return &files[found->second];
  }
  return nullptr;
}

// The values of the message that may name a file, one a line: its id, its
// texts and its blocks' ids (its counts and timings name none). A file is
// attached where one of them names it (ImportedFileNames).
std::string render_cherry_message(const CherryMessage& message) {
  std::string text = message.id;
  const auto field = [&](const std::optional<std::string>& value) {
    if (value) (text += '\n') += *value;
  };
  field(message.role);
  field(message.created_at);
  field(message.status);
  for (const std::string& block : message.blocks) (text += '\n') += block;
  field(message.model_id);
  if (message.model) {
    field(message.model->id);
    field(message.model->provider);
  }
  return text;
}

// ---- roles

RoleRow cherry_role_row(const CherryAssistant& assistant,
                        const std::optional<std::string>& source_ref) {
  const auto trimmed = [](const std::optional<std::string>& text) {
    return text ? std::string(trim_white_space(*text)) : std::string();
  };
  RoleRow row;
  row.id = new_uuid();
  row.name = trimmed(assistant.name);
  const std::string description = trimmed(assistant.description);
  if (!description.empty()) row.description = description;
  const std::string prompt = trimmed(assistant.prompt);
  row.system_prompt = prompt.empty() ? description : prompt;
  row.opening_questions_json = "[]";
  row.opening_questions_v2_json = R"({"version":2,"items":[]})";
  row.tags_json = base::json::compact_strict(base::json::Json(assistant.group)).value_or("[]");
  if (const std::string emoji = trimmed(assistant.emoji); !emoji.empty()) {
    row.avatar = emoji;
    row.avatar_type = "emoji";
    row.avatar_value = emoji;
  }
  if (assistant.settings) {
    const CherryAssistantSettings& settings = *assistant.settings;
    if (settings.enable_temperature.value_or(true)) row.temperature = settings.temperature;
    if (settings.enable_top_p.value_or(true)) row.top_p = settings.top_p;
  }
  row.enabled_mcp_server_ids_json = "[]";
  row.enabled_skill_names_json = "[]";
  row.enabled_knowledge_base_ids_json = "[]";
  row.enabled_memory_namespace_ids_json = "[]";
  row.source_kind = "cherry_studio";
  row.source_ref = source_ref;
  row.created_at = base::time::now_unix_seconds();
  row.updated_at = row.created_at;
  return row;
}

Result<void> import_cherry_roles(CherryWork& work) {
  for (const CherryAssistant& assistant : cherry_assistants(work.backup)) {
    switch (classify_cherry_assistant(assistant)) {
      case CherryAssistantKind::default_placeholder:
        continue;
      case CherryAssistantKind::empty: {
        ++work.summary.skipped_empty_assistant_count;
        std::string label(assistant.name ? trim_white_space(*assistant.name) : "");
        if (label.empty() && assistant.id) label = std::string(trim_white_space(*assistant.id));
        if (label.empty()) label = "unknown";
        work.summary.warnings.push_back({"assistant_empty_prompt",
                                         "Skipped Cherry Studio assistant '" + label +
                                             "' because it has no prompt or description.",
                                         label});
        continue;
      }
      case CherryAssistantKind::importable:
        break;
    }
    const std::optional<std::string> source_ref = cherry_assistant_key(assistant);
    if (source_ref && TRY(cherry_role_exists(work.conn, *source_ref))) {
      ++work.summary.skipped_duplicate_role_count;
      continue;
    }
    TRY(entity::insert(
        work.conn,
        entity::Active<RoleRow>::unchanged(cherry_role_row(assistant, source_ref)).set_all()));
    ++work.summary.imported_role_count;
  }
  return {};
}

// ---- topics

std::string cherry_error_text(const std::optional<base::json::JsonBox>& error) {
  if (!error) return "Cherry Studio message failed";
  const base::json::Json& value = **error;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* member : {"message", "error"}) {
      const auto found = value.find(member);
      if (found != value.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return base::json::compact(value);
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

// The blocks of a message: those its list names, in that order, found
// among the blocks recorded for it; otherwise all of those in time order.
// (The list chosen is held in `chosen`.)
std::span<const CherryMessageBlock* const> cherry_message_blocks(
    const CherryWork& work, const CherryMessage& message,
    std::vector<const CherryMessageBlock*>& chosen) {
  const std::span<const CherryMessageBlock* const> group = work.blocks_by_message.of(message.id);
  if (message.blocks.empty()) return group;
  chosen.clear();
  // Of two blocks with one id the later wins: a message has a few blocks,
  // so each id is looked for from the end of its group.
  const auto last_with_id = [&group](std::string_view id) -> const CherryMessageBlock* {
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      if ((*it)->id == id) return *it;
    }
    return nullptr;
  };
  std::unordered_map<std::string_view, const CherryMessageBlock*> by_id;
  constexpr std::size_t kScannedGroup = 16;
  if (group.size() > kScannedGroup) {
    for (const CherryMessageBlock* block : group) by_id[block->id] = block;
  }
  for (const std::string& id : message.blocks) {
    const CherryMessageBlock* block = nullptr;
    if (group.size() > kScannedGroup) {
      if (const auto it = by_id.find(id); it != by_id.end()) block = it->second;
    } else {
      block = last_with_id(id);
    }
    if (block != nullptr) chosen.push_back(block);
  }
  if (chosen.empty()) return group;
  return chosen;
}

// The mapped provider and the model of a message, when its model names an
// imported provider.
std::optional<std::pair<std::string, std::string>> mapped_model(const CherryWork& work,
                                                                const CherryMessage& message,
                                                                const std::string& fallback_model) {
  if (!message.model || !message.model->provider) return std::nullopt;
  const auto found = work.provider_map.find(*message.model->provider);
  if (found == work.provider_map.end()) return std::nullopt;
  return std::pair{found->second,
                   message.model_id.value_or(message.model->id.value_or(fallback_model))};
}

// A block kept as text: a heading that names it, and its content (or, for
// an image or file block whose file was not stored, the file it names) as
// JSON.
std::string cherry_block_markdown(const CherryMessageBlock& block) {
  std::string label = block.tool_name.value_or(block.tool_id.value_or(block.type));
  std::string content;
  if (block.content) {
    content = base::json::compact(**block.content);
  } else if (block.file) {
    const CherryBlockFile& file = *block.file;
    label = file.origin_name.value_or(file.name.value_or(file.id.value_or(label)));
    base::json::Json named = base::json::Json::object();
    if (file.id) named["id"] = *file.id;
    if (file.name) named["name"] = *file.name;
    if (file.origin_name) named["origin_name"] = *file.origin_name;
    content = base::json::compact(named);
  }
  return "### Cherry Studio " + block.type + " block: " + label + "\n```json\n" + content + "\n```";
}

Result<MessageRow> cherry_message_row(CherryWork& work, const CherryMessage& message,
                                      const std::string& conversation_id,
                                      const std::string& provider_id, const std::string& model_id,
                                      const std::optional<std::string>& parent,
                                      std::int64_t created_at) {
  std::vector<std::string> text_parts, reasoning_parts;
  // The stored files the message's image and file blocks show, in order.
  std::vector<const ImportedFile*> shown;
  bool failed = false;
  for (const CherryMessageBlock* block : cherry_message_blocks(work, message, work.chosen_blocks)) {
    if (block->type == "main_text") {
      if (auto text = block_content_text(block->content); text && !text->empty()) {
        text_parts.push_back(std::move(*text));
      }
    } else if (block->type == "thinking") {
      if (auto text = block_content_text(block->content); text && !text->empty()) {
        reasoning_parts.push_back(std::move(*text));
      }
    } else if (block->type == "error") {
      text_parts.push_back(cherry_error_text(block->error));
      failed = true;
    } else if (const ImportedFile* file = block_file(work, *block)) {
      // The block's file is the message's attachment.
      if (std::find(shown.begin(), shown.end(), file) == shown.end()) shown.push_back(file);
    } else {
      work.summary.warnings.push_back(
          {"unsupported_block_type",
           "Cherry Studio block type '" + block->type + "' was preserved as Markdown.", block->id});
      text_parts.push_back(cherry_block_markdown(*block));
    }
  }

  MessageRow row;
  row.id = message.id;
  row.conversation_id = conversation_id;
  const std::string role = message.role.value_or("");
  row.role = role == "user" || role == "tool" || role == "system" ? role : "assistant";
  row.content = join_parts(text_parts);
  if (!reasoning_parts.empty()) row.thinking = join_parts(reasoning_parts);
  row.status = message.status == "error" || failed ? "error" : "complete";
  if (auto mapped = mapped_model(work, message, model_id)) {
    row.provider_id = mapped->first;
    row.model_id = mapped->second;
  } else {
    row.provider_id = provider_id;
    row.model_id = model_id;
  }
  if (message.usage) {
    row.prompt_tokens = message.usage->prompt_tokens;
    row.completion_tokens = message.usage->completion_tokens;
    row.token_count = message.usage->total_tokens;
    if (!row.token_count && row.prompt_tokens && row.completion_tokens) {
      row.token_count = *row.prompt_tokens + *row.completion_tokens;
    }
  }
  if (message.metrics) {
    const std::optional<std::int64_t> completion =
        message.metrics->completion_tokens
            ? message.metrics->completion_tokens
            : (message.usage ? message.usage->completion_tokens : std::nullopt);
    const auto millis = message.metrics->time_completion_millsec;
    if (millis && completion && *millis >= 1) {
      row.tokens_per_second =
          static_cast<double>(*completion) / (static_cast<double>(*millis) / 1000.0);
    }
    row.first_token_latency_ms = message.metrics->time_first_token_millsec;
  }
  if (!work.file_names) {
    row.attachments = "[]";
  } else {
    // The files its values name, then those its blocks show.
    std::vector<Attachment> attachments =
        work.file_names->attachments_in(render_cherry_message(message));
    for (const ImportedFile* file : shown) {
      if (std::none_of(attachments.begin(), attachments.end(),
                       [&](const Attachment& a) { return a.id == file->id; }))
        attachments.push_back(imported_file_attachment(*file));
    }
    auto attachments_text = base::json::compact_strict(attachments_to_json(attachments));
    if (!attachments_text) {
      return std::unexpected(CoreError::validation("Failed to serialize Cherry attachments: " +
                                                   attachments_text.error()));
    }
    row.attachments = std::move(*attachments_text);
  }
  row.created_at = created_at;
  row.parent_message_id = parent;
  row.version_index = 0;
  row.is_active = 1;
  return row;
}

// One message of a topic as it is stored: under its own id, or under one
// derived from the topic when another conversation holds that (a topic
// branched into a new one shares its first messages, ids and all); in its
// place in the thread, a reply among the versions of its question's reply.
struct CherryPlannedMessage {
  const CherryMessage* message = nullptr;
  std::string id;
  std::optional<std::string> parent;
  std::int32_t version_index = 0;
  bool active = true;
  // Its position in the topic, for its time.
  std::size_t position = 0;
};

bool is_cherry_reply(const CherryMessage& message) {
  const std::string_view role = message.role ? std::string_view(*message.role) : "";
  return role != "user" && role != "tool" && role != "system";
}

// The key replies that are versions of one reply share: their question's
// id, for a reply that names one.
std::optional<std::string_view> cherry_version_key(const CherryMessage& message) {
  if (!is_cherry_reply(message) || cherry_blank(message.ask_id)) return std::nullopt;
  return std::string_view(*message.ask_id);
}

// The topic's messages in the order they are stored: each after the one
// before it, except that the replies to one question (Cherry Studio keeps
// a regenerated reply, and each model's answer to one question, beside the
// first) are versions of one reply, placed where the first of them stands:
// all of them after the message before that first one, the one shown
// (`foldSelected`, else the last) active and the one the next message
// follows. A message whose id is taken already takes the topic's own.
std::vector<CherryPlannedMessage> plan_cherry_topic(CherryWork& work, const CherryTopic& topic) {
  const std::vector<CherryMessage>& messages = topic.messages;
  // The replies of each question, in topic order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> replies;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (const auto key = cherry_version_key(messages[i])) replies[*key].push_back(i);
  }
  std::vector<CherryPlannedMessage> plan;
  plan.reserve(messages.size());
  std::optional<std::string> previous;
  const auto stored_id = [&](const CherryMessage& message) -> std::optional<std::string> {
    if (!work.stored_messages.contains(message.id)) return message.id;
    std::string derived = message_id_in_conversation(topic.id, message.id);
    if (work.stored_messages.contains(derived)) return std::nullopt;
    return derived;
  };
  const auto place = [&](std::size_t i, std::int32_t version, bool active,
                         const std::optional<std::string>& parent) {
    auto id = stored_id(messages[i]);
    if (!id) return false;
    plan.push_back({&messages[i], std::move(*id), parent, version, active, i});
    // The backup's own id outlives the run; a derived one is kept.
    if (plan.back().id == messages[i].id) {
      work.stored_messages.note(messages[i].id);
    } else {
      work.stored_messages.add(plan.back().id);
    }
    return true;
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto key = cherry_version_key(messages[i]);
    const std::vector<std::size_t>* group = nullptr;
    if (key) {
      const std::vector<std::size_t>& found = replies.at(*key);
      if (found.size() > 1) group = &found;
    }
    if (group == nullptr) {
      if (place(i, 0, true, previous)) previous = plan.back().id;
      continue;
    }
    // The group is placed at its first reply; the others are passed over
    // where they stand.
    if (group->front() != i) continue;
    std::size_t shown = group->size() - 1;
    for (std::size_t v = group->size(); v-- > 0;) {
      if (messages[(*group)[v]].fold_selected) {
        shown = v;
        break;
      }
    }
    const std::optional<std::string> parent = previous;
    std::int32_t version = 0;
    for (std::size_t v = 0; v < group->size(); ++v) {
      if (!place((*group)[v], version, v == shown, parent)) continue;
      ++version;
      if (v == shown) previous = plan.back().id;
    }
  }
  return plan;
}

Result<void> import_cherry_topic(CherryWork& work, const CherryTopic& topic) {
  if (topic.messages.empty()) return {};
  if (work.stored_conversations.contains(topic.id)) {
    ++work.summary.skipped_duplicate_conversation_count;
    return {};
  }
  static const CherryTopicMeta kNoMeta;
  const auto found = work.topic_meta.find(topic.id);
  const CherryTopicMeta& meta = found != work.topic_meta.end() ? found->second : kNoMeta;

  const CherryMessage& first = topic.messages.front();
  std::string provider_id = work.default_provider_id;
  std::string model_id = work.default_model_id;
  if (auto mapped = mapped_model(work, first, work.default_model_id)) {
    std::tie(provider_id, model_id) = std::move(*mapped);
  }
  const std::int64_t created_at =
      meta.created_at
          ? *meta.created_at
          : parse_cherry_timestamp(first.created_at).value_or(base::time::now_unix_seconds());
  std::optional<std::int64_t> updated_at = meta.updated_at;
  if (!updated_at) {
    for (const CherryMessage& message : topic.messages) {
      if (auto time = parse_cherry_timestamp(message.created_at)) {
        updated_at = std::max(updated_at.value_or(*time), *time);
      }
    }
  }
  const std::vector<CherryPlannedMessage> plan = plan_cherry_topic(work, topic);
  // Counted as a conversation counts its messages: the versions shown.
  const auto shown = std::count_if(plan.begin(), plan.end(),
                                   [](const CherryPlannedMessage& m) { return m.active; });
  ConversationRow row = imported_conversation_row(
      topic.id, cherry_blank(meta.name) ? "Cherry Studio Chat" : *meta.name, provider_id, model_id,
      static_cast<std::int32_t>(std::min<std::ptrdiff_t>(shown, INT32_MAX)), created_at,
      updated_at.value_or(created_at));
  if (!cherry_blank(meta.system_prompt)) row.system_prompt = meta.system_prompt;
  TRY(work.rows.add_conversation(std::move(row)));
  work.stored_conversations.note(topic.id);
  ++work.summary.imported_conversation_count;

  // The messages read in the thread's order (thread_stamps); a later
  // version of a reply takes the stamp of the one before it, as a reply
  // regenerated here does.
  std::vector<std::optional<std::int64_t>> times;
  times.reserve(plan.size());
  for (const CherryPlannedMessage& planned : plan) {
    times.push_back(planned.version_index > 0
                        ? std::nullopt
                        : parse_cherry_timestamp(planned.message->created_at));
  }
  const std::vector<std::int64_t> stamps = thread_stamps(times, created_at);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const CherryPlannedMessage& planned = plan[i];
    MessageRow stored = TRY(cherry_message_row(work, *planned.message, topic.id, provider_id,
                                               model_id, planned.parent, stamps[i]));
    stored.id = planned.id;
    stored.version_index = planned.version_index;
    stored.is_active = planned.active ? 1 : 0;
    TRY(work.rows.add_message(std::move(stored)));
    ++work.summary.imported_message_count;
  }
  return {};
}

Result<void> import_cherry_backup_work(CherryWork& work) {
  if (work.import_provider_keys) import_cherry_providers(work);
  TRY(import_cherry_files(work));
  index_imported_files(work);
  // Their flushes go on beside the conversion and the rows' writes.
  TRY(work.files.publish_meanwhile());
  TRY(import_cherry_roles(work));
  std::vector<std::string_view> topic_ids, message_ids;
  for (const CherryTopic& topic : work.backup.indexed_db.topics) {
    if (topic.messages.empty()) continue;
    topic_ids.push_back(topic.id);
    for (const CherryMessage& message : topic.messages) message_ids.push_back(message.id);
  }
  TRY(work.stored_conversations.look_up(work.conn, ImportedTable::conversations, topic_ids));
  TRY(work.stored_messages.look_up(work.conn, ImportedTable::messages, message_ids));
  for (const CherryTopic& topic : work.backup.indexed_db.topics) {
    TRY(import_cherry_topic(work, topic));
  }
  TRY(work.rows.flush());
  work.summary.inline_media_message_ids = work.rows.inline_media_message_ids();
  TRY(work.files.publish());
  TRY(insert_import_job(work.conn, "cherry_studio",
                        base::json::compact(import_summary_to_json(work.summary)),
                        work.summary.skipped_duplicate_conversation_count));
  return {};
}

}  // namespace

Result<bool> cherry_role_exists(Connection& conn, const std::string& source_ref) {
  const auto [condition, kind] = cherry_role_source_filter();
  auto found = TRY(entity::find<RoleRow>()
                       .where(condition, kind)
                       .where(entity::col(&RoleRow::source_ref) + " = ?", source_ref)
                       .limit(1)
                       .one(conn));
  return found.has_value();
}

ProviderType cherry_provider_type(const std::optional<std::string>& type) {
  const std::string_view word = type ? trim_white_space(*type) : std::string_view{};
  if (word == "openai-responses" || word == "openai_responses" || word == "openai-response") {
    return ProviderType::openai_responses;
  }
  if (word == "openai") return ProviderType::openai;
  if (word == "anthropic") return ProviderType::anthropic;
  if (word == "gemini") return ProviderType::gemini;
  return ProviderType::custom;
}

std::string_view cherry_mime_type(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& [ext, mime] : kTypes) {
    if (ext == extension) return mime;
  }
  return "application/octet-stream";
}

Result<ImportSummary> import_cherry_studio_backup(const DbPool& pool, const MasterKey& master_key,
                                                  const fs::path& documents_root,
                                                  const CherryImportRequest& request) {
  // The settings are read on a thread of their own while the backup is
  // inflated and parsed.
  std::future<AppSettings> reading_settings =
      std::async(std::launch::async | std::launch::deferred,
                 [&pool] { return load_settings_or_default(pool); });
  const CherryBackupRead read = TRY(read_cherry_backup(request.path));
  ImportSummary summary;
  summary.warnings = read.warnings;
  const CherryBackup& backup = read.backup;

  const CherryTopicMetaMap topic_meta = cherry_topic_metadata(backup);
  const CherryBlocksByMessage blocks_by_message(backup.indexed_db.message_blocks);
  const std::set<std::string> referenced = referenced_provider_ids(backup.indexed_db.topics);
  const AppSettings settings = reading_settings.get();

  auto lease = TRY(pool.acquire());
  Connection& conn = *lease;
  std::vector<std::string> written_files;
  const StoredFileLockGuard lock = acquire_stored_file_lock();
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  ImportFileJournal journal = TRY(ImportFileJournal::begin(request.journal_dir, documents_root));
  StoredFileBatch files(documents_root, journal.hook());
  // The conversion of one batch goes on while the one before is written.
  ImportedRows rows(conn, ImportedRowWrites::on_a_thread);
  CherryWork work{conn,
                  master_key,
                  documents_root,
                  request.path,
                  request.import_provider_keys,
                  backup,
                  topic_meta,
                  blocks_by_message,
                  referenced,
                  settings.default_provider_id.value_or("cherry-studio"),
                  settings.default_model_id.value_or("unknown-model"),
                  summary,
                  written_files,
                  rows,
                  files,
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  {}};
  if (auto done = import_cherry_backup_work(work); !done) {
    rows.settle();
    files.settle();
    const Result<void> rollback = tx.rollback();
    const auto cleanup = remove_orphaned_import_files(conn, documents_root, written_files);
    if (cleanup.empty()) journal.finish();
    return std::unexpected(combine_rollback_errors(done.error(), rollback, cleanup));
  }
  if (auto committed = tx.commit(); !committed) {
    const auto cleanup = remove_orphaned_import_files(conn, documents_root, written_files);
    if (cleanup.empty()) journal.finish();
    return std::unexpected(combine_rollback_errors(committed.error(), {}, cleanup));
  }
  journal.finish();
  return summary;
}

}  // namespace tarsk::core
