#pragma once

// The last step of every chat-history import: the inline images that the
// import brought in (base64 "data:image/" payloads in message texts) move
// into stored files. The import notes the messages it wrote whose text
// mentions "data:image/" (its summary's `inline_media_message_ids`); after
// its commit, `import_media` handles those of them that hold inline images,
// and nothing else is read.

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/error.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

// Moves the inline images of those of the messages `message_ids` that hold
// them. One (message id, error text) per message that could not be
// handled, in the order of the ids; the display text of an error that
// stops the step.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> import_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> message_ids);

// Runs `import_media` and appends what it reports as
// "inline_media_materialization_failed" warnings (a null source id when the
// step failed whole). Never fails.
void import_media_into_warnings(base::sqlite::Connection& conn,
                                const std::filesystem::path& documents_root,
                                std::span<const std::string> message_ids,
                                std::vector<ImportWarning>& warnings);

}  // namespace tarsk::core
