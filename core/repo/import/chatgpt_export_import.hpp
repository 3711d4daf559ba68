#pragma once

// The ChatGPT export import: reads the export, converts each conversation
// and writes the new ones with their messages in one transaction, records
// the run as an import job, then moves the inline images of the new
// messages into stored files.

#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

// A conversation whose id is stored already is skipped and counted as a
// duplicate; a message whose id is stored already or comes earlier in the
// export (the same exported message in the two conversations of a chat
// branched into a new one) is stored again in this conversation, under an
// id derived from it (message_id_in_conversation), so that each
// conversation holds its whole thread. Provider and model
// default to the settings' defaults, else "chatgpt-export" and
// "unknown-model". Errors: the reader's (nothing written), database errors
// (the transaction rolled back, nothing of the run left).
Result<ChatGptImportSummary> import_chatgpt_export_work(const DbPool& pool,
                                                        const std::filesystem::path& documents_root,
                                                        const std::filesystem::path& path);

}  // namespace tarsk::core
