#pragma once

// The Cherry Studio import: the backup's providers that messages use (when
// asked, with their keys and models), its attachment files (zip backups
// only), its assistants as roles and its topics as conversations, all in
// one transaction under the stored-file lock. Cherry's ids are kept for
// conversations, messages and files, and roles remember the assistant they
// came from, so importing the same backup twice adds nothing the second
// time.
//
//   auto summary = TRY(import_cherry_studio_backup(pool, master_key, root, {path, true}));
//   ... refresh the new models' metadata ...
//   import_media_into_warnings(conn, root, summary.inline_media_message_ids,
//                              summary.warnings);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

struct CherryImportRequest {
  std::filesystem::path path;
  bool import_provider_keys = false;
  // Where the journal of the files written goes (import_file_journal.hpp);
  // empty for none.
  std::filesystem::path journal_dir = {};
};

// Reads the backup, then writes everything in one transaction (the
// attachment files read in one pass over the archive). A failure rolls it
// back, removes the files the import wrote that no row names and is
// returned (the rollback's and the clean-up's problems folded in); the
// journal of those files covers a run that is killed. The reader's errors
// are returned before anything is written.
Result<ImportSummary> import_cherry_studio_backup(const DbPool& pool, const MasterKey& master_key,
                                                  const std::filesystem::path& documents_root,
                                                  const CherryImportRequest& request);

// Whether a role imported from the Cherry Studio assistant with this
// trimmed id exists.
Result<bool> cherry_role_exists(base::sqlite::Connection& conn, const std::string& source_ref);

// Cherry Studio's provider kind as a provider type: the OpenAI Responses
// spellings, "openai", "anthropic", "gemini"; everything else custom.
ProviderType cherry_provider_type(const std::optional<std::string>& type);

// The MIME type of an attachment by its extension, lower-cased.
std::string_view cherry_mime_type(std::string_view extension);

}  // namespace tarsk::core
