#include "gateway/native/native_stream_redaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/pointer.hpp"

namespace tarsk::gateway {
namespace {

using base::json::Json;

// One line of an event: its text and the line end after it.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> event_lines(std::string_view event) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < event.size()) {
    const auto stop = event.find_first_of("\r\n", at);
    if (stop == std::string_view::npos) {
      lines.push_back({event.substr(at), {}});
      break;
    }
    const std::size_t end =
        event[stop] == '\r' && stop + 1 < event.size() && event[stop + 1] == '\n' ? stop + 2
                                                                                  : stop + 1;
    lines.push_back({event.substr(at, stop - at), event.substr(stop, end - stop)});
    at = end;
  }
  return lines;
}

// The value of a field line ("data: x" -> "x"), when the line is that field.
std::optional<std::string_view> field_of(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') {
    if (line == name) return std::string_view();
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

const Json* json_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool string_member_is(const Json& object, std::string_view name, std::string_view value) {
  const Json* found = json_member(object, name);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == value;
}

// A text delta of one event: which block it belongs to, where its text
// stands in the event (a JSON pointer), and the event a held text would go
// out in (the event itself, or for Gemini a candidate with only that part).
struct Delta {
  std::string key;
  std::string pointer;
  Json envelope;
  std::string envelope_pointer;
};

void responses_deltas(const Json& event, std::vector<Delta>& out) {
  const Json* type = json_member(event, "type");
  const Json* delta = json_member(event, "delta");
  if (type == nullptr || !type->is_string() || delta == nullptr || !delta->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  if (!name.ends_with(".delta")) return;
  std::string key = name;
  for (const char* id : {"item_id", "output_index", "content_index", "summary_index"}) {
    if (const Json* value = json_member(event, id)) key += "|" + base::json::compact(*value);
  }
  out.push_back({std::move(key), "/delta", {}, "/delta"});
}

void anthropic_deltas(const Json& event, std::vector<Delta>& out) {
  if (!string_member_is(event, "type", "content_block_delta")) return;
  const Json* delta = json_member(event, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  const Json* index = json_member(event, "index");
  const std::string block = index != nullptr ? base::json::compact(*index) : std::string();
  for (const char* text : {"text", "thinking", "partial_json"}) {
    const Json* value = json_member(*delta, text);
    if (value == nullptr || !value->is_string()) continue;
    const std::string pointer = std::string("/delta/") + text;
    out.push_back({block + "|" + text, pointer, {}, pointer});
  }
}

void gemini_deltas(const Json& event, std::vector<Delta>& out) {
  const Json* candidates = json_member(event, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return;
  for (std::size_t c = 0; c < candidates->size(); ++c) {
    const Json& candidate = (*candidates)[c];
    const Json* content = json_member(candidate, "content");
    const Json* parts = content != nullptr ? json_member(*content, "parts") : nullptr;
    if (parts == nullptr || !parts->is_array()) continue;
    const Json* index = json_member(candidate, "index");
    const std::string which = index != nullptr ? base::json::compact(*index) : std::to_string(c);
    for (std::size_t p = 0; p < parts->size(); ++p) {
      const Json& part = (*parts)[p];
      const Json* text = json_member(part, "text");
      if (text == nullptr || !text->is_string()) continue;
      const Json* thought = json_member(part, "thought");
      const bool thinking = thought != nullptr && thought->is_boolean() && thought->get<bool>();
      Json held_part = Json::object();
      held_part["text"] = "";
      if (thinking) held_part["thought"] = true;
      Json held_candidate = Json::object();
      held_candidate["content"] = Json{{"parts", Json::array({held_part})}, {"role", "model"}};
      if (index != nullptr) held_candidate["index"] = *index;
      Json envelope = Json::object();
      envelope["candidates"] = Json::array({held_candidate});
      out.push_back(
          {which + (thinking ? "|thought" : "|text"),
           "/candidates/" + std::to_string(c) + "/content/parts/" + std::to_string(p) + "/text",
           std::move(envelope), "/candidates/0/content/parts/0/text"});
    }
  }
}

// Whether an event may hold a text delta of the family (spares the parse
// of the others while no block holds text). A JSON escape may spell any
// name ("content_block_delt\u0061"): an event with one is parsed.
bool may_hold_delta(NativeStreamFamily family, std::string_view event) {
  if (family != NativeStreamFamily::NoScan && event.find("\\u") != std::string_view::npos) {
    return true;
  }
  switch (family) {
    case NativeStreamFamily::ResponsesEvents:
      return event.find(".delta\"") != std::string_view::npos;
    case NativeStreamFamily::AnthropicEvents:
      return event.find("content_block_delta") != std::string_view::npos;
    case NativeStreamFamily::GeminiEvents:
      return event.find("\"text\"") != std::string_view::npos;
    case NativeStreamFamily::NoScan:
      return false;
  }
  return false;
}

Json* at_pointer(Json& document, const std::string& pointer) {
  try {
    Json& found = document.at(Json::json_pointer(pointer));
    return found.is_string() ? &found : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// A content block whose text ends in what may begin a secret: the redactor
// that holds it, and the event a held text goes out in.
struct NativeStreamRedactor::Block {
  Block(std::string key, const std::vector<std::string>& secrets)
      : key(std::move(key)), redactor(secrets) {}
  std::string key;
  base::StreamRedactor redactor;
  std::string event_name;
  Json envelope;
  std::string pointer;
};

NativeStreamRedactor::NativeStreamRedactor(NativeStreamFamily family,
                                           std::vector<std::string> secrets)
    : family_(family), secrets_(std::move(secrets)), passing_(secrets_) {}

NativeStreamRedactor::~NativeStreamRedactor() = default;

std::size_t NativeStreamRedactor::event_end(std::string_view text, std::size_t from) {
  // An event whose blank line was a CR at the end of what had come: it ends
  // after the LF that may follow, or before whatever else does.
  if (cr_ended_ && from < text.size()) {
    cr_ended_ = false;
    after_cr_ = false;
    return text[from] == '\n' ? from + 1 : from;
  }
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the end of a CR LF line
    }
    if (c != '\r' && c != '\n') {
      line_empty_ = false;
      continue;
    }
    const bool blank = line_empty_;
    line_empty_ = true;
    after_cr_ = c == '\r';
    if (!blank) continue;
    std::size_t end = i + 1;
    if (c == '\r') {
      if (end == text.size()) {
        cr_ended_ = true;
        return std::string_view::npos;
      }
      if (text[end] == '\n') ++end;
      after_cr_ = false;
    }
    return end;
  }
  return std::string_view::npos;
}

std::string NativeStreamRedactor::push(std::string_view bytes) {
  std::string out;
  if (secrets_.empty()) {
    out.assign(bytes);
    return out;
  }
  while (!bytes.empty()) {
    if (passing_event_) {
      const std::size_t end = event_end(bytes, 0);
      if (end == std::string_view::npos) {
        pass(bytes, false, out);
        break;
      }
      pass(bytes.substr(0, end), true, out);
      passing_event_ = false;
      bytes.remove_prefix(end);
      continue;
    }
    std::size_t scan = event_.size();
    event_.append(bytes);
    bytes = {};
    std::size_t start = 0;
    for (std::size_t end = event_end(event_, scan); end != std::string_view::npos;
         end = event_end(event_, scan)) {
      take_event(std::string_view(event_).substr(start, end - start), out);
      start = end;
      scan = end;
    }
    event_.erase(0, start);
    if (event_.size() > kMaxEventBytes) out += release();
  }
  return out;
}

bool NativeStreamRedactor::holding() const { return held() > 0; }

std::size_t NativeStreamRedactor::held() const {
  return passing_event_ ? passing_.held() : event_.size();
}

std::string NativeStreamRedactor::release() {
  std::string out;
  if (!passing_event_ && !event_.empty()) {
    // What the blocks hold comes before the event, whose text cannot be
    // written again once a part of it went.
    flush_blocks(out);
    passing_event_ = true;
    const std::string held = std::move(event_);
    event_.clear();
    out += passing_.push(held);
  }
  // What follows is looked at with what goes out now: a secret it begins
  // and the event's next bytes complete is cut where they come.
  if (passing_event_) out += passing_.release();
  return out;
}

std::string NativeStreamRedactor::finish() {
  std::string out;
  flush_blocks(out);
  if (passing_event_) {
    out += passing_.finish();
  } else if (!event_.empty()) {
    out += base::redact_secrets(event_, secrets_);
    event_.clear();
  }
  passing_event_ = false;
  return out;
}

void NativeStreamRedactor::pass(std::string_view bytes, bool event_ends, std::string& out) {
  out += passing_.push(bytes);
  if (event_ends) out += passing_.finish();
}

NativeStreamRedactor::Block& NativeStreamRedactor::block(const std::string& key) {
  for (auto& held : blocks_) {
    if (held->key == key) return *held;
  }
  return *blocks_.emplace_back(std::make_unique<Block>(key, secrets_));
}

void NativeStreamRedactor::flush_block(Block& held, std::string& out) {
  const std::string text = held.redactor.finish();
  Json* slot = at_pointer(held.envelope, held.pointer);
  if (slot == nullptr || text.empty()) return;
  *slot = text;
  // The rest of the event it is made from is redacted as that event was.
  std::string event;
  if (!held.event_name.empty()) event = "event: " + held.event_name + "\n";
  event += "data: " + base::json::compact(held.envelope) + "\n\n";
  out += base::redact_secrets(event, secrets_);
}

void NativeStreamRedactor::flush_blocks(std::string& out, const std::vector<std::string>* keep) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (keep != nullptr && std::find(keep->begin(), keep->end(), (*it)->key) != keep->end()) {
      ++it;
      continue;
    }
    flush_block(**it, out);
    it = blocks_.erase(it);
  }
}

void NativeStreamRedactor::take_event(std::string_view event, std::string& out) {
  if (family_ == NativeStreamFamily::NoScan ||
      (blocks_.empty() && !may_hold_delta(family_, event))) {
    out += base::redact_secrets(event, secrets_);
    return;
  }
  const std::vector<Line> lines = event_lines(event);
  std::string data;
  std::string name;
  bool has_data = false;
  for (const Line& line : lines) {
    if (const auto value = field_of(line.text, "data")) {
      if (has_data) data += '\n';
      data += *value;
      has_data = true;
    } else if (const auto value = field_of(line.text, "event")) {
      name.assign(*value);
    }
  }
  // An event without data (a comment, an id alone) and Anthropic's ping
  // end no block.
  auto parsed = has_data ? base::json::parse_lenient(data) : base::json::ReadResult<Json>{};
  const bool json = has_data && parsed && parsed->is_object();
  if (!has_data || (json && family_ == NativeStreamFamily::AnthropicEvents &&
                    string_member_is(*parsed, "type", "ping"))) {
    out += base::redact_secrets(event, secrets_);
    return;
  }
  std::vector<Delta> deltas;
  if (json) {
    switch (family_) {
      case NativeStreamFamily::ResponsesEvents:
        responses_deltas(*parsed, deltas);
        break;
      case NativeStreamFamily::AnthropicEvents:
        anthropic_deltas(*parsed, deltas);
        break;
      case NativeStreamFamily::GeminiEvents:
        gemini_deltas(*parsed, deltas);
        break;
      case NativeStreamFamily::NoScan:
        break;
    }
  }
  std::vector<std::string> keys;
  for (const Delta& delta : deltas) keys.push_back(delta.key);
  flush_blocks(out, &keys);

  bool changed = false;
  for (Delta& delta : deltas) {
    Json* text = at_pointer(*parsed, delta.pointer);
    if (text == nullptr) continue;
    Block& held = block(delta.key);
    const std::string original = text->get<std::string>();
    std::string released = held.redactor.push(original);
    if (released != original) {
      changed = true;
      *text = std::move(released);
    }
    if (held.redactor.held() == 0) {
      blocks_.erase(std::find_if(blocks_.begin(), blocks_.end(),
                                 [&](const auto& b) { return b.get() == &held; }));
      continue;
    }
    held.event_name = name;
    if (delta.envelope.is_null()) {
      held.envelope = *parsed;
      held.pointer = delta.pointer;
    } else {
      held.envelope = std::move(delta.envelope);
      held.pointer = delta.envelope_pointer;
    }
  }
  if (!changed) {
    out += base::redact_secrets(event, secrets_);
    return;
  }
  // The event again, its data as one line of compact JSON.
  std::string rewritten;
  bool data_written = false;
  for (const Line& line : lines) {
    if (field_of(line.text, "data")) {
      if (data_written) continue;
      data_written = true;
      rewritten += "data: " + base::json::compact(*parsed);
    } else {
      rewritten += line.text;
    }
    rewritten += line.end;
  }
  out += base::redact_secrets(rewritten, secrets_);
}

}  // namespace tarsk::gateway
