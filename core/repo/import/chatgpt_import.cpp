/*
 * Turns the text of a ChatGPT export into conversations, handed one at a time to a taker, and
 * turns each conversation into rows ready to store. A quick reading goes first; when it can't
 * finish, a strict reading starts again from the first byte and passes over the conversations
 * already handed on. The strict reading settles which error is told: the taker's first, then one
 * of the file, then bad JSON syntax, then a wrong structure. The taker may hold conversations when
 * a later error comes, so it must be able to undo them.
 */
#include "core/repo/import/chatgpt_import.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/repo/import/chatgpt_quick_read.hpp"
#include "core/repo/import/import_time.hpp"
#include "core/repo/import/import_zip.hpp"

namespace tarsk::core {

namespace {

using base::json::Json;
using base::json::ReadError;

// The result is a view into the argument, so the text given must outlive it.
std::string_view trimmed_text(std::string_view text) {
  return base::unicode::trim_white_space(text);
}

// The trimmed text, or none when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trimmed_text(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The path in `at` grows as the readers go down, so a message can end in "expected a string at
// conversations[3].mapping.q.parent".
std::string type_error(const Json& found, std::string_view expected, std::string_view at) {
  return "invalid type: " + base::json::describe(found) + ", expected " + std::string(expected) +
         " at " + std::string(at);
}

// Reading of the export's objects. Each reader names where it stopped.
class ChatGptReader {
 public:
  // The conversation at `index` of the list.
  std::expected<ChatGptConversation, std::string> conversation(const Json& element,
                                                               std::size_t index) {
    // Any failure below ends the whole conversation; a partly filled one is not returned.
    ChatGptConversation out;
    if (!read_conversation(element, out, "conversations[" + std::to_string(index) + "]")) {
      return std::unexpected(error_);
    }
    return out;
  }

 private:
  // Holds the latest failure. The readers pass only false upward, and conversation() picks the
  // text up from here.
  std::string error_;

  // Returns false so that a reader can record the error and stop in one return statement.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Walks the members of an object, refusing a repeated listed member.
  template <typename OnMember>
  bool members(const Json& object, std::string_view at,
               std::initializer_list<std::string_view> listed, OnMember&& on_member) {
    // Members that are not listed are passed over unread, so fields the export adds do not make it
    // fail.
    if (!object.is_object()) return fail(type_error(object, "a map", at));
    // The views point at keys held by `object`, which outlives this set.
    std::set<std::string_view> seen;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& key = it.key();
      if (std::find(listed.begin(), listed.end(), key) == listed.end()) continue;
      if (!seen.insert(key).second) {
        return fail("duplicate field `" + key + "` at " + std::string(at));
      }
      if (!on_member(key, it.value(), std::string(at) + "." + key)) return false;
    }
    return true;
  }

  // Null leaves `out` unset, the same as an absent member; another non-string type is an error.
  bool optional_text(const Json& value, std::optional<std::string>& out, const std::string& at) {
    if (value.is_null()) return true;
    if (!value.is_string()) return fail(type_error(value, "a string", at));
    out = value.get<std::string>();
    return true;
  }

  // The two times are kept as raw JSON of whatever type: chatgpt_time_seconds judges them later,
  // so an odd time does not make the conversation unreadable.
  bool read_conversation(const Json& object, ChatGptConversation& out, const std::string& at) {
    return members(object, at,
                   {"id", "title", "create_time", "update_time", "current_node", "mapping"},
                   [&](const std::string& key, const Json& value, const std::string& where) {
                     if (key == "id") return optional_text(value, out.id, where);
                     if (key == "title") return optional_text(value, out.title, where);
                     if (key == "create_time") return out.create_time = value, true;
                     if (key == "update_time") return out.update_time = value, true;
                     if (key == "current_node")
                       return optional_text(value, out.current_node, where);
                     // What remains is "mapping". Unlike the text members it may not be null: a
                     // null here is a type error.
                     if (!value.is_object()) return fail(type_error(value, "a map", where));
                     for (auto it = value.begin(); it != value.end(); ++it) {
                       ChatGptNode node;
                       if (!read_node(it.value(), node, where + "." + it.key())) return false;
                       out.mapping.emplace(it.key(), std::move(node));
                     }
                     return true;
                   });
  }

  // A node with a null or absent message is still kept, since its parent link may join the nodes
  // above and below it on the thread.
  bool read_node(const Json& object, ChatGptNode& out, const std::string& at) {
    return members(object, at, {"id", "message", "parent"},
                   [&](const std::string& key, const Json& value, const std::string& where) {
                     if (key == "id") return optional_text(value, out.id, where);
                     if (key == "parent") return optional_text(value, out.parent, where);
                     if (value.is_null()) return true;
                     // Created before reading, so that even an empty object counts as a message
                     // that is present.
                     out.message.emplace();
                     return read_message(value, *out.message, where);
                   });
  }

  // A null author or content counts as absent, while null metadata is refused as a wrong type.
  bool read_message(const Json& object, ChatGptMessage& out, const std::string& at) {
    return members(object, at, {"id", "author", "create_time", "content", "status", "metadata"},
                   [&](const std::string& key, const Json& value, const std::string& where) {
                     if (key == "id") return optional_text(value, out.id, where);
                     if (key == "status") return optional_text(value, out.status, where);
                     if (key == "create_time") return out.create_time = value, true;
                     if (key == "author") {
                       if (value.is_null()) return true;
                       return members(
                           value, where, {"role"},
                           [&](const std::string&, const Json& role, const std::string& w) {
                             return optional_text(role, out.author_role, w);
                           });
                     }
                     if (key == "metadata") {
                       if (!value.is_object()) return fail(type_error(value, "a map", where));
                       const auto hidden = value.find("is_visually_hidden_from_conversation");
                       // Only the JSON value true hides a message; the string "true" or the number
                       // 1 does not.
                       out.visually_hidden = hidden != value.end() && *hidden == Json(true);
                       const auto system = value.find("is_user_system_message");
                       out.user_system_message = system != value.end() && *system == Json(true);
                       return true;
                     }
                     if (value.is_null()) return true;
                     out.content.emplace();
                     return read_content(value, *out.content, where);
                   });
  }

  // Checks the outer shape only: "parts" must be an array, but its elements are taken whatever
  // they are.
  bool read_content(const Json& object, ChatGptContent& out, const std::string& at) {
    return members(object, at, {"content_type", "parts", "text"},
                   [&](const std::string& key, const Json& value, const std::string& where) {
                     if (key == "content_type")
                       return optional_text(value, out.content_type, where);
                     if (key == "text") return optional_text(value, out.text, where);
                     if (!value.is_array()) return fail(type_error(value, "a sequence", where));
                     out.parts.reserve(value.size());
                     // Each part is kept as whole JSON, so that part_text can preserve kinds it
                     // does not know rather than the reading failing on them.
                     for (const Json& part : value) out.parts.emplace_back(part);
                     return true;
                   });
  }
};

// Values above ten thousand million are taken as milliseconds: 1700000000000 becomes 1700000000.
// The fraction is cut towards zero, so 1700000000.5 gives 1700000000.
std::int64_t saturating_seconds(double value) {
  if (std::isnan(value)) return 0;
  if (value > 10'000'000'000.0) value /= 1000.0;
  value = std::trunc(value);
  // Converting a double outside the integer's range is undefined in C++, so both ends are caught
  // before the cast. The upper literal rounds to 2^63 as a double, which is why the test is >= and
  // not >.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// std::from_chars takes no leading plus, so one is removed here. In "+-5" the plus stays, and the
// text is then refused.
std::optional<double> decimal_number(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for a double, such as "1e400", becomes infinity, which saturating_seconds
  // turns into the largest integer.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  // The whole text must be the number: "12 May" stops after "12" and gives none, leaving the text
  // to the date reading.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of one content part, or none; adds the warnings it causes.
std::optional<std::string> part_text(const Json& part, const std::string& message_id,
                                     std::vector<ImportWarning>& warnings) {
  // A null part is dropped without a warning, and so is a blank string below.
  if (part.is_null()) return std::nullopt;
  if (part.is_string()) {
    const std::string_view trimmed = trimmed_text(part.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (part.is_object()) {
    // "content_type" names the kind before "type" does: {"type": "x"} gives "x", and an object
    // with neither as a string gives "object".
    std::string kind = "object";
    const auto content_type = part.find("content_type");
    const auto type = part.find("type");
    if (content_type != part.end() && content_type->is_string()) {
      kind = content_type->get<std::string>();
    } else if (type != part.end() && type->is_string()) {
      kind = type->get<std::string>();
    }
    // A text kind returns its text without a warning. With its text missing, blank or not a string
    // it falls through and is kept as JSON.
    if (kind == "text" || kind == "input_text" || kind == "output_text") {
      const auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        const std::string_view trimmed = trimmed_text(text->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
    warnings.push_back(
        {"unsupported_content_part",
         "Unsupported ChatGPT content part '" + kind + "' was preserved as Markdown.", message_id});
    return "### Unsupported ChatGPT content part: " + kind + "\n```json\n" +
           base::json::compact(part) + "\n```";
  }
  // Numbers, booleans and arrays end here: they have no kind to name, so their compact JSON is the
  // text.
  warnings.push_back({"unsupported_content_part",
                      "Unsupported ChatGPT content part was preserved as Markdown.", message_id});
  return base::json::compact(part);
}

// A non-blank "text" wins and the parts are then not looked at. Otherwise the parts that give text
// are joined by a blank line: "A1" and {"type": "x"} give "A1", a blank line, then the heading and
// JSON block of the second. An empty result makes the caller drop the message.
std::string message_text(const ChatGptMessage& message, const std::string& message_id,
                         std::vector<ImportWarning>& warnings) {
  if (!message.content) return {};
  const ChatGptContent& content = *message.content;
  if (auto text = non_blank(content.text)) return std::move(*text);
  if (!content.parts.empty()) {
    std::string out;
    bool first = true;
    for (const base::json::JsonBox& part : content.parts) {
      auto text = part_text(*part, message_id, warnings);
      if (!text) continue;
      if (!first) out += "\n\n";
      out += *text;
      first = false;
    }
    return out;
  }
  // Reached only without text or parts. The type "text" is merely an empty message and gets no
  // warning; other named types do.
  if (auto type = non_blank(content.content_type); type && *type != "text") {
    warnings.push_back({"unsupported_content_type",
                        "Unsupported ChatGPT content type '" + *type + "' had no text parts.",
                        message_id});
  }
  return {};
}

// The node ids in conversation order: the branch ending at `current_node`,
// or every message node by time when that branch holds no message.
std::vector<std::string> chatgpt_node_order(const ChatGptConversation& conversation) {
  const auto& mapping = conversation.mapping;
  std::vector<std::string> order;
  if (auto current = non_blank(conversation.current_node)) {
    // Parent links come from the file and may form a loop; a node met a second time ends the walk.
    std::unordered_set<std::string> visited;
    std::optional<std::string> id = std::move(current);
    while (id && !mapping.empty() && !visited.contains(*id)) {
      const auto node = mapping.find(*id);
      // A parent that is not in the mapping ends the walk, and the part of the branch found so far
      // is kept.
      if (node == mapping.end()) break;
      visited.insert(*id);
      order.push_back(*id);
      id = non_blank(node->second.parent);
    }
    // The walk went from the newest node to the root: b, a, q becomes q, a, b.
    std::reverse(order.begin(), order.end());
    for (const std::string& node_id : order) {
      // One message on the branch is enough to use it. Nodes without a message stay in the list,
      // and the caller skips them.
      if (mapping.at(node_id).message) return order;
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> timed;
  for (const auto& [node_id, node] : mapping) {
    if (!node.message) continue;
    // A message without a usable time counts as 0 and so sorts before those with later times.
    // Equal times are ordered by node id, which keeps the result the same on each run.
    timed.emplace_back(chatgpt_time_seconds(*node.message->create_time).value_or(0), node_id);
  }
  std::sort(timed.begin(), timed.end());
  // The branch without messages may still be in `order` and must not be mixed with the timed
  // nodes.
  order.clear();
  for (auto& [time, node_id] : timed) order.push_back(std::move(node_id));
  return order;
}

}  // namespace

// Takes a JSON number, a string holding a number or an RFC 3339 string, tried in that order. Other
// values, null among them, give none, and each caller chooses its own fallback.
std::optional<std::int64_t> chatgpt_time_seconds(const Json& value) {
  if (value.is_number()) return saturating_seconds(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (auto number = decimal_number(text)) return saturating_seconds(*number);
  if (auto seconds = rfc3339_unix_seconds(text)) {
    return *seconds > 10'000'000'000 ? *seconds / 1000 : *seconds;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// For text that is not valid JSON; chatgpt_structure_error is for valid JSON of the wrong shape.
// The two prefixes let a reader of the message tell them apart.
CoreError chatgpt_syntax_error(std::string_view message) {
  return CoreError::validation("Invalid ChatGPT conversations.json: " + std::string(message));
}

CoreError chatgpt_structure_error(std::string_view message) {
  return CoreError::validation("Invalid ChatGPT conversations.json structure: " +
                               std::string(message));
}

// The reading of the list, whichever way its text comes: `parse` runs
// parse_streamed with the sink given. A conversation that does not read
// stops the handing over, but the text is read on to its end, so that a
// syntax error anywhere wins over it, as when the whole text is parsed
// before any conversation is read.
template <typename Parse>
Result<void> read_chatgpt_list(Parse&& parse, const ChatGptConversationSink& on_conversation) {
  ChatGptReader reader;
  std::optional<std::string> structure;
  std::optional<CoreError> failed;
  // The list may be the whole document or the "conversations" member of an object.
  const base::json::StreamShape shape{true, {"conversations"}};
  auto document = parse(shape, [&](const base::json::StreamedElement& where, Json&& element) {
    // After the first structure error later elements are dropped unread, so the error told is the
    // earliest one.
    if (structure) return true;
    auto conversation = reader.conversation(element, where.index);
    if (!conversation) {
      structure = std::move(conversation).error();
      return true;
    }
    // Frees the parsed tree before the taker runs, so that a large conversation is not held in
    // both forms while it is stored.
    element = Json();
    if (auto taken = on_conversation(std::move(*conversation), where.index); !taken) {
      failed = std::move(taken).error();
      // False ends the parse at once: after a taker's failure nothing more of the text matters.
      return false;
    }
    return true;
  });
  // Must be looked at before `document`, because the parse was cut short by the taker and its
  // result says nothing about the text.
  if (failed) return std::unexpected(std::move(*failed));
  if (!document) return std::unexpected(chatgpt_syntax_error(document.error().message));
  if (structure) return std::unexpected(chatgpt_structure_error(*structure));
  // An object without "conversations" stays the value tested below, and is then refused as not
  // being a sequence.
  const Json* list = &*document;
  if (document->is_object()) {
    const auto member = document->find("conversations");
    if (member != document->end()) list = &*member;
  }
  // A streamed list stands empty in its place.
  if (!list->is_array()) {
    return std::unexpected(
        chatgpt_structure_error(type_error(*list, "a sequence", "conversations")));
  }
  return {};
}

// The taker, passed over the first `handed_over` conversations: those the
// quick reading gave it before it left the text to the strict reader.
ChatGptConversationSink after_quick_read(const ChatGptConversationSink& on_conversation,
                                         std::size_t handed_over) {
  // With 3 handed over, indexes 0 to 2 are dropped and 3 is the first passed on. The dropped ones
  // are still read strictly, so an error in them is told. The returned sink refers to
  // `on_conversation`, which must outlive it.
  if (handed_over == 0) return on_conversation;
  return [&on_conversation, handed_over](ChatGptConversation&& conversation,
                                         std::size_t index) -> Result<void> {
    if (index < handed_over) return {};
    return on_conversation(std::move(conversation), index);
  };
}

Result<void> read_chatgpt_bytes_strictly(std::string_view bytes,
                                         const ChatGptConversationSink& on_conversation) {
  // The JSON text starts with its value: a byte-order mark is not skipped.
  if (bytes.starts_with(kByteOrderMark)) {
    return std::unexpected(chatgpt_syntax_error("byte-order mark at line 1, column 1"));
  }
  return read_chatgpt_list(
      [&](const base::json::StreamShape& shape, const base::json::StreamedElementSink& sink) {
        return base::json::parse_streamed(bytes, shape, sink);
      },
      on_conversation);
}

}  // namespace

Result<void> read_chatgpt_conversations(std::string_view bytes,
                                        const ChatGptConversationSink& on_conversation,
                                        ImportReading reading) {
  std::size_t handed_over = 0;
  if (reading == ImportReading::Quick) {
    std::size_t given = 0;
    const base::json::TextSource text = [&](std::span<char> out) {
      // Once all bytes are given this is 0, which tells the parser that the text has ended.
      const std::size_t n = std::min(out.size(), bytes.size() - given);
      std::copy_n(bytes.data() + given, n, out.data());
      given += n;
      return n;
    };
    ChatGptQuickRead quick = read_chatgpt_list_quickly(text, on_conversation);
    // Three ways out: read to the end is success, a taker's error is final, and the rest goes to
    // the strict reading below.
    if (quick.end == ChatGptQuickRead::End::Read) return {};
    if (quick.end == ChatGptQuickRead::End::Stopped)
      return std::unexpected(std::move(*quick.stopped_by));
    handed_over = quick.handed_over;
  }
  return read_chatgpt_bytes_strictly(bytes, after_quick_read(on_conversation, handed_over));
}

// Gives all conversations or an error: those collected before a failure are dropped with the
// vector.
Result<std::vector<ChatGptConversation>> parse_chatgpt_conversations(std::string_view bytes,
                                                                     ImportReading reading) {
  std::vector<ChatGptConversation> conversations;
  TRY(read_chatgpt_conversations(
      bytes,
      [&](ChatGptConversation&& conversation, std::size_t) {
        conversations.push_back(std::move(conversation));
        return Result<void>();
      },
      reading));
  return conversations;
}

Result<ImportStream> open_chatgpt_export(const std::filesystem::path& path) {
  // Read a conversation at a time (each one bounded), an export of any size
  // is read.
  if (!has_zip_extension(path)) {
    // Only the extension decides: a path without a zip extension is read as the JSON text itself.
    auto file = open_import_file_stream(path, kNoImportLimit);
    if (!file) return std::unexpected(file.error().to_core_error());
    return std::move(*file);
  }
  auto entry = open_zip_entry_stream(path, "conversations.json", kNoImportLimit);
  if (!entry) {
    // A bad archive and a missing entry get messages that name the ChatGPT export; an Io error
    // keeps its own text through the common conversion.
    switch (entry.error().kind) {
      case ZipError::Kind::Invalid:
        return std::unexpected(
            CoreError::validation("Invalid ChatGPT zip export: " + entry.error().message));
      case ZipError::Kind::Missing:
        return std::unexpected(
            CoreError::validation("ChatGPT export is missing conversations.json"));
      case ZipError::Kind::Io:
        break;
    }
    return std::unexpected(entry.error().to_core_error());
  }
  return std::move(*entry);
}

namespace {

Result<void> read_chatgpt_export_strictly(ImportStream& source,
                                          const ChatGptConversationSink& on_conversation) {
  // A read error of the file (a checksum, the size limit) is what the
  // reader answers, whatever the text held before it: the rest is read
  // (and dropped) after a failure for that.
  std::optional<ZipError> read_error;
  bool ended = false;
  // The parser's source can answer only a count, so a read error is set aside here and looks like
  // the end of the text. After an error or the end, the stream is not read again.
  const auto pull = [&](std::span<char> out) -> std::size_t {
    if (read_error || ended) return 0;
    auto n = source.read(out);
    if (!n) {
      read_error = std::move(n).error();
      return 0;
    }
    ended = *n == 0;
    return *n;
  };
  // A flipped byte may show first as a syntax error, with the failed checksum found only at the
  // end of the entry. Reading on to there lets the file's damage be told instead of the syntax
  // error it caused.
  const auto drained = [&](Result<void> outcome) -> Result<void> {
    std::array<char, 64 * 1024> rest;
    while (pull(rest) > 0) {
    }
    if (read_error) return std::unexpected(read_error->to_core_error());
    return outcome;
  };

  // The byte-order mark is looked for in the first three bytes.
  std::string head;
  // A read may give fewer bytes than asked, say 1 and then 2, so this asks only for what is
  // lacking. A text shorter than three bytes leaves a shorter head.
  while (head.size() < kByteOrderMark.size()) {
    std::array<char, 3> piece;
    const std::size_t n = pull(std::span<char>(piece.data(), kByteOrderMark.size() - head.size()));
    if (n == 0) break;
    head.append(piece.data(), n);
  }
  if (head == kByteOrderMark) {
    return drained(std::unexpected(chatgpt_syntax_error("byte-order mark at line 1, column 1")));
  }
  std::size_t head_given = 0;
  const base::json::TextSource text = [&](std::span<char> out) -> std::size_t {
    // The head was already taken from the stream, so it is given to the parser first; without this
    // the text would lack its first three bytes.
    if (head_given < head.size()) {
      const std::size_t n = std::min(out.size(), head.size() - head_given);
      std::copy_n(head.data() + head_given, n, out.data());
      head_given += n;
      return n;
    }
    return pull(out);
  };
  bool taker_failed = false;
  auto outcome = read_chatgpt_list(
      [&](const base::json::StreamShape& shape, const base::json::StreamedElementSink& sink) {
        return base::json::parse_streamed(text, shape, sink);
      },
      [&](ChatGptConversation&& conversation, std::size_t index) {
        auto taken = on_conversation(std::move(conversation), index);
        taker_failed = !taken;
        return taken;
      });
  // The taker's own failure is answered at once, without reading the rest of a possibly very large
  // file.
  if (taker_failed) return outcome;
  // Success is drained too, so that a read error met after the end of the JSON still refuses the
  // export.
  return drained(std::move(outcome));
}

}  // namespace

// `source` is used up by the quick reading, so `reopen` must open the same export again from its
// start.
Result<void> read_chatgpt_export(ImportStream& source, const ChatGptExportOpener& reopen,
                                 const ChatGptConversationSink& on_conversation) {
  // The quick reading first; whatever it cannot vouch for (a read error
  // of the file among it) the strict reading decides, from the start.
  bool read_failed = false;
  const base::json::TextSource text = [&](std::span<char> out) -> std::size_t {
    if (read_failed) return 0;
    auto n = source.read(out);
    if (!n) {
      read_failed = true;
      return 0;
    }
    return *n;
  };
  ChatGptQuickRead quick = read_chatgpt_list_quickly(text, on_conversation);
  if (quick.end == ChatGptQuickRead::End::Stopped)
    return std::unexpected(std::move(*quick.stopped_by));
  // After a read error the quick reader saw only a cut text, so its "read" does not count and the
  // strict reading finds the error again to tell it.
  if (quick.end == ChatGptQuickRead::End::Read && !read_failed) return {};
  ImportStream again = TRY(reopen());
  // Skipping by count works because both readings number the conversations by their place in the
  // same list.
  return read_chatgpt_export_strictly(again, after_quick_read(on_conversation, quick.handed_over));
}

// Holds the whole export in memory; read_chatgpt_export is the way to take it a conversation at a
// time.
Result<std::vector<ChatGptConversation>> import_chatgpt_conversations(
    const std::filesystem::path& path) {
  ImportStream source = TRY(open_chatgpt_export(path));
  std::vector<ChatGptConversation> conversations;
  TRY(read_chatgpt_export(
      source, [&] { return open_chatgpt_export(path); },
      [&](ChatGptConversation&& conversation, std::size_t) {
        conversations.push_back(std::move(conversation));
        return Result<void>();
      }));
  return conversations;
}

ChatGptConversationRecord chatgpt_conversation_to_records(const ChatGptConversation& conversation,
                                                          std::size_t position) {
  ChatGptConversationRecord record;
  // Ids are trimmed, so " c1 " and "c1" both give "chatgpt-c1". Without an id the position stands
  // in: the first conversation becomes "chatgpt-conversation-0".
  const std::string source_id =
      non_blank(conversation.id).value_or("conversation-" + std::to_string(position));
  record.id = "chatgpt-" + source_id;
  const std::optional<std::int64_t> created = chatgpt_time_seconds(*conversation.create_time);
  // Without a usable creation time the conversation is dated now, and a missing update time falls
  // back to whatever was chosen here.
  record.created_at = created ? *created : base::time::now_unix_seconds();
  record.updated_at = chatgpt_time_seconds(*conversation.update_time).value_or(record.created_at);
  record.title = non_blank(conversation.title).value_or("ChatGPT Chat");

  std::unordered_set<std::string> seen;
  std::vector<std::optional<std::int64_t>> times;
  for (const std::string& node_id : chatgpt_node_order(conversation)) {
    const auto found = conversation.mapping.find(node_id);
    if (found == conversation.mapping.end() || !found->second.message) continue;
    const ChatGptNode& node = found->second;
    const ChatGptMessage& message = *node.message;
    // The message's own id comes first, then the node's, then the key in the mapping, so an id is
    // found even when both fields are blank.
    std::string message_id = non_blank(message.id).value_or(non_blank(node.id).value_or(node_id));
    // Comes before the test for hidden messages, so a hidden message also claims its id and a
    // later one with the same id is dropped.
    if (!seen.insert(message_id).second) continue;
    if (message.visually_hidden || message.user_system_message) continue;
    const std::string role = message.author_role.value_or("");
    // Warnings are added even when the text turns out blank and the message is dropped on the next
    // line.
    std::string text = message_text(message, message_id, record.warnings);
    if (trimmed_text(text).empty()) continue;
    ChatGptMessageRecord out;
    out.id = "chatgpt-" + message_id;
    // A missing or unknown role is stored as "assistant", so only these four values leave here.
    out.role = role == "user" || role == "system" || role == "tool" ? role : "assistant";
    out.content = std::move(text);
    const std::string status = message.status.value_or("");
    // Looks for the words anywhere in the status, in lower case only; a missing status counts as
    // complete.
    out.status =
        status.find("error") != std::string::npos || status.find("failed") != std::string::npos
            ? "error"
            : "complete";
    // Pushed together with the message, never for a skipped one, so that times, stamps and
    // messages share their indexes.
    times.push_back(chatgpt_time_seconds(*message.create_time));
    record.messages.push_back(std::move(out));
  }
  // The thread's order is the path's: each message is stamped no earlier
  // than the one before it.
  const std::vector<std::int64_t> stamps = thread_stamps(times, record.created_at);
  // The times can be set only now, since the stamps are worked out from the whole thread at once.
  for (std::size_t i = 0; i < stamps.size(); ++i) record.messages[i].created_at = stamps[i];
  return record;
}

}  // namespace tarsk::core
