#include "providers/openai_compat/stream_fast_reader.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_scan.hpp"
#include "base/json/parse.hpp"
#include "base/json/scan.hpp"
#include "base/json/value.hpp"
#include "providers/openai_compat/part_text_scan.hpp"

namespace tarsk::providers {

namespace {

// Deeper nesting goes to the strict reader, which has its own limit.
constexpr std::size_t kMaxDepth = 64;

using base::json::Scanner;

template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view name) {
  return base::json::scanned_key_index(keys, name);
}

template <std::size_t N, typename OnMember>
bool read_members(Scanner& scan, std::size_t depth, const std::array<std::string_view, N>& keys,
                  OnMember&& on_member) {
  return base::json::scan_members(scan, depth, keys, on_member);
}

class EventReader {
 public:
  explicit EventReader(std::string_view data) : scan_(data, kMaxDepth) {}

  // The strings of the first choice the reading stored and decided nothing
  // by (its texts, a tool call's arguments, and the strings in content
  // parts whose texts are not empty), in the order written.
  using Spot = FastChunkReader::Spot;
  const std::vector<Spot>& spots() const { return spots_; }

  // Where a reading of the top-level object may start: its beginning, or
  // just before one of its keys (`at`, with the known keys met before).
  struct Start {
    std::size_t at = 0;
    std::bitset<5> seen;
  };

  // The reply's members from `start` on: `id` and `model` into the strings
  // given (only checked when they are null), each choice into the record
  // that `choice(index)` gives. `choices_start` is where the key "choices"
  // began.
  template <typename Choice>
  bool reply(Start start, std::optional<std::string>* id, std::optional<std::string>* model,
             std::optional<OpenAIUsage>& usage, Choice&& choice, Start& choices_start) {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "model", "choices", "usage",
                                                              "error"};
    std::bitset<5> seen = start.seen;
    if (start.at == 0) {
      if (!scan_.take('{')) return false;
      if (scan_.take('}')) return false;  // no choices
    } else {
      scan_.seek(start.at);
    }
    std::size_t choices = 0;
    for (;;) {
      if (scan_.next() != '"') return false;
      const Start here{scan_.position(), seen};
      std::string_view name;
      if (!scan_.key(name)) return false;
      const std::size_t index = key_index(kKeys, name);
      bool read = true;
      if (index == kKeys.size()) {
        read = scan_.skip_value(1);
      } else if (seen[index]) {
        return false;
      } else {
        seen[index] = true;
        switch (index) {
          case 0:
            read = scan_.optional_string(id);
            break;
          case 1:
            read = scan_.optional_string(model);
            break;
          case 2:
            choices_start = here;
            read = scan_.array(1, [&](std::size_t inner) {
              const bool first = choices == 0;
              return read_choice(inner, choice(choices++), first);
            });
            break;
          case 3:
            read = optional_usage(1, usage);
            break;
          default:
            return false;  // error payloads, "error": null included
        }
      }
      if (!read) return false;
      const char c = scan_.next();
      if (c != ',' && c != '}') return false;
      scan_.seek(scan_.position() + 1);
      if (c == '}') break;
    }
    // Without choices the event may be read as a Gemini-shaped chunk too.
    return scan_.at_end() && choices > 0;
  }

 private:
  using Field = FastChunkReader::Field;

  bool read_choice(std::size_t depth, OpenAIChoice& out, bool first) {
    static constexpr std::array<std::string_view, 3> kKeys = {"delta", "message", "finish_reason"};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      if (index == 2) return scan_.optional_string(&out.finish_reason);
      first_ = first;
      in_delta_ = index == 0;
      return optional_message(inner, index == 0 ? out.delta : out.message);
    });
  }

  // Notes a string at the next token as a spot once it has been read, or
  // the strings of the content parts there (those whose texts are not
  // empty).
  template <typename Read>
  bool spotted(FastChunkReader::Field field, Read&& read) {
    const bool string = first_ && scan_.next() == '"';
    const std::size_t begin = scan_.position();
    parts_strings_.clear();
    tracking_ = first_;
    const bool read_ok = read();
    tracking_ = false;
    if (!read_ok) return false;
    if (string) {
      spots_.push_back(Spot{begin, scan_.position(), field, call_});
    } else {
      for (const PartTextScanner::String& part : parts_strings_) {
        if (part.filled)
          spots_.push_back(Spot{part.begin, part.end, field, call_, true, part.at, part.length});
      }
    }
    return true;
  }

  bool optional_message(std::size_t depth, std::optional<OpenAIMessageResp>& out) {
    if (scan_.next() == 'n') return scan_.null();
    // The last six: the keys that can give text or images, which the
    // strict reader reads.
    static constexpr std::array<std::string_view, 11> kKeys = {"content",
                                                               "reasoning_content",
                                                               "reasoning",
                                                               "tool_calls",
                                                               "reasoning_details",
                                                               "images",
                                                               "text",
                                                               "part",
                                                               "parts",
                                                               "value",
                                                               "output_text"};
    if (scan_.next() != '{') return false;
    OpenAIMessageResp& message = out.emplace();
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      if (index < 3) {
        static constexpr Field kDelta[] = {Field::DeltaContent, Field::DeltaReasoningContent,
                                           Field::DeltaReasoning};
        static constexpr Field kMessage[] = {Field::MessageContent, Field::MessageReasoningContent,
                                             Field::MessageReasoning};
        std::optional<std::string>* const targets[] = {&message.content, &message.reasoning_content,
                                                       &message.reasoning};
        return spotted((in_delta_ ? kDelta : kMessage)[index],
                       [&] { return text(inner, *targets[index]); });
      }
      if (index == 3) return tool_calls(inner, message.tool_calls);
      if (index == 4) return reasoning_details(inner, message.reasoning_details);
      return false;
    });
  }

  // Reasoning details as objects, each one's "text" by the text-value rule
  // (none when it has none); null as none. A detail in the array form goes
  // to the strict reader.
  bool reasoning_details(std::size_t depth, std::optional<std::vector<ReasoningDetail>>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '[') return false;
    std::vector<ReasoningDetail>& details = out.emplace();
    static constexpr std::array<std::string_view, 1> kKeys = {"text"};
    return scan_.array(depth, [&](std::size_t inner) {
      if (scan_.next() != '{') return false;
      ReasoningDetail& detail = details.emplace_back();
      const std::size_t index = details.size() - 1;
      return base::json::scan_members(
          scan_, inner, kKeys,
          [&](std::size_t, std::size_t member) {
            call_ = index;
            return spotted(in_delta_ ? Field::DeltaReasoningDetail : Field::MessageReasoningDetail,
                           [&] { return text(member, detail.text); });
          },
          [&](std::string_view, std::size_t member) {
            // A string passed over (a summary, a signature) is a spot of
            // its own: the events of a reasoning stream differ in it.
            const bool string = first_ && scan_.next() == '"';
            const std::size_t begin = scan_.position();
            if (!scan_.skip_value(member)) return false;
            if (string) spots_.push_back(Spot{begin, scan_.position(), Field::Skipped});
            return true;
          });
    });
  }

  bool tool_calls(std::size_t depth, std::optional<std::vector<OpenAIToolCallDelta>>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '[') return false;
    std::vector<OpenAIToolCallDelta>& calls = out.emplace();
    return scan_.array(depth, [&](std::size_t inner) {
      call_ = calls.size();
      return tool_call(inner, calls.emplace_back());
    });
  }

  bool tool_call(std::size_t depth, OpenAIToolCallDelta& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"index", "id", "type", "function"};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      switch (index) {
        case 0:
          return scan_.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), out.index);
        case 1:
          return scan_.optional_string(&out.id);
        case 2:
          return scan_.optional_string(&out.type);
        default:
          return optional_function(inner, out.function);
      }
    });
  }

  bool optional_function(std::size_t depth, std::optional<OpenAIToolCallFunctionDelta>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '{') return false;
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
    OpenAIToolCallFunctionDelta& function = out.emplace();
    // Arguments other than a string or null are kept as their compact JSON
    // text, as the strict reader keeps them (no spot: the text is written).
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t inner) {
      if (index == 0) return scan_.optional_string(&function.name);
      const char c = scan_.next();
      if (c != '"' && c != 'n') {
        base::json::Json value;
        if (!scan_.value(inner, value)) return false;
        function.arguments = base::json::compact(value);
        return true;
      }
      return spotted(in_delta_ ? Field::DeltaArguments : Field::MessageArguments,
                     [&] { return scan_.optional_string(&function.arguments); });
    });
  }

  bool optional_usage(std::size_t depth, std::optional<OpenAIUsage>& out) {
    if (scan_.next() == 'n') return scan_.null();
    if (scan_.next() != '{') return false;
    static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                              "total_tokens"};
    OpenAIUsage& usage = out.emplace();
    std::uint32_t* const targets[] = {&usage.prompt_tokens, &usage.completion_tokens,
                                      &usage.total_tokens};
    return read_members(scan_, depth, kKeys, [&](std::size_t index, std::size_t) {
      std::uint64_t number = 0;
      if (!scan_.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), number)) return false;
      *targets[index] = static_cast<std::uint32_t>(number);
      return true;
    });
  }

  // The text-value rule: null gives none, a string its text, any other
  // value (a list of content parts, nested as deeply as the reader goes)
  // the text of its parts; an empty text gives none.
  bool text(std::size_t depth, std::optional<std::string>& out) {
    const char c = scan_.next();
    if (c == 'n' || c == '"') {
      if (!scan_.optional_string(&out)) return false;
    } else if (!parts_.append(depth, out.emplace(), tracking_ ? &parts_strings_ : nullptr)) {
      return false;
    }
    if (out && out->empty()) out.reset();
    return true;
  }

  Scanner scan_;
  PartTextScanner parts_{scan_};
  std::vector<Spot> spots_;
  // The strings of the content parts being read, while they are noted.
  std::vector<PartTextScanner::String> parts_strings_;
  bool tracking_ = false;
  // Where the reading is: in the first choice, in its delta, at which of
  // the tool calls.
  bool first_ = false;
  bool in_delta_ = false;
  std::size_t call_ = 0;
};

bool worth_reading(std::string_view data) {
  return !data.empty() && data.size() <= FastChunkReader::kMaxEventBytes && data.front() == '{';
}

}  // namespace

std::optional<OpenAIResponse> FastChunkReader::read(std::string_view data) const {
  if (!worth_reading(data)) return std::nullopt;
  OpenAIResponse reply;
  EventReader reader(data);
  EventReader::Start choices_start;
  if (!reader.reply(
          {}, &reply.id, &reply.model, reply.usage,
          [&](std::size_t) -> OpenAIChoice& { return reply.choices.emplace_back(); },
          choices_start)) {
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string>& FastChunkReader::field_of(ShownChunk& shown, Field field,
                                                      std::size_t call) {
  OpenAIChoice& choice = shown.first_choice;
  switch (field) {
    case Field::DeltaContent:
      return choice.delta->content;
    case Field::DeltaReasoningContent:
      return choice.delta->reasoning_content;
    case Field::DeltaReasoning:
      return choice.delta->reasoning;
    case Field::MessageContent:
      return choice.message->content;
    case Field::MessageReasoningContent:
      return choice.message->reasoning_content;
    case Field::MessageReasoning:
      return choice.message->reasoning;
    case Field::DeltaArguments:
      return (*choice.delta->tool_calls)[call].function->arguments;
    case Field::DeltaReasoningDetail:
      return (*choice.delta->reasoning_details)[call].text;
    case Field::MessageReasoningDetail:
      return (*choice.message->reasoning_details)[call].text;
    case Field::MessageArguments:
    case Field::Skipped:  // has no field (store never asks)
      break;
  }
  return (*choice.message->tool_calls)[call].function->arguments;
}

const ShownChunk* FastChunkReader::read_shown(std::string_view data) {
  if (!worth_reading(data)) return nullptr;
  if (const ShownChunk* hit = read_as_template(data)) return hit;
  // The text before the key "choices" is read as it was in the last event
  // when it is the same: every step of a reading depends only on the text
  // before it.
  EventReader::Start start;
  if (data.size() > known_prefix_.size() && data.starts_with(known_prefix_)) {
    start = {known_prefix_.size(), std::bitset<5>(known_seen_)};
  }
  ShownChunk& shown = read_.emplace();
  // The choices after the first are read into one record and dropped.
  std::optional<OpenAIChoice> later;
  EventReader reader(data);
  EventReader::Start choices_start;
  if (!reader.reply(
          start, nullptr, nullptr, shown.usage,
          [&](std::size_t index) -> OpenAIChoice& {
            if (index == 0) return shown.first_choice;
            return later.emplace();
          },
          choices_start)) {
    return nullptr;
  }
  if (choices_start.at != known_prefix_.size() || start.at == 0) {
    known_prefix_.assign(data.substr(0, choices_start.at));
    known_seen_ = choices_start.seen.to_ulong();
  }
  if (!reader.spots().empty()) {
    // In the place of the one used longest ago (its memory kept for the
    // new one), put first.
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < kTemplates; ++i) {
      if (!templates_[i]) {
        oldest = i;
        break;
      }
      if (templates_[i]->used < templates_[oldest]->used) oldest = i;
    }
    std::swap(templates_[0], templates_[oldest]);
    if (!templates_[0]) templates_[0] = std::make_unique<Template>();
    Template& made = *templates_[0];
    made.text.assign(data);
    // The record is the template's from now on: the next reading in full
    // makes its own.
    std::swap(made.shown, shown);
    made.spots = reader.spots();
    made.changed = {kNone, kNone};
    made.used = ++uses_;
    return &made.shown;
  }
  return &shown;
}

bool FastChunkReader::string_at(const Spot& spot, std::string_view text, std::size_t begin,
                                std::size_t end, std::string& piece) {
  Scanner scan(text, kMaxDepth);
  scan.seek(begin);
  if (text[begin] != '"') return false;
  // A string passed over is passed over as the reading passes over it.
  if (spot.field == Field::Skipped) return scan.skip_value(1) && scan.position() == end;
  return scan.string(&piece) && scan.position() == end;
}

bool FastChunkReader::store(Template& t, std::size_t s, std::string& piece) {
  Spot& spot = t.spots[s];
  if (spot.field == Field::Skipped) return true;
  std::optional<std::string>& field = field_of(t.shown, spot.field, spot.call);
  if (!spot.in_parts) {
    const bool arguments =
        spot.field == Field::DeltaArguments || spot.field == Field::MessageArguments;
    // The text-value rule: an empty text gives none (arguments keep it).
    if (!arguments && piece.empty()) {
      field.reset();
    } else {
      field.emplace().swap(piece);
    }
    return true;
  }
  // In parts, an empty text may change which members the rule takes.
  if (piece.empty()) return false;
  if (spot.at == std::string::npos) return true;  // the rule takes nothing of it
  // The other spots' texts stand where they stand in the template's event:
  // a spot's text goes back there before another spot changes.
  field->replace(spot.at, spot.length, piece);
  spot.length = piece.size();
  return true;
}

bool FastChunkReader::put(Template& t, std::size_t s, std::string_view text, std::size_t begin,
                          std::size_t end) {
  return string_at(t.spots[s], text, begin, end, piece_) && store(t, s, piece_);
}

bool FastChunkReader::restore_except(Template& t, std::size_t s, std::size_t other) {
  // The record shows the template's text but at the spots read last: their
  // texts go back to the template's before others change.
  for (std::size_t& c : t.changed) {
    if (c == kNone || c == s || c == other) continue;
    const Spot& spot = t.spots[c];
    if (!put(t, c, t.text, spot.begin, spot.end)) return false;
    c = kNone;
  }
  return true;
}

bool FastChunkReader::read_spot(Template& t, std::size_t s, std::string_view data) {
  const Spot& spot = t.spots[s];
  const std::size_t after = t.text.size() - spot.end;
  if (data.size() < spot.begin + 2 + after ||
      std::memcmp(data.data(), t.text.data(), spot.begin + 1) != 0 ||
      std::memcmp(data.data() + data.size() - after, t.text.data() + spot.end, after) != 0) {
    return false;
  }
  if (!restore_except(t, s, kNone)) return false;
  // A string put nowhere when it is refused: the record stays the
  // template's.
  if (!put(t, s, data, spot.begin, data.size() - after)) return false;
  t.changed = {s, kNone};
  return true;
}

bool FastChunkReader::read_two_spots(Template& t, std::size_t s, std::string_view data) {
  // `data` is the template's text up to the string of spot `s` (not in
  // parts); the first difference after that string is in the string of a
  // later spot (not in parts), and the rest is the template's.
  const Spot& first = t.spots[s];
  if (first.in_parts) return false;
  Scanner scan(data, kMaxDepth);
  scan.seek(first.begin);
  if (data[first.begin] != '"' || !scan.skip_value(1)) return false;
  const std::size_t first_end = scan.position();
  const std::size_t common =
      base::common_prefix(data.substr(first_end), std::string_view(t.text).substr(first.end));
  const std::size_t at = first.end + common;  // in the template's text
  std::size_t o = kNone;
  for (std::size_t j = s + 1; j < t.spots.size() && t.spots[j].begin < at; ++j) {
    if (at < t.spots[j].end) {
      o = j;
      break;
    }
  }
  if (o == kNone || t.spots[o].in_parts) return false;
  const Spot& second = t.spots[o];
  const std::size_t second_begin = first_end + (second.begin - first.end);
  const std::size_t after = t.text.size() - second.end;
  if (data.size() < second_begin + 2 + after ||
      std::memcmp(data.data() + data.size() - after, t.text.data() + second.end, after) != 0) {
    return false;
  }
  // Both strings read before either is put in place.
  if (!string_at(first, data, first.begin, first_end, piece_) ||
      !string_at(second, data, second_begin, data.size() - after, second_piece_)) {
    return false;
  }
  if (!restore_except(t, s, o)) return false;
  store(t, s, piece_);
  store(t, o, second_piece_);
  t.changed = {s, o};
  return true;
}

const ShownChunk* FastChunkReader::read_as_template(std::string_view data) {
  // An event made of a template's text with one spot's string replaced by
  // another reads as the template's event did, with the new string's text
  // in the spot's field: the reading stores the string and decides nothing
  // by it (in parts, where it stands in the text is known, and with both
  // texts not empty the rule takes the same members), and reads the same
  // text after it from the same place. So does one with the strings of two
  // spots not in parts replaced (a reasoning text beside its detail's).
  for (std::size_t i = 0; i < kTemplates && templates_[i]; ++i) {
    Template& t = *templates_[i];
    // The spot the last event read from it differed in, else the one where
    // this event first differs from its text.
    const bool one_changed = t.changed[0] != kNone && t.changed[1] == kNone;
    if (!one_changed || !read_spot(t, t.changed[0], data)) {
      const std::size_t common = base::common_prefix(data, t.text);
      std::size_t s = kNone;
      for (std::size_t j = 0; j < t.spots.size(); ++j) {
        if (t.spots[j].begin < common && common < t.spots[j].end) {
          s = j;
          break;
        }
      }
      if (s == kNone) continue;
      const bool tried = one_changed && s == t.changed[0];
      if ((tried || !read_spot(t, s, data)) && !read_two_spots(t, s, data)) continue;
    }
    t.used = ++uses_;
    if (i != 0) std::swap(templates_[0], templates_[i]);
    return &templates_[0]->shown;
  }
  return nullptr;
}

}  // namespace tarsk::providers
