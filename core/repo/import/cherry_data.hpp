#pragma once

// `data.json` of a Cherry Studio data export: a copy of the program's
// local storage and of three of its IndexedDB tables (topics with their
// messages, the message blocks, the attachment descriptions). Read
// strictly: a listed member written twice, a value of the wrong kind, a
// null where a list or text is needed or an integer with a fraction fails
// the whole document, with the position where reading stopped. Members
// that are not listed are skipped and may repeat. A few members are read
// leniently, as hints that never fail the document: a message's `askId` (a
// text, else none) and `foldSelected` (true, else false), and a block's
// `file` (the texts of its `id`, `name` and `origin_name`, each from the
// first member of its name).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "base/memory.hpp"
#include "core/repo/import/import_rules.hpp"

namespace tarsk::core {

struct CherryMessageModel {
  std::optional<std::string> id;
  std::optional<std::string> provider;
};

struct CherryUsage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> total_tokens;
};

struct CherryMetrics {
  std::optional<std::int64_t> time_first_token_millsec;
  std::optional<std::int64_t> time_completion_millsec;
  std::optional<std::int64_t> completion_tokens;
};

struct CherryMessage {
  std::string id;
  std::optional<std::string> role;
  std::optional<std::string> created_at;
  std::optional<std::string> status;
  std::vector<std::string> blocks;
  std::optional<std::string> model_id;
  std::optional<CherryMessageModel> model;
  std::optional<CherryUsage> usage;
  std::optional<CherryMetrics> metrics;
  // The question a reply answers: replies that share it are versions of
  // one reply (a regeneration, or the answers of several models), and the
  // one shown is `foldSelected`.
  std::optional<std::string> ask_id;
  bool fold_selected = false;
};

struct CherryTopic {
  std::string id;
  std::vector<CherryMessage> messages;
};

// The file an image or file block shows, as the block names it (Cherry
// Studio copies the file's whole description into the block).
struct CherryBlockFile {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> origin_name;
};

struct CherryMessageBlock {
  std::string id;
  std::string message_id;
  std::string type;
  std::optional<std::string> created_at;
  // Any JSON value as read; none for absent or null.
  std::optional<base::json::JsonBox> content;
  std::optional<base::json::JsonBox> error;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_id;
  // Where `file` is an object (shared by copies: most blocks have none).
  std::shared_ptr<const CherryBlockFile> file;
};

struct CherryFile {
  std::string id;
  std::string name;
  std::optional<std::string> origin_name;
  std::optional<std::string> ext;
  std::optional<std::int64_t> size;
};

struct CherryIndexedDb {
  std::vector<CherryTopic> topics;
  std::vector<CherryMessageBlock> message_blocks;
  std::vector<CherryFile> files;
};

struct CherryBackup {
  // Local-storage entries; a repeated key keeps its last value. The
  // persisted application state lies under "persist:cherry-studio".
  std::map<std::string, base::json::JsonBox> local_storage;
  CherryIndexedDb indexed_db;
};

inline constexpr std::string_view kCherryPersistKey = "persist:cherry-studio";

// The bytes of data.json as one document. Errors end in " at line L
// column C": "missing field `id`", "duplicate field `id`", "invalid type:
// null, expected a sequence", "invalid value: integer `…`, expected i64",
// "recursion limit exceeded", "trailing characters", "EOF while parsing a
// value" and the syntax errors of the JSON parser.
// The document is read quickly first (simdjson, base/json/quick.hpp,
// straight into the records); whatever that cannot vouch for, the strict
// reader reads and decides.
// `room`: how many bytes may be read from bytes.data(), when the caller
// knows more than bytes.size() (a string's capacity). With `freeing`, the
// quick reader's parser is freed there (the records own what they hold).
base::json::ReadResult<CherryBackup> decode_cherry_data_json(
    std::string_view bytes, ImportReading reading = ImportReading::Quick, std::size_t room = 0,
    base::FreedAside* freeing = nullptr);

// The quick reading of data.json in pieces, as a stream gives them: the
// document's members one after the other, its topics, blocks and files an
// element at a time, each parsed on its own and read into its record, so
// that what it holds besides the records is one element and the piece it
// ends in. None wherever the quick reading of the whole document would give
// none, and besides for a key with an escape in it and for an element past
// kMaxQuickCherryElementBytes: the strict reader then reads the document
// whole and decides.
inline constexpr std::size_t kMaxQuickCherryElementBytes = std::size_t{64} << 20;
std::optional<CherryBackup> decode_cherry_data_json_in_pieces(base::json::JsonPieces& text);

// The quick reading alone: none where the strict reader has to decide.
std::optional<CherryBackup> decode_cherry_data_json_quickly_for_testing(std::string_view bytes);

}  // namespace tarsk::core
