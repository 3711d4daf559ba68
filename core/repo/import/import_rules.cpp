/*
 * Holds rules that chat-history imports share: summaries as JSON, which API keys to take over,
 * which provider type an entry stands for, how a base URL splits, and which imported files a
 * message names. Most are plain functions without state. `ImportedFileNames` is the exception: its
 * constructor builds a search automaton (Aho-Corasick) over the file ids and names, and
 * `attachments_in` then finds them in one pass over a text. The constructor's steps depend on each
 * other's order.
 */
#include "core/repo/import/import_rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/unicode.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core {

using nlohmann::ordered_json;

ordered_json import_warning_to_json(const ImportWarning& warning) {
  ordered_json out = ordered_json::object();
  out["code"] = warning.code;
  out["message"] = warning.message;
  // A missing source id is written as null, so the "sourceId" key is always there.
  out["sourceId"] = warning.source_id ? ordered_json(*warning.source_id) : ordered_json();
  return out;
}

ordered_json import_warnings_to_json(const std::vector<ImportWarning>& warnings) {
  ordered_json out = ordered_json::array();
  for (const ImportWarning& warning : warnings) out.push_back(import_warning_to_json(warning));
  return out;
}

// `ordered_json` keeps keys in the order they are added, so the order of these lines is the order
// in the output.
ordered_json import_summary_to_json(const ImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["importedFileCount"] = summary.imported_file_count;
  out["importedProviderCount"] = summary.imported_provider_count;
  out["importedRoleCount"] = summary.imported_role_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["skippedDuplicateRoleCount"] = summary.skipped_duplicate_role_count;
  out["skippedEmptyAssistantCount"] = summary.skipped_empty_assistant_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

// This form has no role or empty-assistant counts; the keys are left out rather than written as
// zero.
ordered_json import_summary_to_json(const KelivoImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["importedFileCount"] = summary.imported_file_count;
  out["importedProviderCount"] = summary.imported_provider_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

ordered_json import_summary_to_json(const ChatGptImportSummary& summary) {
  ordered_json out = ordered_json::object();
  out["importedConversationCount"] = summary.imported_conversation_count;
  out["importedMessageCount"] = summary.imported_message_count;
  out["skippedDuplicateConversationCount"] = summary.skipped_duplicate_conversation_count;
  out["warnings"] = import_warnings_to_json(summary.warnings);
  return out;
}

// An asterisk anywhere rules the key out, as in a masked "sk-****"; so does a key that is only
// white space.
bool is_usable_api_key(std::string_view key) {
  const std::string_view trimmed = base::unicode::trim_white_space(key);
  return !trimmed.empty() && trimmed.find('*') == std::string_view::npos;
}

// The single key comes first, then the list in its own order. Keys are compared after trimming, so
// " k1 " and "k1" end up as one, at the place of the first.
std::vector<std::string> kelivo_usable_api_keys(const std::optional<std::string>& api_key,
                                                const std::vector<KelivoKeyEntry>& api_keys) {
  std::vector<std::string> keys;
  if (api_key && is_usable_api_key(*api_key)) {
    keys.emplace_back(base::unicode::trim_white_space(*api_key));
  }
  for (const KelivoKeyEntry& entry : api_keys) {
    if (entry.is_enabled == false || !is_usable_api_key(entry.key)) continue;
    std::string trimmed(base::unicode::trim_white_space(entry.key));
    bool seen = false;
    for (const std::string& key : keys) seen = seen || key == trimmed;
    if (!seen) keys.push_back(std::move(trimmed));
  }
  return keys;
}

namespace {

struct WordType {
  std::string_view word;
  ProviderType::Value type;
};

// Searched as parts of the id and name, where the order of entries decides. A name holding both
// "silicon" and "deepseek" gives siliconflow here but deepseek through `kNameWords`, which lists
// that word first.
constexpr WordType kCompatibleWords[] = {
    {"silicon", ProviderType::siliconflow},
    {"deepseek", ProviderType::deepseek},
    {"grok", ProviderType::xai},
    {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},
    {"glm", ProviderType::glm},
};

constexpr WordType kNameWords[] = {
    {"claude", ProviderType::anthropic},  {"anthropic", ProviderType::anthropic},
    {"gemini", ProviderType::gemini},     {"google", ProviderType::gemini},
    {"deepseek", ProviderType::deepseek}, {"silicon", ProviderType::siliconflow},
    {"grok", ProviderType::xai},          {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},         {"glm", ProviderType::glm},
};

// Compared with the whole type word, not searched in it, so "siliconflow" needs an entry beside
// "silicon".
constexpr WordType kTypeWords[] = {
    {"claude", ProviderType::anthropic},
    {"anthropic", ProviderType::anthropic},
    {"google", ProviderType::gemini},
    {"gemini", ProviderType::gemini},
    {"deepseek", ProviderType::deepseek},
    {"grok", ProviderType::xai},
    {"xai", ProviderType::xai},
    {"zhipu", ProviderType::glm},
    {"glm", ProviderType::glm},
    {"silicon", ProviderType::siliconflow},
    {"siliconflow", ProviderType::siliconflow},
};

// The earliest table entry found anywhere in `words` wins, wherever it stands in the text. The
// words must already be lowercase.
template <std::size_t N>
ProviderType first_word_in(std::string_view words, const WordType (&table)[N],
                           ProviderType fallback) {
  for (const WordType& entry : table) {
    if (words.find(entry.word) != std::string_view::npos) return entry.type;
  }
  return fallback;
}

}  // namespace

// The declared type goes first and the id and name only help out. For an OpenAI-like type they can
// refine the result to one of the compatible providers, with openai as the fallback; for an
// unknown or missing type they are searched more widely, with custom as the fallback.
ProviderType kelivo_provider_type(std::string_view entry_id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& provider_type,
                                  std::optional<bool> use_response_api) {
  const std::string type_word =
      base::unicode::unicode_lower(base::unicode::trim_white_space(provider_type.value_or("")));
  // The space keeps a word from forming across the two parts: id "x" and name "ai" would otherwise
  // read as "xai".
  const std::string name_words = base::unicode::unicode_lower(entry_id) + " " +
                                 base::unicode::unicode_lower(name.value_or(""));
  // Only the exact type "openai" can become the responses type; the two compat spellings go on to
  // the next check even with the flag set.
  if (type_word == "openai" && use_response_api == true) return ProviderType::openai_responses;
  if (type_word == "openai" || type_word == "openai-compat" || type_word == "openai_compat") {
    // `kCompatibleWords` has no anthropic or gemini words, so an OpenAI-like entry named "Claude"
    // stays openai.
    return first_word_in(name_words, kCompatibleWords, ProviderType::openai);
  }
  for (const WordType& entry : kTypeWords) {
    if (type_word == entry.word) return entry.type;
  }
  return first_word_in(name_words, kNameWords, ProviderType::custom);
}

std::pair<std::string, std::optional<std::string>> split_api_url(std::string_view base_url) {
  std::string_view text = base::unicode::trim_white_space(base_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::optional<ParsedUrl> url = parse_absolute_url(text);
  // Text that is not an absolute URL with a host comes back whole in the first part, trimmed and
  // without trailing slashes.
  if (!url || !url->host || url->host->empty()) return {std::string(text), std::nullopt};
  std::string host = url->scheme + "://" + *url->host;
  if (url->port) host += ":" + std::to_string(*url->port);
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone counts as no path. Otherwise it keeps its leading slash, so host and
  // path can be joined as they are.
  if (path.empty()) return {std::move(host), std::nullopt};
  return {std::move(host), std::string(path)};
}

// Replaces byte for byte, so the length and all offsets stay the same. Tab, line feed and carriage
// return are kept, and UTF-8 sequences are untouched because their bytes are 0x80 or above.
std::string replace_control_chars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7F) && c != '\t' && c != '\n' && c != '\r') c = ' ';
  }
  return out;
}

namespace {

// Bytes of 0x80 and above count as word bytes, so a name directly beside a non-ASCII letter is not
// a whole word. `| 0x20` folds capitals onto small letters: 'A' is 0x41 and becomes 0x61.
bool is_word_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') ||
         ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

}  // namespace

ImportedFileNames::ImportedFileNames(std::vector<ImportedFile> files) : files_(std::move(files)) {
  // The trie first, each node's edges in a list of its own.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> edges(1);
  nodes_.emplace_back();
  for (std::uint32_t file = 0; file < files_.size(); ++file) {
    for (const std::string* text : {&files_[file].id, &files_[file].file_name}) {
      // An empty text would end at the root and so match everywhere.
      if (text->empty()) continue;
      std::uint32_t node = 0;
      for (const char c : *text) {
        const auto byte = static_cast<unsigned char>(c);
        std::uint32_t next = kNone;
        for (const auto& [edge, target] : edges[node]) {
          if (edge == byte) next = target;
        }
        if (next == kNone) {
          next = static_cast<std::uint32_t>(nodes_.size());
          edges[node].emplace_back(byte, next);
          nodes_.emplace_back();
          edges.emplace_back();
        }
        node = next;
      }
      // A text seen for the first time gets an index shared by `lengths_` and `owners_`. Files
      // with the same id or name share that ending, so one match reports each of them.
      if (nodes_[node].ends == kNone) {
        nodes_[node].ends = static_cast<std::uint32_t>(lengths_.size());
        lengths_.push_back(static_cast<std::uint32_t>(text->size()));
        owners_.emplace_back();
      }
      std::vector<std::uint32_t>& owners = owners_[nodes_[node].ends];
      // Files are added in rising order, so looking at the last owner is enough to avoid a repeat
      // when a file's id equals its name.
      if (owners.empty() || owners.back() != file) owners.push_back(file);
    }
  }
  // Then every node's edges side by side, by byte, and the root's in a
  // table.
  for (std::uint32_t node = 0; node < nodes_.size(); ++node) {
    // Sorting by byte is what lets `child` stop at the first larger byte.
    std::sort(edges[node].begin(), edges[node].end());
    nodes_[node].first_edge = static_cast<std::uint32_t>(edge_bytes_.size());
    nodes_[node].edge_count = static_cast<std::uint32_t>(edges[node].size());
    for (const auto& [byte, target] : edges[node]) {
      edge_bytes_.push_back(byte);
      edge_targets_.push_back(target);
    }
  }
  // Must be filled before the links are made, since `step` ends its search in this table.
  for (const auto& [byte, target] : edges[0]) root_[byte] = target;
  // Suffix links, breadth first: a node's parent is always done before it.
  std::vector<std::uint32_t> queue = {0};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const std::uint32_t node = queue[next];
    for (const auto& [byte, target] : edges[node]) {
      Node& entry = nodes_[target];
      // Children of the root link back to the root. Calling `step` for them would return the child
      // itself, and a link to itself would never lead back to the root.
      entry.fail = node == 0 ? 0 : step(nodes_[node].fail, byte);
      const Node& fail = nodes_[entry.fail];
      // Leads to the nearest suffix that is itself a whole text, skipping nodes where nothing
      // ends. With "a.pdf" and "pdf" both known, the end of "a.pdf" points to the end of "pdf".
      entry.output = fail.ends != kNone ? entry.fail : fail.output;
      queue.push_back(target);
    }
  }
}

std::uint32_t ImportedFileNames::child(std::uint32_t node, unsigned char byte) const {
  const Node& entry = nodes_[node];
  const unsigned char* bytes = edge_bytes_.data() + entry.first_edge;
  for (std::uint32_t i = 0; i < entry.edge_count && bytes[i] <= byte; ++i) {
    if (bytes[i] == byte) return edge_targets_[entry.first_edge + i];
  }
  return kNone;
}

// Tries the longest text matched so far, then ever shorter suffixes of it, until one can go on
// with this byte. The links must be in place for each node that is passed.
std::uint32_t ImportedFileNames::step(std::uint32_t node, unsigned char byte) const {
  while (node != 0) {
    if (const std::uint32_t next = child(node, byte); next != kNone) return next;
    node = nodes_[node].fail;
  }
  return root_[byte];
}

std::vector<Attachment> ImportedFileNames::attachments_in(std::string_view text) const {
  std::vector<std::uint32_t> named;
  std::uint32_t node = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The step comes before the word check, because the automaton must take in each byte even
    // where no match may end.
    node = step(node, static_cast<unsigned char>(text[at]));
    // What ends here ends a whole word only when no word byte follows.
    if (at + 1 < text.size() && is_word_byte(static_cast<unsigned char>(text[at + 1]))) continue;
    // Starts at this node if a text ends here, otherwise at its nearest ending suffix, and goes on
    // to shorter ones.
    for (std::uint32_t found = nodes_[node].ends != kNone ? node : nodes_[node].output;
         found != kNone; found = nodes_[found].output) {
      const std::uint32_t ending = nodes_[found].ends;
      // In "see a.pdf" the match ends at 8 and is 5 long, so it begins at 8 + 1 - 5 = 4, and the
      // byte before it is a space.
      const std::size_t begin = at + 1 - lengths_[ending];
      if (begin > 0 && is_word_byte(static_cast<unsigned char>(text[begin - 1]))) continue;
      named.insert(named.end(), owners_[ending].begin(), owners_[ending].end());
    }
  }
  // A file may be named several times, or by both id and name. Sorting the indices and dropping
  // repeats gives each file once, in the order of the file list and not of the text.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<Attachment> out;
  out.reserve(named.size());
  for (const std::uint32_t index : named) out.push_back(imported_file_attachment(files_[index]));
  return out;
}

Attachment imported_file_attachment(const ImportedFile& file) {
  Attachment attachment;
  attachment.id = file.id;
  attachment.file_type = file.file_type;
  attachment.file_name = file.file_name;
  attachment.file_path = file.file_path;
  // A negative size becomes 0; cast directly, -1 would turn into the largest unsigned value.
  attachment.file_size = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
  return attachment;
}

// Joins the two with a colon, so "c1" and "m1" give "c1:m1", and equal message ids in different
// conversations stay apart.
std::string message_id_in_conversation(std::string_view conversation_id,
                                       std::string_view message_id) {
  std::string id;
  id.reserve(conversation_id.size() + 1 + message_id.size());
  return id.append(conversation_id).append(1, ':').append(message_id);
}

// Builds the automaton anew for this one text. For many texts over the same files, keep one
// `ImportedFileNames` and call `attachments_in` on it.
std::vector<Attachment> attachments_named_in_text(const std::vector<ImportedFile>& files,
                                                  std::string_view text) {
  return ImportedFileNames(files).attachments_in(text);
}

// The end of an insert statement: a model already stored for the provider stays as it is and the
// imported one is dropped.
std::string_view imported_models_on_conflict() {
  return "ON CONFLICT (provider_id, model_id) DO NOTHING";
}

}  // namespace tarsk::core
