#pragma once

// The last step of every chat-history import: the inline images that the
// import brought in (base64 "data:image/" payloads in message texts) move
// into stored files. The importer takes the before-list first, then, after
// its commit, hands it to `import_media`, which handles only the messages
// that gained inline images since.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

using InlineMediaBeforeList = std::unordered_set<std::string>;

// The ids of the messages that hold inline images now. Database errors.
Result<InlineMediaBeforeList> inline_media_candidates(base::sqlite::Connection& conn);

// Moves the inline images of the messages listed now but not in `before`.
// One (message id, error text) per message that could not be handled, in
// the listing's order; the display text of an error that stops the step.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> import_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const InlineMediaBeforeList& before);

// Runs `import_media` and appends what it reports as
// "inline_media_materialization_failed" warnings (a null source id when the
// step failed whole). Never fails.
void import_media_into_warnings(base::sqlite::Connection& conn,
                                const std::filesystem::path& documents_root,
                                const InlineMediaBeforeList& before,
                                std::vector<ImportWarning>& warnings);

}  // namespace tarsk::core
