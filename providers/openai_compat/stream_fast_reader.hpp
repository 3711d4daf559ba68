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

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Most of them also differ from an event read before only in one string
  // (the text piece, the next piece of a tool call's arguments, a text
  // part's text, a reasoning detail's summary), or in two (a reasoning text
  // and its detail's): the reader keeps four events it read in full that
  // have such strings, with their records (an event read in full takes the
  // place of the one used longest ago), and reads an event that differs
  // from one of them in such strings as that record with the new strings'
  // texts in their places (for a string in content parts, only one, and
  // only when both texts are not empty: then the rule takes the same
  // members).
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
    // The text of a reasoning detail (`call` is which).
    DeltaReasoningDetail,
    MessageReasoningDetail,
    // A string the reading passes over (a reasoning detail's other keys):
    // any string there reads the same.
    Skipped,
  };

  // A string of the first choice an event may differ in: where it stands in
  // the text of the event read in full (quotes included), the field it goes
  // to (and the tool call, for arguments), and for a string in content
  // parts where its text stands in the field's text as the record holds it
  // (npos: the rule takes nothing of it) and how long that is.
  struct Spot {
    std::size_t begin = 0;
    std::size_t end = 0;
    Field field{};
    std::size_t call = 0;
    bool in_parts = false;
    std::size_t at = std::string::npos;
    std::size_t length = 0;
  };

 private:
  // An event read in full, its record and its spots (in the order written).
  // The record shows the event but for the spots `changed` (up to two),
  // whose fields hold the texts of the last event read from it.
  struct Template {
    std::string text;
    ShownChunk shown;
    std::vector<Spot> spots;
    std::array<std::size_t, 2> changed{kNone, kNone};
    std::uint64_t used = 0;  // when it was last made or read from
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // As many as the shapes a stream mixes: its text, its reasoning (with or
  // without details), its tool calls' arguments.
  static constexpr std::size_t kTemplates = 4;

  static std::optional<std::string>& field_of(ShownChunk& shown, Field field, std::size_t call);
  // The record of `data` when it differs from a template in one spot's
  // string; null when it does not.
  const ShownChunk* read_as_template(std::string_view data);
  // Whether `data` is template `t`'s text with spot `s`'s string replaced,
  // and if so puts its text into the record.
  bool read_spot(Template& t, std::size_t s, std::string_view data);
  // The same with spot `s`'s string and a later spot's replaced (neither
  // in parts).
  bool read_two_spots(Template& t, std::size_t s, std::string_view data);
  // Puts back the template's texts of the spots changed but `s` and
  // `other`.
  bool restore_except(Template& t, std::size_t s, std::size_t other);
  // Puts the text of the string at [begin, end) of `text`, in the place of
  // spot `s` of `t`, into `t`'s record; false when that is not one string,
  // or is empty in parts.
  bool put(Template& t, std::size_t s, std::string_view text, std::size_t begin, std::size_t end);
  // Reads the string spot `spot` stands for at [begin, end) of `text` into
  // `piece`; false when that is not one string.
  static bool string_at(const Spot& spot, std::string_view text, std::size_t begin, std::size_t end,
                        std::string& piece);
  // Puts `piece` (taken) into `t`'s record at spot `s`; false when it is
  // empty in parts.
  bool store(Template& t, std::size_t s, std::string& piece);

  // The text of the last event read before its key "choices", and which
  // of the top-level keys the reading had met there (a bit each).
  std::string known_prefix_;
  unsigned long known_seen_ = 0;
  // The last event read in full.
  std::optional<ShownChunk> read_;
  // The last events read in full that had spots, the latest first.
  // An event read in full takes the place of the one used longest ago.
  std::array<std::unique_ptr<Template>, kTemplates> templates_;  // moved by pointer
  std::uint64_t uses_ = 0;
  // A string's text, read before it is put in place.
  std::string piece_;
  std::string second_piece_;
};

}  // namespace tarsk::providers
