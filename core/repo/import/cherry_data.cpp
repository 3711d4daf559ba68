/*
 * Turns the bytes of data.json into a CherryBackup by either of two readings that must agree. The
 * strict one parses the document and runs it through the record tables, and it alone words the
 * errors. The quick one walks simdjson's elements with QuickCherryReader and gives up, without a
 * reason, where the strict one might read otherwise; CherryPieceReader drives the same code over a
 * text that comes in pieces. A member added to a table therefore has to be added to the quick
 * reader's key list too, or the two readings drift apart.
 */
#include "core/repo/import/cherry_data.hpp"

#include <nlohmann/json.hpp>

#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/pieces.hpp"
#include "base/json/quick.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"

#include <array>

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// Null becomes none here, so a stored box holds a value other than null; `"content": null` and a
// missing content look the same afterwards.
ReadResult<std::optional<json::JsonBox>> read_optional_any(const Json& value) {
  if (json::is_null(value)) return std::nullopt;
  return std::optional<json::JsonBox>(json::read_any(value));
}

// The tables are built from the leaves up, because a table must be declared before another one can
// nest it. The key strings are the names in the JSON, which differ from the field names in places,
// as modelId and model_id do.
constexpr auto kCherryMessageModelTable = json::record_table<CherryMessageModel>(
    "CherryMessageModel",
    {
        json::member<&CherryMessageModel::id, json::read_optional_string>({"id"}),
        json::member<&CherryMessageModel::provider, json::read_optional_string>({"provider"}),
    },
    false);

constexpr auto kCherryUsageTable = json::record_table<CherryUsage>(
    "CherryUsage",
    {
        json::member<&CherryUsage::prompt_tokens, json::read_optional_i64>({"prompt_tokens"}),
        json::member<&CherryUsage::completion_tokens, json::read_optional_i64>(
            {"completion_tokens"}),
        json::member<&CherryUsage::total_tokens, json::read_optional_i64>({"total_tokens"}),
    },
    false);

constexpr auto kCherryMetricsTable = json::record_table<CherryMetrics>(
    "CherryMetrics",
    {
        json::member<&CherryMetrics::time_first_token_millsec, json::read_optional_i64>(
            {"time_first_token_millsec"}),
        json::member<&CherryMetrics::time_completion_millsec, json::read_optional_i64>(
            {"time_completion_millsec"}),
        json::member<&CherryMetrics::completion_tokens, json::read_optional_i64>(
            {"completion_tokens"}),
    },
    false);

// The lenient members: hints that no kind of value fails.
ReadResult<void> read_ask_id(CherryMessage& message, const Json& value) {
  // A value of another type clears the field instead of failing, so `"askId": 5` costs the message
  // its hint and not the whole import.
  message.ask_id = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  return {};
}

ReadResult<void> read_fold_selected(CherryMessage& message, const Json& value) {
  // Only a true boolean selects; null, 1 and "true" all read as false.
  message.fold_selected = value.is_boolean() && value.get<bool>();
  return {};
}

ReadResult<void> read_block_file(CherryMessageBlock& block, const Json& value) {
  // Cleared first, so that a value that is no object leaves no file. An object yields a record
  // even when none of its names fits, hence a non-null file may have all three fields empty.
  block.file.reset();
  if (!value.is_object()) return {};
  CherryBlockFile file;
  for (const auto& [key, out] : {std::pair{"id", &file.id}, std::pair{"name", &file.name},
                                 std::pair{"origin_name", &file.origin_name}}) {
    // The parsed object keeps repeated members; `find` sees the first.
    const auto found = value.find(key);
    // A member that is not text is left as none: `{"id": 7, "name": "a.png"}` gives a file with a
    // name and no id.
    if (found != value.end() && found->is_string()) *out = found->get<std::string>();
  }
  // The record is const and shared, so copies of a block point to the same file.
  block.file = std::make_shared<const CherryBlockFile>(std::move(file));
  return {};
}

// The `true` beside "id" makes it required; the quick reader keeps the same rule with its has_id
// flag. The last two rows use readers that accept values of any type, the others pass on a type
// error.
constexpr auto kCherryMessageTable = json::record_table<CherryMessage>(
    "CherryMessage",
    {
        json::member<&CherryMessage::id, json::read_string>({"id", true}),
        json::member<&CherryMessage::role, json::read_optional_string>({"role"}),
        json::member<&CherryMessage::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&CherryMessage::status, json::read_optional_string>({"status"}),
        json::member<&CherryMessage::blocks, json::read_string_list>({"blocks"}),
        json::member<&CherryMessage::model_id, json::read_optional_string>({"modelId"}),
        json::nested<&CherryMessage::model, kCherryMessageModelTable>({"model"}),
        json::nested<&CherryMessage::usage, kCherryUsageTable>({"usage"}),
        json::nested<&CherryMessage::metrics, kCherryMetricsTable>({"metrics"}),
        {{"askId"}, read_ask_id},
        {{"foldSelected"}, read_fold_selected},
    },
    false);

// Reads the list through the message table, so a message in a topic is held to the same rules
// wherever it stands.
ReadResult<void> read_topic_messages(CherryTopic& topic, const Json& value) {
  return json::assign(topic.messages, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return kCherryMessageTable.read(v); });
  });
}

constexpr auto kCherryTopicTable = json::record_table<CherryTopic>(
    "CherryTopic",
    {
        json::member<&CherryTopic::id, json::read_string>({"id", true}),
        {{"messages"}, read_topic_messages},
    },
    false);

// Three members are required here: a block without its id, its message's id or its type cannot be
// placed. Content and error may be of any JSON type and are kept as boxes.
constexpr auto kCherryMessageBlockTable = json::record_table<CherryMessageBlock>(
    "CherryMessageBlock",
    {
        json::member<&CherryMessageBlock::id, json::read_string>({"id", true}),
        json::member<&CherryMessageBlock::message_id, json::read_string>({"messageId", true}),
        json::member<&CherryMessageBlock::type, json::read_string>({"type", true}),
        json::member<&CherryMessageBlock::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&CherryMessageBlock::content, read_optional_any>({"content"}),
        json::member<&CherryMessageBlock::error, read_optional_any>({"error"}),
        json::member<&CherryMessageBlock::tool_name, json::read_optional_string>({"toolName"}),
        json::member<&CherryMessageBlock::tool_id, json::read_optional_string>({"toolId"}),
        {{"file"}, read_block_file},
    },
    false);

constexpr auto kCherryFileTable = json::record_table<CherryFile>(
    "CherryFile",
    {
        json::member<&CherryFile::id, json::read_string>({"id", true}),
        json::member<&CherryFile::name, json::read_string>({"name", true}),
        json::member<&CherryFile::origin_name, json::read_optional_string>({"origin_name"}),
        json::member<&CherryFile::ext, json::read_optional_string>({"ext"}),
        json::member<&CherryFile::size, json::read_optional_i64>({"size"}),
    },
    false);

// The table is a template argument, so the inner lambda needs no capture and a call names only the
// table, as in read_table_list<kCherryFileTable>(db.files, v). This needs tables with static
// storage, which the constexpr ones at namespace scope have.
template <const auto& Table>
ReadResult<void> read_table_list(auto& out, const Json& value) {
  return json::assign(out, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return Table.read(v); });
  });
}

constexpr auto kCherryIndexedDbTable = json::record_table<CherryIndexedDb>(
    "CherryIndexedDb",
    {
        {{"topics"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryTopicTable>(db.topics, v);
         }},
        {{"message_blocks"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryMessageBlockTable>(db.message_blocks, v);
         }},
        {{"files"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryFileTable>(db.files, v);
         }},
    },
    false);

// Unlike the hints of a message, a localStorage that is no object is an error. The parsed object
// keeps repeated keys, and insert_or_assign lets the last one win: `{"a": 1, "a": 2}` leaves a as
// 2.
ReadResult<void> read_local_storage(CherryBackup& backup, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  backup.local_storage.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    backup.local_storage.insert_or_assign(it.key(), json::JsonBox(json::read_any(it.value())));
  }
  return {};
}

constexpr auto kCherryBackupTable = json::record_table<CherryBackup>(
    "CherryBackup",
    {
        {{"localStorage"}, read_local_storage},
        json::nested<&CherryBackup::indexed_db, kCherryIndexedDbTable>({"indexedDB"}),
    },
    false);

// Gives only the reason; the caller appends the line and column from the failure's offset.
std::string parse_failure_text(const json::ParseFailure& failure) {
  using Kind = json::ParseFailure::Kind;
  switch (failure.kind) {
    case Kind::EndOfInput:
      return failure.in_string ? "EOF while parsing a string" : "EOF while parsing a value";
    case Kind::TrailingCharacters:
      return "trailing characters";
    case Kind::TooDeep:
      return "recursion limit exceeded";
    case Kind::Syntax:
      break;
  }
  // "parse error at line 1, column 3: syntax error while parsing …": the
  // position is written once, at the end, as for every other error.
  std::string_view text = failure.message;
  if (const auto colon = text.find(": "); text.starts_with("parse error") && colon != text.npos) {
    text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// The quick reading: what the tables above read, taken from simdjson's
// reading of the document, or false whenever the strict reader might read
// it otherwise (it then decides, with its error texts).
class QuickCherryReader {
 public:
  using Element = simdjson::dom::element;

  // The flag says whether the text might contain "-0". If it might, a zero is not taken by the
  // number readers, because it can no longer be told from a negative zero, and the strict reader
  // decides.
  explicit QuickCherryReader(bool zero_may_be_negative) : z_(zero_may_be_negative) {}

  bool backup(Element root, CherryBackup& out) const {
    static constexpr std::array<std::string_view, 2> kKeys = {"localStorage", "indexedDB"};
    // The callback gets an index into kKeys, so the order of the names and the branches below must
    // change together. The same holds for the other key lists in this class.
    return json::quick::read_object_members(root, kKeys, [&](std::size_t key, Element value) {
      if (key == 0) return local_storage(value, out.local_storage);
      return indexed_db(value, out.indexed_db);
    });
  }

  // Any value as read_any copies it: repeated keys merged.
  bool any(Element value, json::JsonBox& out) const {
    Json copy;
    if (!json::quick::to_json(value, z_, copy)) return false;
    // Only an object or array can hold repeated keys, so a scalar is moved into the box as it is
    // and spared the second copy.
    out = json::JsonBox(copy.is_structured() ? json::read_any(copy) : std::move(copy));
    return true;
  }
  bool optional_any(Element value, std::optional<json::JsonBox>& out) const {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    // The box is put in place before it is filled; if filling fails, false travels up and the
    // half-read backup is dropped.
    return any(value, out.emplace());
  }

  bool local_storage(Element value, std::map<std::string, json::JsonBox>& out) const {
    simdjson::dom::object object;
    // False and not an error text: the strict reader then meets the same value and reports that it
    // expected a map.
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    out.clear();
    for (const simdjson::dom::key_value_pair field : object) {
      json::JsonBox box;
      if (!any(field.value, box)) return false;
      // The last of repeated keys wins, as in read_local_storage.
      out.insert_or_assign(std::string(field.key), std::move(box));
    }
    return true;
  }

  bool indexed_db(Element value, CherryIndexedDb& out) const {
    // Starts from empty tables, so that a table missing from the document ends up empty and not
    // with older contents.
    out = CherryIndexedDb{};
    static constexpr std::array<std::string_view, 3> kKeys = {"topics", "message_blocks", "files"};
    return json::quick::read_object_members(value, kKeys, [&](std::size_t key, Element list) {
      if (key == 0) {
        return json::quick::read_array(
            list, out.topics, [&](Element e, CherryTopic& topic) { return read_topic(e, topic); });
      }
      if (key == 1) {
        return json::quick::read_array(
            list, out.message_blocks,
            [&](Element e, CherryMessageBlock& block) { return read_block(e, block); });
      }
      return json::quick::read_array(
          list, out.files, [&](Element e, CherryFile& file) { return read_file(e, file); });
    });
  }

  bool read_topic(Element element, CherryTopic& out) const {
    static constexpr std::array<std::string_view, 2> kKeys = {"id", "messages"};
    bool has_id = false;
    // The flag is checked after the members have been walked, which && guarantees. A topic without
    // an id thus fails here, and the strict reader words the error for the missing member.
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, Element value) {
                 // Assigns and returns in one step: an id that is no string stops the reading at
                 // once, a good one sets the flag.
                 if (key == 0) return has_id = json::quick::string(value, out.id);
                 out.messages.clear();
                 return json::quick::read_array(
                     value, out.messages,
                     [&](Element e, CherryMessage& message) { return read_message(e, message); });
               }) &&
           has_id;
  }

  bool read_message(Element element, CherryMessage& out) const {
    // "metrics" is index 8 and has no case of its own: the default branch below reads it. A key
    // added to this list needs its own case, or its value would be read as metrics.
    static constexpr std::array<std::string_view, 11> kKeys = {
        "id",    "role",  "createdAt", "status", "blocks",      "modelId",
        "model", "usage", "metrics",   "askId",  "foldSelected"};
    bool has_id = false;
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, Element value) {
                 switch (key) {
                   case 0:
                     return has_id = json::quick::string(value, out.id);
                   case 1:
                     return json::quick::optional_string(value, out.role);
                   case 2:
                     return json::quick::optional_string(value, out.created_at);
                   case 3:
                     return json::quick::optional_string(value, out.status);
                   case 4:
                     return json::quick::string_list(value, out.blocks);
                   case 5:
                     return json::quick::optional_string(value, out.model_id);
                   case 6:
                     // The inner callback's k counts within kModel, not within the message's keys.
                     return nested(value, out.model, [&](Element v, CherryMessageModel& model) {
                       static constexpr std::array<std::string_view, 2> kModel = {"id", "provider"};
                       return json::quick::read_object_members(
                           v, kModel, [&](std::size_t k, Element member) {
                             return json::quick::optional_string(
                                 member, k == 0 ? model.id : model.provider);
                           });
                     });
                   case 7:
                     return nested(value, out.usage, [&](Element v, CherryUsage& usage) {
                       static constexpr std::array<std::string_view, 3> kUsage = {
                           "prompt_tokens", "completion_tokens", "total_tokens"};
                       return json::quick::read_object_members(
                           v, kUsage, [&](std::size_t k, Element member) {
                             return json::quick::optional_i64(member, z_,
                                                              k == 0   ? usage.prompt_tokens
                                                              : k == 1 ? usage.completion_tokens
                                                                       : usage.total_tokens);
                           });
                     });
                   case 9:
                     // value_unsafe skips the error check, so the type test must come first. The
                     // text is copied because simdjson's view points into the parser, which is
                     // reused or freed while the backup lives on.
                     out.ask_id =
                         value.is_string()
                             ? std::optional(std::string(value.get_string().value_unsafe()))
                             : std::nullopt;
                     return true;
                   case 10:
                     out.fold_selected = value.is_bool() && value.get_bool().value_unsafe();
                     return true;
                   default:
                     return nested(value, out.metrics, [&](Element v, CherryMetrics& metrics) {
                       static constexpr std::array<std::string_view, 3> kMetrics = {
                           "time_first_token_millsec", "time_completion_millsec",
                           "completion_tokens"};
                       return json::quick::read_object_members(
                           v, kMetrics, [&](std::size_t k, Element member) {
                             return json::quick::optional_i64(
                                 member, z_,
                                 k == 0   ? metrics.time_first_token_millsec
                                 : k == 1 ? metrics.time_completion_millsec
                                          : metrics.completion_tokens);
                           });
                     });
                 }
               }) &&
           has_id;
  }

  // A record held in an optional: null is none.
  template <typename Record, typename Read>
  static bool nested(Element value, std::optional<Record>& out, Read&& read) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return read(value, out.emplace());
  }

  bool read_block(Element element, CherryMessageBlock& out) const {
    static constexpr std::array<std::string_view, 9> kKeys = {
        "id", "messageId", "type", "createdAt", "content", "error", "toolName", "toolId", "file"};
    bool has_id = false, has_message = false, has_type = false;
    // All three flags must be set, matching the required members of kCherryMessageBlockTable; one
    // missing member sends the whole document to the strict reader.
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, Element value) {
                 switch (key) {
                   case 0:
                     return has_id = json::quick::string(value, out.id);
                   case 1:
                     return has_message = json::quick::string(value, out.message_id);
                   case 2:
                     return has_type = json::quick::string(value, out.type);
                   case 3:
                     return json::quick::optional_string(value, out.created_at);
                   case 4:
                     return optional_any(value, out.content);
                   case 5:
                     return optional_any(value, out.error);
                   case 6:
                     return json::quick::optional_string(value, out.tool_name);
                   case 7:
                     return json::quick::optional_string(value, out.tool_id);
                   default:
                     // The default is index 8, "file". It returns nothing that could fail, since a
                     // malformed file is a lost hint and no error.
                     block_file(value, out.file);
                     return true;
                 }
               }) &&
           has_id && has_message && has_type;
  }

  // As read_block_file: the first member of each name, when a text.
  static void block_file(Element value, std::shared_ptr<const CherryBlockFile>& out) {
    out.reset();
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return;
    CherryBlockFile file;
    static constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "origin_name"};
    std::array<bool, kKeys.size()> seen{};
    for (const simdjson::dom::key_value_pair field : object) {
      const std::size_t key = json::quick::key_index(kKeys, field.key);
      // The key is marked as seen before its type is looked at. With `{"id": 7, "id": "x"}` the 7
      // uses up the first place and is then skipped as no text, and "x" is skipped as a repeat, so
      // id stays none, just as `find` gives it in read_block_file.
      if (key == kKeys.size() || std::exchange(seen[key], true)) continue;
      if (!field.value.is_string()) continue;
      std::optional<std::string>& text = key == 0   ? file.id
                                         : key == 1 ? file.name
                                                    : file.origin_name;
      text = std::string(field.value.get_string().value_unsafe());
    }
    out = std::make_shared<const CherryBlockFile>(std::move(file));
  }

  bool read_file(Element element, CherryFile& out) const {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "origin_name", "ext",
                                                              "size"};
    bool has_id = false, has_name = false;
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, Element value) {
                 switch (key) {
                   case 0:
                     return has_id = json::quick::string(value, out.id);
                   case 1:
                     return has_name = json::quick::string(value, out.name);
                   case 2:
                     return json::quick::optional_string(value, out.origin_name);
                   case 3:
                     return json::quick::optional_string(value, out.ext);
                   default:
                     // The default is index 4, "size", the one number of a file and so the one
                     // member that depends on z_.
                     return json::quick::optional_i64(value, z_, out.size);
                 }
               }) &&
           has_id && has_name;
  }

 private:
  bool z_;
};

// The quick reading of data.json in pieces (decode_cherry_data_json_in_
// pieces): the document's members one after the other, the three tables an
// element at a time, each parsed on its own and read by QuickCherryReader.
// Every other member, the other tables of indexedDB too, is parsed as well
// (an array an element at a time), so that its syntax is checked as the
// reading of the whole document checks it.
class CherryPieceReader {
 public:
  using Element = simdjson::dom::element;

  // Keeps a reference to the pieces and consumes them as it reads, so a reader serves for one
  // document and the text must outlive it.
  explicit CherryPieceReader(json::JsonPieces& text) : text_(text) {}

  bool backup(CherryBackup& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"localStorage", "indexedDB"};
    return members(kKeys,
                   [&](std::size_t key) {
                     if (key == 1) return indexed_db(out.indexed_db);
                     const auto value = parser_.next(text_);
                     // reader() has to come after next(), because its zero flag belongs to the
                     // value parsed last. localStorage is parsed as one value, not a member at a
                     // time.
                     return value && reader().local_storage(*value, out.local_storage);
                   }) &&
           text_.at_end();
  }

 private:
  // The members of the object that comes next, each known key once:
  // `read(its index)` reads a known member's value, every other one is
  // passed over (parsed all the same).
  template <std::size_t N, typename Read>
  bool members(const std::array<std::string_view, N>& keys, Read&& read) {
    if (!text_.take('{')) return false;
    // An empty object is accepted here, since the loop below expects at least one key.
    if (text_.take('}')) return true;
    std::array<bool, N> seen{};
    do {
      if (!text_.key(key_)) return false;
      // The index is worked out before `read` runs, because reading indexedDB calls members again
      // and overwrites key_.
      const std::size_t index = json::quick::key_index(keys, key_);
      if (index == N) {
        if (!pass_over()) return false;
        // In a do-while loop this jumps to the condition, so the comma after an unread member is
        // still taken.
        continue;
      }
      // A known key that comes twice ends the quick reading and leaves the decision to the strict
      // reader, while unknown keys may repeat freely.
      if (std::exchange(seen[index], true) || !read(index)) return false;
    } while (text_.take(','));
    return text_.take('}');
  }

  bool indexed_db(CherryIndexedDb& out) {
    out = CherryIndexedDb{};
    static constexpr std::array<std::string_view, 3> kKeys = {"topics", "message_blocks", "files"};
    return members(kKeys, [&](std::size_t key) {
      if (key == 0) {
        // The reader is made anew inside the callback for each element, so a possible "-0" in one
        // topic does not make the zeros of another doubtful.
        return parser_.list(text_, out.topics,
                            [&](Element e, CherryTopic& t) { return reader().read_topic(e, t); });
      }
      if (key == 1) {
        return parser_.list(text_, out.message_blocks, [&](Element e, CherryMessageBlock& b) {
          return reader().read_block(e, b);
        });
      }
      return parser_.list(text_, out.files,
                          [&](Element e, CherryFile& f) { return reader().read_file(e, f); });
    });
  }

  // The reader for the value parsed last: a zero in it is taken only when
  // the value cannot hold a "-0".
  QuickCherryReader reader() const { return QuickCherryReader(parser_.zero_may_be_negative()); }

  // A member no record reads: an array an element at a time, anything
  // else whole, each parsed.
  bool pass_over() {
    // When there is no opening bracket nothing has been taken, and the value is parsed whole.
    // Otherwise the bracket is gone and the elements follow one by one, with the empty array
    // handled apart.
    if (!text_.take('[')) return parser_.next(text_).has_value();
    if (text_.take(']')) return true;
    do {
      if (!parser_.next(text_)) return false;
    } while (text_.take(','));
    return text_.take(']');
  }

  json::JsonPieces& text_;
  json::quick::PieceParser parser_{kMaxQuickCherryElementBytes};
  std::string key_;
};

// The parser belongs to the caller because the elements point into its memory during the walk. The
// returned backup holds copies only, so the caller may free the parser straight afterwards.
std::optional<CherryBackup> decode_cherry_data_quickly(std::string_view bytes, std::size_t room,
                                                       simdjson::dom::parser& parser) {
  if (json::quick::allocate_for_document(parser, bytes.size()) != simdjson::SUCCESS)
    return std::nullopt;
  simdjson::dom::element root;
  if (json::quick::parse_document(parser, bytes, room).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  CherryBackup backup;
  // The search for a possible "-0" covers the whole document here, so one occurrence makes the
  // zeros in all records doubtful; the reading in pieces judges each value by itself.
  if (!QuickCherryReader(json::quick::may_hold_negative_zero(bytes)).backup(root, backup))
    return std::nullopt;
  return backup;
}

}  // namespace

// None means only that the quick reading gave up, not that the data is invalid, and it carries no
// reason. The pieces may by then be partly consumed.
std::optional<CherryBackup> decode_cherry_data_json_in_pieces(json::JsonPieces& text) {
  CherryBackup backup;
  if (!CherryPieceReader(text).backup(backup)) return std::nullopt;
  return backup;
}

// Shows whether the quick reading itself accepted the bytes, which decode_cherry_data_json hides
// by falling back to the strict one.
std::optional<CherryBackup> decode_cherry_data_json_quickly_for_testing(std::string_view bytes) {
  simdjson::dom::parser parser;
  return decode_cherry_data_quickly(bytes, 0, parser);
}

// Tries the quick reading first when asked to, then the strict one on the same bytes. A failed
// quick reading is never reported, so the error texts are the same whichever reading was chosen.
ReadResult<CherryBackup> decode_cherry_data_json(std::string_view bytes, ImportReading reading,
                                                 std::size_t room, base::FreedAside* freeing) {
  // The document starts with its value: a byte-order mark is not skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  if (reading == ImportReading::Quick) {
    simdjson::dom::parser parser;
    auto backup = decode_cherry_data_quickly(bytes, room, parser);
    // Its tape and strings run to several times the document's size.
    if (freeing != nullptr) freeing->free(std::move(parser));
    if (backup) return std::move(*backup);
  }
  auto document = json::parse_located(bytes);
  if (!document) {
    return std::unexpected(json::ReadError{parse_failure_text(document.error()) +
                                           json::line_column_text(bytes, document.error().offset)});
  }
  // Must exist before the table reads, so that a failure inside it can be traced; position_in then
  // turns the traced place into a line and column of the original bytes.
  json::ReadTrace trace;
  auto backup = kCherryBackupTable.read(*document);
  if (!backup) {
    return std::unexpected(json::ReadError{backup.error().message + trace.position_in(bytes)});
  }
  return backup;
}

}  // namespace tarsk::core
