#pragma once

// What every chat-history importer hands back (warnings and summaries) and
// the small rules several importers share: which imported keys are usable,
// the key list and provider type of a Kelivo provider, the split of an
// imported base URL, the clean-up of control characters, the attachments a
// message names, the id of a message two conversations share, and the
// conflict rule for imported models.
//
// Everything here is a pure function over values except
// `imported_models_on_conflict`, a clause of an insert. Nothing fails.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/attachment.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core {

// How an importer reads another client's JSON: Quick, its quick reading
// (base/json/quick.hpp) and the strict reader for whatever that leaves;
// Strict, the strict reader alone. Both give the same records and the same
// errors (tests and fuzz targets compare them).
enum class ImportReading { Quick, Strict };

// One thing an importer did not carry over, or carried over changed.
struct ImportWarning {
  std::string code;
  std::string message;
  std::optional<std::string> source_id;

  bool operator==(const ImportWarning&) const = default;
};

// {"code", "message", "sourceId"}; "sourceId" is null when absent.
nlohmann::ordered_json import_warning_to_json(const ImportWarning& warning);
nlohmann::ordered_json import_warnings_to_json(const std::vector<ImportWarning>& warnings);

// What the Cherry Studio import returns.
struct ImportSummary {
  std::uint32_t imported_conversation_count = 0;
  std::uint32_t imported_message_count = 0;
  std::uint32_t imported_file_count = 0;
  std::uint32_t imported_provider_count = 0;
  std::uint32_t imported_role_count = 0;
  std::uint32_t skipped_duplicate_conversation_count = 0;
  std::uint32_t skipped_duplicate_role_count = 0;
  std::uint32_t skipped_empty_assistant_count = 0;
  std::vector<ImportWarning> warnings;
  // The messages written whose text mentions "data:image/", for the move of
  // their inline images after the import (not part of the JSON).
  std::vector<std::string> inline_media_message_ids;
};

// What the Kelivo import returns.
struct KelivoImportSummary {
  std::uint32_t imported_conversation_count = 0;
  std::uint32_t imported_message_count = 0;
  std::uint32_t imported_file_count = 0;
  std::uint32_t imported_provider_count = 0;
  std::uint32_t skipped_duplicate_conversation_count = 0;
  std::vector<ImportWarning> warnings;
  // The messages written whose text mentions "data:image/", for the move of
  // their inline images after the import (not part of the JSON).
  std::vector<std::string> inline_media_message_ids;
};

// What the ChatGPT import returns.
struct ChatGptImportSummary {
  std::uint32_t imported_conversation_count = 0;
  std::uint32_t imported_message_count = 0;
  std::uint32_t skipped_duplicate_conversation_count = 0;
  std::vector<ImportWarning> warnings;
  // The messages written whose text mentions "data:image/", for the move of
  // their inline images after the import (not part of the JSON).
  std::vector<std::string> inline_media_message_ids;
};

// The camelCase objects, keys in the order the interface reads them.
nlohmann::ordered_json import_summary_to_json(const ImportSummary& summary);
nlohmann::ordered_json import_summary_to_json(const KelivoImportSummary& summary);
nlohmann::ordered_json import_summary_to_json(const ChatGptImportSummary& summary);

// A key is usable when, trimmed of Unicode white space, it is not empty and
// holds no "*" (a key the exporting client showed masked).
bool is_usable_api_key(std::string_view key);

// One entry of a Kelivo provider's key list.
struct KelivoKeyEntry {
  std::string key;
  std::optional<bool> is_enabled;  // absent counts as enabled
};

// The trimmed usable keys of a Kelivo provider: `api_key` first, then the
// enabled entries of `api_keys` in order, none repeated after the first.
std::vector<std::string> kelivo_usable_api_keys(const std::optional<std::string>& api_key,
                                                const std::vector<KelivoKeyEntry>& api_keys);

// The provider type of a Kelivo provider, from its declared type word and,
// failing that, the words of its entry id and name.
ProviderType kelivo_provider_type(std::string_view entry_id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& provider_type,
                                  std::optional<bool> use_response_api);

// An imported base URL as a provider's host ("scheme://host[:port]", the
// scheme's default port dropped) and path (trailing slashes removed, none
// when nothing is left). A text that is no absolute URL with a host stays
// whole as the host.
std::pair<std::string, std::optional<std::string>> split_api_url(std::string_view base_url);

// C0 controls and DEL become a space, except tab, line feed and carriage
// return; everything else is copied unchanged.
std::string replace_control_chars(std::string_view text);

// A file an importer has already stored for the conversation being imported.
struct ImportedFile {
  std::string id;
  std::string file_name;
  std::string file_type;
  std::string file_path;
  std::int64_t size = 0;
};

// The files an import stored, found in a text by their ids and names. A
// text names a file where the file's id or name stands in it as a whole:
// the bytes on either side of it, when there are any, are not "word"
// bytes (ASCII letters and digits, "_", and the bytes of non-ASCII
// characters), so that "f1" is named by "f1", "blk-f1-a" and "f1.png" but
// not by "f10" or "elf1", and "a.png" not by "data.png". An empty id or
// name names nothing. Each text is read once, whatever the number of files
// (one automaton over every id and name, built here).
class ImportedFileNames {
 public:
  explicit ImportedFileNames(std::vector<ImportedFile> files);

  // One attachment per file the text names, in list order, each once;
  // sizes below 0 become 0.
  std::vector<Attachment> attachments_in(std::string_view text) const;

  const std::vector<ImportedFile>& files() const { return files_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // A node of the automaton: its edges (`edge_bytes_`/`edge_targets_` from
  // `first_edge`, `edge_count` of them, by byte), the id or name ending
  // here (an index into `lengths_`/`owners_`, or none), the node of the
  // longest proper suffix (`fail`) and the nearest node along those
  // suffixes where one ends (`output`).
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::uint32_t ends = kNone;
    std::uint32_t fail = 0;
    std::uint32_t output = kNone;
  };

  std::uint32_t step(std::uint32_t node, unsigned char byte) const;
  std::uint32_t child(std::uint32_t node, unsigned char byte) const;

  std::vector<ImportedFile> files_;
  std::vector<Node> nodes_;
  std::vector<unsigned char> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  // The root's edges for every byte (0, the root, where it has none).
  std::array<std::uint32_t, 256> root_{};
  // Each distinct text's length and the files it is the id or name of.
  std::vector<std::uint32_t> lengths_;
  std::vector<std::vector<std::uint32_t>> owners_;
};

// The same for one text.
std::vector<Attachment> attachments_named_in_text(const std::vector<ImportedFile>& files,
                                                  std::string_view text);

// A stored file as a message's attachment (a size below 0 as 0).
Attachment imported_file_attachment(const ImportedFile& file);

// The id a message takes in a conversation when another one holds the
// message's own id: a chat branched into a new chat shares its first
// messages, ids and all, with the chat it came from, and each conversation
// keeps them whole. The conversation's id, ":" and the message's; the same
// for the same source, so that a second import finds the conversation and
// adds nothing.
std::string message_id_in_conversation(std::string_view conversation_id,
                                       std::string_view message_id);

// The conflict clause of an insert of imported models: a model the provider
// already has stays unchanged.
std::string_view imported_models_on_conflict();

}  // namespace tarsk::core
