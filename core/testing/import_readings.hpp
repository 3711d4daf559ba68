#pragma once

// Comparing two readings of another client's export (the quick one and the
// strict one), for the readers' tests and their fuzz targets: whether both
// hold the same records, down to the kind of each JSON value they keep
// (base::json::identical); and a text given in pieces, as a stream gives it.

#include "base/json/parse.hpp"
#include "core/repo/import/chatgpt_import.hpp"
#include "core/repo/import/cherry_data.hpp"
#include "core/repo/import/kelivo_chats.hpp"

namespace tarsk::core::import_testing {

bool same_chatgpt_conversation(const ChatGptConversation& a, const ChatGptConversation& b);
bool same_kelivo_chats(const KelivoChats& a, const KelivoChats& b);
bool same_cherry_backup(const CherryBackup& a, const CherryBackup& b);

// A text given as a stream gives it: `piece` bytes at a time (fewer at its
// end). The view must outlive the source.
base::json::TextSource text_in_pieces(std::string_view text, std::size_t piece);

}  // namespace tarsk::core::import_testing
