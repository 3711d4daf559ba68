/*
 * Turns a client's JSON text into a kind and its one text, or into the words of a failure, and
 * writes server events as JSON. A reader makes one pass over the outer object or list, reading
 * `type` where it meets it and noting where possible member values stand. With the kind known
 * after that pass, it goes back to the noted place and reads the member as a string. Failures met
 * in the pass therefore win over those of the kind's member, and both leave their words in the
 * reader's error, which the free function hands out.
 */
#include "gateway/realtime/realtime_messages.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"
#include "gateway/json_cursor.hpp"

namespace tarsk::gateway {
namespace {

using Kind = RealtimeClientMessage::Kind;

// The outer object or list counts as the first level, so 126 more fit inside it.
constexpr int kRealtimeMaxDepth = 127;

// Must stay in the order of Kind: tag() casts an index to a Kind, and realtime_client_type() casts
// back.
constexpr std::array<std::string_view, 4> kClientTypes = {
    "session.create", "input_audio_buffer.append", "input_audio_buffer.commit", "session.close"};

// Where a member's value stands in the text.
struct ValueSpan {
  std::string_view key;  // empty in the list form
  std::size_t start = 0;
  std::size_t end = 0;
};

class MessageReader : public JsonCursor {
 public:
  explicit MessageReader(std::string_view text) : JsonCursor(text, kRealtimeMaxDepth) {}

  std::string error;

  bool read(RealtimeClientMessage& out) {
    skip_ws();
    const int c = peek();
    if (c == '{') {
      if (!object_form(out)) return false;
    } else if (c == '[') {
      if (!list_form(out)) return false;
    } else {
      return wrong_type("internally tagged enum RealtimeClientMessage");
    }
    skip_ws();
    if (pos_ < s_.size()) return syntax("trailing characters", pos_ + 1);
    return true;
  }

 private:
  // The failure's kind is dropped; only the words and the position made from `taken` are kept.
  bool fail(FailureKind, std::string_view message, std::size_t taken) override {
    error = std::string(message) + position_text(taken);
    return false;
  }
  // The kind's own members fail without a position.
  bool member_failure(const base::json::ReadError& e) {
    error = e.message;
    return false;
  }

  // The `type` value, standing next.
  bool tag(std::optional<Kind>& kind) {
    skip_ws();
    if (peek() != '"') return wrong_type("variant identifier");
    std::string text;
    if (!string(text)) return false;
    for (std::size_t i = 0; i < kClientTypes.size(); ++i) {
      if (text == kClientTypes[i]) {
        kind = static_cast<Kind>(i);
        return true;
      }
    }
    // Stands after the closing quote: for {"type":"nope" the position is column 14.
    return data(base::json::unknown_variant(text, kClientTypes), pos_);
  }

  // Moves past the next value and says where it stood.
  bool span(std::string_view key, std::vector<ValueSpan>& spans) {
    // The start must be the value's first character, because member_text() looks at it without
    // skipping whitespace.
    skip_ws();
    const std::size_t start = pos_;
    if (!skip_value()) return false;
    spans.push_back({key, start, pos_});
    return true;
  }

  bool object_form(RealtimeClientMessage& out) {
    std::optional<Kind> kind;
    std::vector<ValueSpan> members;  // only those named like a kind's member
    // The kind may come after its member, so nothing is judged here: a number under "model" passes
    // until the kind turns out to want it.
    const bool read = object_members([&](const std::string& key) {
      if (key == "type") {
        if (kind) return data(base::json::duplicate_field("type"), pos_);
        return tag(kind);
      }
      if (key == "model" || key == "audio")
        return span(key == "model" ? "model" : "audio", members);
      return skip_value();
    });
    if (!read) return false;
    if (!kind) return data(base::json::missing_field("type"), pos_);
    out.kind = *kind;
    const std::string_view wanted = member_name(*kind);
    if (wanted.empty()) return true;
    bool seen = false;
    for (const ValueSpan& member : members) {
      if (member.key != wanted) continue;
      // The first value has been read by now, so {"model":1,"model":"b"} fails for the integer and
      // not for the duplicate. A doubled member of the other kind is passed over.
      if (seen) return member_failure(base::json::duplicate_field(wanted));
      if (!member_text(member, out.text)) return false;
      seen = true;
    }
    if (!seen) return member_failure(base::json::missing_field(wanted));
    return true;
  }

  bool list_form(RealtimeClientMessage& out) {
    std::optional<Kind> kind;
    std::vector<ValueSpan> elements;
    const bool read =
        list_elements([&](std::size_t i) { return i == 0 ? tag(kind) : span({}, elements); });
    if (!read) return false;
    if (!kind) return data(base::json::missing_field("type"), pos_);
    out.kind = *kind;
    if (member_name(*kind).empty()) return true;
    if (elements.empty()) {
      return member_failure(base::json::invalid_length(
          0, *kind == Kind::SessionCreate
                 ? "struct variant RealtimeClientMessage::SessionCreate with 1 element"
                 : "struct variant RealtimeClientMessage::AudioAppend with 1 element"));
    }
    if (!member_text(elements.front(), out.text)) return false;
    if (elements.size() > 1) {
      // The count leaves out the `type` element: ["session.create","m","n"] gives 2. The first
      // member is read before, so its wrong type is reported first.
      return member_failure(base::json::invalid_length(elements.size(), "1 element in sequence"));
    }
    return true;
  }

  static std::string_view member_name(Kind kind) {
    switch (kind) {
      case Kind::SessionCreate:
        return "model";
      case Kind::AudioAppend:
        return "audio";
      default:
        return {};
    }
  }

  // A member's value, read again where it stood: a text, else the type
  // failure naming what it was.
  bool member_text(const ValueSpan& value, std::string& out) {
    // The cursor goes back to the end of the outer value afterwards; otherwise read() would take
    // the rest of that value for trailing characters.
    const std::size_t resume = pos_;
    pos_ = value.start;
    bool ok;
    if (peek() == '"') {
      ok = string(out);
    } else {
      std::string found;
      std::size_t taken = 0;
      // False in both outcomes, since member_failure() returns false; `taken` goes unused because
      // these failures carry no position.
      ok = describe_next(found, taken) &&
           member_failure(base::json::invalid_type_found(found, "a string"));
    }
    pos_ = resume;
    return ok;
  }
};

}  // namespace

std::expected<RealtimeClientMessage, std::string> read_realtime_client_message(
    std::string_view message) {
  MessageReader reader(message);
  RealtimeClientMessage out;
  if (!reader.read(out)) return std::unexpected(std::move(reader.error));
  return out;
}

// The kind indexes the table directly, so it must be one of the four enumerators.
std::string_view realtime_client_type(RealtimeClientMessage::Kind kind) {
  return kClientTypes[static_cast<std::size_t>(kind)];
}

std::string realtime_event_text(const RealtimeServerEvent& event) {
  using EventKind = RealtimeServerEvent::Kind;
  std::string_view type;
  std::string_view member;
  switch (event.kind) {
    case EventKind::SessionCreated:
      type = "session.created";
      member = "session_id";
      break;
    case EventKind::AudioDelta:
      type = "response.audio.delta";
      member = "delta";
      break;
    case EventKind::TextDelta:
      type = "response.text.delta";
      member = "delta";
      break;
    case EventKind::ResponseDone:
      type = "response.done";
      break;
    case EventKind::Error:
      type = "error";
      member = "message";
      break;
  }
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("type");
  out.string(type);
  // The member's name decides, not the text: an empty delta is still written as "delta":"", while
  // ResponseDone drops whatever text it holds.
  if (!member.empty()) {
    out.key(member);
    out.string(event.text);
  }
  out.end_object();
  return out.take();
}

}  // namespace tarsk::gateway
