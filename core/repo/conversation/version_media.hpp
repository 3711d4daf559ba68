#pragma once

// The media steps of the reply-version operations, kept in one place:
// preparing version messages for the interface, and the stored files left
// behind by a deleted message group.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// The messages as the interface receives them, in the same order. For now
// they pass unchanged: moving leftover inline image data into stored files
// and turning stored media references into media URLs is to happen here.
// Failure: the text to answer.
std::expected<std::vector<Message>, std::string> materialize_version_messages(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::vector<Message> messages);

// After the rows of a message group are gone: in one transaction, the stored
// files among `references` that nothing references any more lose their
// rows; after the commit their files are removed. The caller holds the
// stored-file lock. Texts:
//   "Failed to reconcile deleted message media: {error}"
//   "Failed to commit deleted message media cleanup: {error}"
//   "Stored-file rows were removed, but physical cleanup failed: {error}"
std::expected<void, std::string> reconcile_deleted_group_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    const std::set<std::string>& references);

}  // namespace tarsk::core
