#pragma once

// A quick reader for the events that make up nearly all of a streamed
// chat-completions reply: one object with a non-empty `choices` list whose
// deltas carry text, reasoning text (either as a string or as content parts,
// nested to any depth up to the reader's), a finish reason, tool-call
// pieces, and perhaps a usage record.
//
// It reads such an event in one pass over its text, straight into the
// reply record, without building a JSON value first, and gives exactly
// what read_openai_response gives for it, except that the extra fields of a
// message or delta (role, refusal, …) are left out: they never change what
// the stream shows. Every value it passes over is checked as the strict
// reader checks it. Whenever it cannot vouch for the strict reader's result
// (an error payload, an empty or absent choices list, a value of an unusual
// kind, a repeated key, a key whose value would show up in the text such as
// "images", anything that is not plainly valid JSON, a number that could
// overflow a double, nesting deeper than 64, an event larger than 64 KiB)
// it gives none, and the caller reads the event with the strict reader,
// which decides.
//
//   FastChunkReader fast;
//   if (auto shown = fast.read_shown(data)) { ... } else { /* strict reader */ }

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "providers/openai_compat/reply_records.hpp"

namespace tarsk::providers {

// What a stream shows of one chunk: its usage record and its first choice.
// The id, the model and the other choices are read (and checked) but not
// kept.
struct ShownChunk {
  std::optional<OpenAIUsage> usage;
  OpenAIChoice first_choice;
};

class FastChunkReader {
 public:
  // Larger events always go to the strict reader.
  static constexpr std::size_t kMaxEventBytes = std::size_t{64} << 10;

  // The event's data (trimmed) as a reply record, or none when the strict
  // reader has to decide.
  std::optional<OpenAIResponse> read(std::string_view data) const;
  // The same event read for what the stream shows of it (a record of the
  // reader's own, valid until the next call): none exactly when `read`
  // gives none. The events of one stream mostly begin with the
  // same text (the id, the model, …): the reader keeps what the last one
  // read began with and passes over it without reading it again.
  //
  // Most of them also differ from the one before only in one string (the
  // text piece, the next piece of a tool call's arguments): the reader keeps
  // the text around that string and the record it read, and reads an event
  // with the same text around another string as that record with the new
  // string in its place.
  const ShownChunk* read_shown(std::string_view data);

  // The field of the first choice a string may vary in.
  enum class Field {
    DeltaContent,
    DeltaReasoningContent,
    DeltaReasoning,
    MessageContent,
    MessageReasoningContent,
    MessageReasoning,
    DeltaArguments,
    MessageArguments,
  };

 private:
  static std::optional<std::string>& field_of(ShownChunk& shown, Field field, std::size_t call);
  // Reads the event into `template_` when it has the text around its spot.
  bool read_as_template(std::string_view data);

  // The text of the last event read before its key "choices", and which
  // of the top-level keys the reading had met there (a bit each).
  std::string known_prefix_;
  unsigned long known_seen_ = 0;
  // The last event read in full.
  std::optional<ShownChunk> read_;
  // The last event read with such a string: the text before and after it,
  // and what it read (the string's field holds the last string read there).
  std::optional<ShownChunk> template_;
  std::string template_before_;
  std::string template_after_;
  Field template_field_ = Field::DeltaContent;
  std::size_t template_call_ = 0;
};

}  // namespace tarsk::providers
