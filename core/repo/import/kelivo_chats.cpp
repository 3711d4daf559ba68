/*
 * Turns the bytes of a chat backup into records by two routes that have to agree. The quick route
 * walks simdjson elements and answers with records or with nothing; the strict route runs record
 * tables over Json values and supplies the error texts. decode_kelivo_chats tries the quick route
 * when asked and goes on to the strict one when it gets nothing, so a quick refusal is never
 * itself an error for the caller. A field is therefore described twice, as a table row and as a
 * key with its switch case, and a change to one needs the same change in the other.
 */
#include "core/repo/import/kelivo_chats.hpp"

#include <nlohmann/json.hpp>

#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/pieces.hpp"
#include "base/json/quick.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

// A string-keyed map of integers; a key written twice keeps its last value.
ReadResult<void> read_version_selections(KelivoConversation& record, const Json& value) {
  // Checked before the old entries are cleared, so a value of the wrong type leaves the record as
  // it was. A bad integer further on does not: entries stored before it stay in the record, which
  // the caller must then discard.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  record.version_selections.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto version = json::read_i64(it.value());
    if (!version) return std::unexpected(version.error());
    // Assignment through operator[] is what makes the later of two equal keys win; emplace would
    // keep the first. {"g1": 1, "g1": 2} ends as g1 = 2.
    record.version_selections[it.key()] = *version;
  }
  return {};
}

// Maps a message id to its list of events. Only the outer two levels are checked, an object
// holding arrays; the events may be of any JSON kind, so [{"name": "search"}, 5, null] gives three
// entries.
ReadResult<void> read_tool_events(KelivoChats& record, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  record.tool_events.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // An empty array is accepted and keeps its key with no events, while null or a number in its
    // place fails the whole read.
    if (!it.value().is_array()) {
      return std::unexpected(json::invalid_type(it.value(), "a sequence"));
    }
    std::vector<json::JsonBox> events;
    events.reserve(it.value().size());
    for (const Json& event : it.value()) events.emplace_back(event);
    // An id written twice keeps only its last list, the lists are not joined: {"m1": [5, null],
    // "m1": [true]} leaves one event.
    record.tool_events[it.key()] = std::move(events);
  }
  return {};
}

// A key marked true must be present, so a conversation without an id fails, while an absent title
// leaves the empty string the struct starts with. The optional readers also take null, the plain
// ones do not: "createdAt": null is an empty optional, "title": null an error. A new row also
// needs its key, its case and a larger array size in QuickKelivoReader::conversation.
constexpr auto kKelivoConversationTable = json::record_table<KelivoConversation>(
    "KelivoConversation",
    {
        json::member<&KelivoConversation::id, json::read_string>({"id", true}),
        json::member<&KelivoConversation::title, json::read_string>({"title"}),
        json::member<&KelivoConversation::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&KelivoConversation::updated_at, json::read_optional_string>({"updatedAt"}),
        json::member<&KelivoConversation::message_ids, json::read_string_list>({"messageIds"}),
        json::member<&KelivoConversation::is_pinned, json::read_bool>({"isPinned"}),
        {{"versionSelections"}, read_version_selections},
    },
    false);

// Three members are required: id, role and conversationId. The token counts and the duration may
// be null, but version may not: leaving it out gives 0, writing null fails the file.
// QuickKelivoReader::message has to keep to the same keys, kinds and required members.
constexpr auto kKelivoMessageTable = json::record_table<KelivoMessage>(
    "KelivoMessage",
    {
        json::member<&KelivoMessage::id, json::read_string>({"id", true}),
        json::member<&KelivoMessage::role, json::read_string>({"role", true}),
        json::member<&KelivoMessage::content, json::read_string>({"content"}),
        json::member<&KelivoMessage::timestamp, json::read_optional_string>({"timestamp"}),
        json::member<&KelivoMessage::model_id, json::read_optional_string>({"modelId"}),
        json::member<&KelivoMessage::provider_id, json::read_optional_string>({"providerId"}),
        json::member<&KelivoMessage::total_tokens, json::read_optional_i64>({"totalTokens"}),
        json::member<&KelivoMessage::conversation_id, json::read_string>({"conversationId", true}),
        json::member<&KelivoMessage::reasoning_text, json::read_optional_string>({"reasoningText"}),
        json::member<&KelivoMessage::reasoning_segments_json, json::read_optional_string>(
            {"reasoningSegmentsJson"}),
        json::member<&KelivoMessage::group_id, json::read_optional_string>({"groupId"}),
        json::member<&KelivoMessage::version, json::read_i64>({"version"}),
        json::member<&KelivoMessage::prompt_tokens, json::read_optional_i64>({"promptTokens"}),
        json::member<&KelivoMessage::completion_tokens, json::read_optional_i64>(
            {"completionTokens"}),
        json::member<&KelivoMessage::duration_ms, json::read_optional_i64>({"durationMs"}),
        json::member<&KelivoMessage::translation, json::read_optional_string>({"translation"}),
        json::member<&KelivoMessage::is_streaming, json::read_bool>({"isStreaming"}),
    },
    false);

// Within decode_kelivo_chats this meets a list already emptied by the streaming, and its result is
// replaced afterwards; what counts there is the type check, which turns "conversations": 7 into an
// error. In the whole-document reading it does read the elements.
ReadResult<void> read_kelivo_conversations(KelivoChats& record, const Json& value) {
  auto list =
      json::read_list(value, [](const Json& v) { return kKelivoConversationTable.read(v); });
  if (!list) return std::unexpected(list.error());
  // Moved in only once the whole list has been read, so a failing element leaves
  // record.conversations untouched.
  record.conversations = std::move(*list);
  return {};
}

// The counterpart of read_kelivo_conversations, likewise handed an emptied list by the streamed
// reading and a full one by the whole-document reading.
ReadResult<void> read_kelivo_messages(KelivoChats& record, const Json& value) {
  auto list = json::read_list(value, [](const Json& v) { return kKelivoMessageTable.read(v); });
  if (!list) return std::unexpected(list.error());
  record.messages = std::move(*list);
  return {};
}

// No row is marked required, so {} is a valid document and gives three empty collections.
constexpr auto kKelivoChatsTable =
    json::record_table<KelivoChats>("KelivoChats",
                                    {
                                        {{"conversations"}, read_kelivo_conversations},
                                        {{"messages"}, read_kelivo_messages},
                                        {{"toolEvents"}, read_tool_events},
                                    },
                                    false);

// The quick reading: what the tables above read, taken from simdjson's
// reading of the file, or none whenever the strict reader might read it
// otherwise (it then decides, with its error texts).
class QuickKelivoReader {
 public:
  // The flag says that the text may contain a "-0". simdjson hands out an integer zero without its
  // sign, so the reader cannot tell 0 from -0 afterwards and has to be told beforehand whether the
  // difference could matter.
  explicit QuickKelivoReader(bool zero_may_be_negative)
      : zero_may_be_negative_(zero_may_be_negative) {}

  // May leave `out` partly filled when it returns false, so a caller must drop the records then.
  // The callback gets a key's position in kKeys, and whatever is neither 0 nor 1 is taken for the
  // tool events, which relies on unlisted keys not reaching it.
  bool chats(simdjson::dom::element root, KelivoChats& out) const {
    static constexpr std::array<std::string_view, 3> kKeys = {"conversations", "messages",
                                                              "toolEvents"};
    return json::quick::read_object_members(
        root, kKeys, [&](std::size_t key, simdjson::dom::element value) {
          if (key == 0) {
            return json::quick::read_array(
                value, out.conversations,
                [&](simdjson::dom::element element, KelivoConversation& c) {
                  return conversation(element, c);
                });
          }
          if (key == 1) {
            return json::quick::read_array(value, out.messages,
                                           [&](simdjson::dom::element element, KelivoMessage& m) {
                                             return message(element, m);
                                           });
          }
          return tool_events(value, out.tool_events);
        });
  }

  // Mirrors kKelivoConversationTable. The case numbers are positions in kKeys, so inserting a key
  // in the middle shifts the cases after it; position 6, versionSelections, is served by the
  // default case.
  bool conversation(simdjson::dom::element element, KelivoConversation& out) const {
    static constexpr std::array<std::string_view, 7> kKeys = {
        "id", "title", "createdAt", "updatedAt", "messageIds", "isPinned", "versionSelections"};
    // Presence has to be tracked by hand: without it a conversation lacking an id would pass with
    // an empty string, where the strict table reports a missing field.
    bool has_id = false;
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, simdjson::dom::element value) {
                 switch (key) {
                   case 0:
                     // The assignment is intended: one expression both records that the id was
                     // read and hands the outcome back, so a value that is not a string stops the
                     // reading and leaves has_id false.
                     return has_id = json::quick::string(value, out.id);
                   case 1:
                     return json::quick::string(value, out.title);
                   case 2:
                     return json::quick::optional_string(value, out.created_at);
                   case 3:
                     return json::quick::optional_string(value, out.updated_at);
                   case 4:
                     return json::quick::string_list(value, out.message_ids);
                   case 5:
                     return json::quick::boolean(value, out.is_pinned);
                   default:
                     return version_selections(value, out.version_selections);
                 }
               }) &&
           has_id;
  }

 private:
  // A map of integers; a key written twice keeps its last value.
  bool version_selections(simdjson::dom::element value,
                          std::map<std::string, std::int64_t>& out) const {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    out.clear();
    for (const simdjson::dom::key_value_pair field : object) {
      std::int64_t version = 0;
      // A value the quick reader cannot vouch for ends the whole quick reading, not just this
      // entry; the strict reader then decides what it means.
      if (!json::quick::i64(field.value, zero_may_be_negative_, version)) return false;
      out[std::string(field.key)] = version;
    }
    return true;
  }

 public:
  // Mirrors kKelivoMessageTable, with case numbers as positions in kKeys: 7 is conversationId, and
  // 16, isStreaming, falls to the default case. The members may come in any order in the text,
  // which is why the three required ones are checked only after the object has been walked.
  bool message(simdjson::dom::element element, KelivoMessage& out) const {
    static constexpr std::array<std::string_view, 17> kKeys = {
        "id",          "role",        "content",        "timestamp",        "modelId",
        "providerId",  "totalTokens", "conversationId", "reasoningText",    "reasoningSegmentsJson",
        "groupId",     "version",     "promptTokens",   "completionTokens", "durationMs",
        "translation", "isStreaming"};
    bool has_id = false, has_role = false, has_conversation = false;
    const bool z = zero_may_be_negative_;
    return json::quick::read_object_members(
               element, kKeys,
               [&](std::size_t key, simdjson::dom::element value) {
                 switch (key) {
                   case 0:
                     return has_id = json::quick::string(value, out.id);
                   case 1:
                     return has_role = json::quick::string(value, out.role);
                   case 2:
                     return json::quick::string(value, out.content);
                   case 3:
                     return json::quick::optional_string(value, out.timestamp);
                   case 4:
                     return json::quick::optional_string(value, out.model_id);
                   case 5:
                     return json::quick::optional_string(value, out.provider_id);
                   case 6:
                     return json::quick::optional_i64(value, z, out.total_tokens);
                   case 7:
                     return has_conversation = json::quick::string(value, out.conversation_id);
                   case 8:
                     return json::quick::optional_string(value, out.reasoning_text);
                   case 9:
                     return json::quick::optional_string(value, out.reasoning_segments_json);
                   case 10:
                     return json::quick::optional_string(value, out.group_id);
                   case 11:
                     return json::quick::i64(value, z, out.version);
                   case 12:
                     return json::quick::optional_i64(value, z, out.prompt_tokens);
                   case 13:
                     return json::quick::optional_i64(value, z, out.completion_tokens);
                   case 14:
                     return json::quick::optional_i64(value, z, out.duration_ms);
                   case 15:
                     return json::quick::optional_string(value, out.translation);
                   default:
                     return json::quick::boolean(value, out.is_streaming);
                 }
               }) &&
           has_id && has_role && has_conversation;
  }

  // Public because KelivoElementReader calls it directly with the value of the toolEvents member,
  // without passing through chats.
  bool tool_events(simdjson::dom::element value,
                   std::map<std::string, std::vector<json::JsonBox>>& out) const {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    out.clear();
    for (const simdjson::dom::key_value_pair field : object) {
      simdjson::dom::array array;
      if (field.value.get_array().get(array) != simdjson::SUCCESS) return false;
      std::vector<json::JsonBox> events;
      // Only a reservation: simdjson's count stops at 0xFFFFFF for very long arrays, and the
      // vector grows past it by itself.
      events.reserve(array.size());
      for (const simdjson::dom::element event : array) {
        // Each event is copied out into a Json of its own, since a simdjson element only points
        // into its parser's buffers, which the next parse overwrites.
        Json copy;
        if (!json::quick::to_json(event, zero_may_be_negative_, copy)) return false;
        events.emplace_back(std::move(copy));
      }
      out[std::string(field.key)] = std::move(events);
    }
    return true;
  }

 private:
  bool zero_may_be_negative_;
};

// The quick reading of chats.json a value at a time (JsonPieces): the
// document's members read one after the other where its text lies, the
// lists of conversations and messages an element at a time, each parsed on
// its own and read into its record (QuickKelivoReader), so that besides the
// records only one element's parsed form is held (and the bytes, when they
// are held whole). It gives none wherever the reading of the whole document
// would, and besides for a top-level key that is not plain ASCII (a key
// with an escape could stand for a known one) and for an element past
// kMaxQuickKelivoElementBytes.
class KelivoElementReader {
 public:
  // Keeps a reference, so `text` must outlive this reader, and chats uses it up from its current
  // position: one reader serves one document.
  explicit KelivoElementReader(json::JsonPieces& text) : text_(text) {}

  // Walks the top-level object by its punctuation and hands only the values to the parser. As with
  // QuickKelivoReader, `out` may be half filled when this returns false, and the caller drops it.
  bool chats(KelivoChats& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"conversations", "messages",
                                                              "toolEvents"};
    if (!text_.take('{')) return false;
    // One flag for each known key. The top level is walked here by hand, so a repeated list has to
    // be noticed here too; a second "messages" would otherwise be read as if it were allowed.
    std::array<bool, kKeys.size()> seen{};
    // An empty object is settled here, because the loop below expects a key first. The same
    // expectation refuses a trailing comma: after {"conversations": [], the next thing has to be a
    // key, and } is not one.
    if (!text_.take('}')) {
      do {
        if (!text_.key(key_)) return false;
        const std::size_t index = json::quick::key_index(kKeys, key_);
        // key_index gives 3, the size of kKeys, for an unknown key, so the bounds test must come
        // first to keep seen[3] from being touched. exchange returns false on the first meeting
        // and true on the second; unknown keys may repeat.
        if (index < kKeys.size() && std::exchange(seen[index], true)) return false;
        bool read = false;
        if (index == 0) {
          // reader() is called inside the callback, once for each element, because its answer
          // about "-0" belongs to the element parsed last. A "-0" in one element does not hold up
          // a plain 0 in another.
          read = parser_.list(text_, out.conversations,
                              [&](simdjson::dom::element e, KelivoConversation& c) {
                                return reader().conversation(e, c);
                              });
        } else if (index == 1) {
          read = parser_.list(text_, out.messages, [&](simdjson::dom::element e, KelivoMessage& m) {
            return reader().message(e, m);
          });
        } else {
          // The tool events and every other member: one value, parsed whole
          // (so that its syntax is checked too).
          const auto value = parser_.next(text_);
          // For an unknown member a successful parse is enough and its content is dropped. The
          // index test has to stand before tool_events, which would otherwise take such a member
          // for the events.
          read = value && (index == kKeys.size() || reader().tool_events(*value, out.tool_events));
        }
        if (!read) return false;
      } while (text_.take(','));
      if (!text_.take('}')) return false;
    }
    // Text left over after the closing brace, as in "{} x", makes the whole reading give none
    // although the object itself was read.
    return text_.at_end();
  }

 private:
  // The reader for the value parsed last: a zero in it is taken only when
  // the value cannot hold a "-0".
  QuickKelivoReader reader() const { return QuickKelivoReader(parser_.zero_may_be_negative()); }

  json::JsonPieces& text_;
  // One parser serves all values in turn, so an element it returned is good only until the next is
  // parsed; the callbacks copy what they keep into the records.
  json::quick::PieceParser parser_{kMaxQuickKelivoElementBytes};
  std::string key_;
};

std::optional<KelivoChats> decode_kelivo_chats_in_elements(std::string_view bytes,
                                                           std::size_t room) {
  json::JsonPieces text(bytes, room, kMaxQuickKelivoElementBytes);
  return decode_kelivo_chats_in_pieces(text);
}

// Parses up to 64 MiB as one simdjson document and sends anything larger to the reading in
// elements: 67108864 bytes still go whole, 67108865 do not. None covers allocation trouble, bad
// syntax and refused values alike, since the strict reader works out the reason anyway.
std::optional<KelivoChats> decode_kelivo_chats_quickly(std::string_view bytes, std::size_t room) {
  if (bytes.size() > kMaxQuickKelivoChatsBytes) return decode_kelivo_chats_in_elements(bytes, room);
  simdjson::dom::parser parser(kMaxQuickKelivoChatsBytes);
  if (json::quick::allocate_for_document(parser, bytes.size()) != simdjson::SUCCESS)
    return std::nullopt;
  simdjson::dom::element root;
  // `room` goes along because simdjson reads somewhat past the end of its input and needs to know
  // how much memory there may be read.
  if (json::quick::parse_document(parser, bytes, room).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  KelivoChats chats;
  // The question about "-0" is asked once for all the bytes here, so one such token anywhere puts
  // each integer zero in doubt. The reading in elements asks it for each value instead.
  if (!QuickKelivoReader(json::quick::may_hold_negative_zero(bytes)).chats(root, chats))
    return std::nullopt;
  return chats;
}

}  // namespace

// Takes the records only from a reading that reached the end; those gathered before a refusal are
// dropped with `chats`. `text` has been advanced by then, so a strict reading needs the bytes from
// elsewhere.
std::optional<KelivoChats> decode_kelivo_chats_in_pieces(json::JsonPieces& text) {
  KelivoChats chats;
  if (!KelivoElementReader(text).chats(chats)) return std::nullopt;
  return chats;
}

// Passes a room of 0, promising nothing readable beyond the bytes themselves.
std::optional<KelivoChats> decode_kelivo_chats_in_elements_for_testing(std::string_view bytes) {
  return decode_kelivo_chats_in_elements(bytes, 0);
}

// Builds the full tree and reads it with the same tables as the streamed reading, so the two can
// differ only in how the document is walked and how its first error is chosen.
ReadResult<KelivoChats> decode_kelivo_chats_whole_for_testing(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  auto document = json::parse(bytes);
  if (!document) return std::unexpected(document.error());
  // Must be alive before the table reads, though it is not passed in: the error carries only the
  // text, and position_in afterwards adds the line and column.
  json::ReadTrace trace;
  auto chats = kKelivoChatsTable.read(*document);
  if (!chats)
    return std::unexpected(json::ReadError{chats.error().message + trace.position_in(bytes)});
  return chats;
}

// Works in order: byte-order mark, quick reading if asked for, then the strict reading.
// ImportReading::Strict leaves out the middle step, which lets both be compared on the same text.
ReadResult<KelivoChats> decode_kelivo_chats(std::string_view bytes, ImportReading reading,
                                            std::size_t room) {
  // The document starts with its value: a byte-order mark is not skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  if (reading == ImportReading::Quick) {
    // Moved out of the optional, so the lists are not copied on their way into the result. With
    // none, control simply goes on to the strict reading below.
    if (auto chats = decode_kelivo_chats_quickly(bytes, room)) return std::move(*chats);
  }
  // The two lists are read an element at a time, each straight into its
  // record, so that the document's tree is never built whole. The error
  // answered is the one a reading of the whole tree meets first: the first
  // in the text, among the first of each list and the rest's.
  std::vector<KelivoConversation> conversations;
  std::vector<KelivoMessage> messages;
  // The offset is kept beside the finished message because several failures may be found out of
  // text order, and only offsets can be compared.
  struct Failure {
    std::size_t offset;
    std::string message;
  };
  std::optional<Failure> conversations_failed, messages_failed;
  // The element was read apart from its document, so the trace knows the path only inside it. The
  // steps outside are added from the inner to the outer, first the index in the list and then the
  // member; only after that can the place be looked up in the whole text.
  const auto failure = [&](json::ReadError error, json::ReadTrace& trace,
                           const json::StreamedElement& where) {
    trace.passed_through(where.index);
    trace.passed_through(where.member);
    return Failure{trace.offset_in(bytes), error.message + trace.position_in(bytes)};
  };
  auto document = json::parse_streamed(
      bytes, json::StreamShape{false, {"conversations", "messages"}},
      [&](const json::StreamedElement& where, Json&& element) {
        const bool conversation = where.key == "conversations";
        std::optional<Failure>& failed = conversation ? conversations_failed : messages_failed;
        // After a list's first failure its later elements are skipped, since they lie further on
        // in the text. Returning true keeps the parse going: a syntax error further on still has
        // to be found, and the other list may hold an earlier failure.
        if (failed) return true;
        // A fresh trace for each element, so that the path noted for one does not leak into the
        // next.
        json::ReadTrace trace;
        if (conversation) {
          auto read = kKelivoConversationTable.read(element);
          if (!read) {
            failed = failure(std::move(read).error(), trace, where);
          } else {
            conversations.push_back(std::move(*read));
          }
        } else {
          auto read = kKelivoMessageTable.read(element);
          if (!read) {
            failed = failure(std::move(read).error(), trace, where);
          } else {
            messages.push_back(std::move(*read));
          }
        }
        return true;
      });
  // A syntax error outranks any record's failure, even one earlier in the text, because a reading
  // of the whole tree would have failed in the parse before looking at a record.
  if (!document) return std::unexpected(document.error());
  std::optional<Failure> first;
  {
    // The rest of the document, the two lists standing empty in it.
    json::ReadTrace trace;
    auto chats = kKelivoChatsTable.read(*document);
    if (!chats) {
      first = Failure{trace.offset_in(bytes), chats.error().message + trace.position_in(bytes)};
    } else if (!conversations_failed && !messages_failed) {
      // Only when neither list failed are the gathered records put in the place of the empty lists
      // just read.
      chats->conversations = std::move(conversations);
      chats->messages = std::move(messages);
      return chats;
    }
  }
  // The smallest offset wins: with a bad conversation at 90 and a bad message at 40, the message
  // is reported, unless the rest failed before 40. On equal offsets the one looked at first stays.
  for (auto& failed : {std::move(conversations_failed), std::move(messages_failed)}) {
    if (failed && (!first || failed->offset < first->offset)) first = failed;
  }
  // `first` is set whenever this is reached: success has returned above, so the rest or at least
  // one of the lists has failed.
  return std::unexpected(json::ReadError{first->message});
}

}  // namespace tarsk::core
