#pragma once

// The Kelivo backup import: the backup's conversations with their visible
// messages, the files their markers name, and, when asked, Kelivo's
// providers with their keys and models, all in one transaction. Kelivo's
// ids are kept, and an id that is stored already is never written again, so
// importing the same backup twice changes nothing the second time.
//
//   auto summary = TRY(import_kelivo_backup(pool, master_key, root, {path, true}));
//   ... refresh the new models' metadata ...
//   import_media_into_warnings(conn, root, summary.inline_media_message_ids,
//                              summary.warnings);

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"
#include "core/repo/import/kelivo_providers.hpp"

namespace tarsk::core {

struct KelivoImportRequest {
  std::filesystem::path path;
  bool import_provider_keys = false;
  // Where the journal of the files written goes (import_file_journal.hpp);
  // empty for none.
  std::filesystem::path journal_dir = {};
};

// Reads the backup, then under the stored-file lock writes everything in
// one transaction: first the attachment files (the backup read in one
// pass), then the rows. A failure rolls it back, removes the files the
// import wrote that no row names, and is returned (with the rollback's and
// the clean-up's problems folded in); the journal of those files covers a
// run that is killed. The inline images are left to the caller.
Result<KelivoImportSummary> import_kelivo_backup(const DbPool& pool, const MasterKey& master_key,
                                                 const std::filesystem::path& documents_root,
                                                 const KelivoImportRequest& request);

// The providers of the list that have a usable key, written through `conn`
// (an existing provider of the same name, host and type is reused, keys it
// holds already are not added again); fills `provider_map` (Kelivo id to
// stored id) and the summary's count and warnings. A provider that fails is
// a "provider_import_failed" warning. Never fails.
void import_kelivo_providers(base::sqlite::Connection& conn, const MasterKey& master_key,
                             const KelivoProviderList& list, KelivoImportSummary& summary,
                             std::map<std::string, std::string>& provider_map);

// The distinct (model id, model name) pairs of a provider: its model list,
// then its overrides (an override's "apiModelId" and "name" when given).
std::vector<std::pair<std::string, std::string>> kelivo_provider_models(
    const KelivoProviderConfig& config);

}  // namespace tarsk::core
