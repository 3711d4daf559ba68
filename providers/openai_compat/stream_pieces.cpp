/*
 * Turns Gemini-shaped stream events into chat stream chunks and merges streamed tool-call pieces
 * into whole calls; the two jobs share no state. For the first, record tables nested from chunk to
 * candidate to content to part read the JSON into small structs, and the first candidate is then
 * folded into one chunk. Text goes in as event data or as a parsed value, and both ways end in the
 * same conversion. For the second, the caller owns the list of calls and passes it in again with
 * each piece, so the order of pieces decides the order of the arguments text.
 */
#include "providers/openai_compat/stream_pieces.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "providers/openai_compat/shared_records.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

struct GeminiCompatPart {
  std::optional<std::string> text;
  // Left out counts as false, so the part's text goes to the visible content.
  std::optional<bool> thought;
};

struct GeminiCompatContent {
  std::vector<GeminiCompatPart> parts;
};

struct GeminiCompatCandidate {
  std::optional<std::vector<GeminiCompatPart>> parts;  // the content's parts
  std::optional<std::string> finish_reason;
};

struct GeminiCompatUsageMetadata {
  std::optional<std::uint32_t> prompt;
  std::optional<std::uint32_t> candidates;
  std::optional<std::uint32_t> total;
};

struct GeminiCompatChunk {
  std::optional<std::vector<GeminiCompatCandidate>> candidates;
  std::optional<GeminiCompatUsageMetadata> usage;
};

// The array forms hold every member up to the last one without a default:
// `array_minimum` below.

constexpr auto kPartTable =
    json::record_table<GeminiCompatPart>(
        "GeminiCompatPart",
        {
            member<&GeminiCompatPart::text, json::read_optional_string>({"text"}),
            member<&GeminiCompatPart::thought, json::read_optional_bool>({"thought"}),
        })
        .array_minimum(2);

ReadResult<std::vector<GeminiCompatPart>> read_parts(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kPartTable.read(item); });
}

constexpr auto kContentTable = json::record_table<GeminiCompatContent>(
    "GeminiCompatContent", {member<&GeminiCompatContent::parts, read_parts>({"parts", true})});

// Unwraps the content object to its parts, so a candidate holds the list directly; a failed read
// is passed on by TRY.
ReadResult<std::vector<GeminiCompatPart>> read_content(const Json& value) {
  return std::move(TRY(kContentTable.read(value)).parts);
}

using Candidate = GeminiCompatCandidate;
constexpr auto kCandidateTable =
    json::record_table<Candidate>(
        "GeminiCompatCandidate",
        {
            member<&Candidate::parts, json::read_nullable<read_content>>({"content"}),
            member<&Candidate::finish_reason, json::read_optional_string>({"finishReason"}),
        })
        .array_minimum(2);

ReadResult<std::vector<Candidate>> read_candidates(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kCandidateTable.read(item); });
}

using UsageMetadata = GeminiCompatUsageMetadata;
constexpr auto kUsageMetadataTable =
    json::record_table<UsageMetadata>(
        "GeminiCompatUsageMetadata",
        {
            member<&UsageMetadata::prompt, json::read_optional_u32>({"promptTokenCount"}),
            member<&UsageMetadata::candidates, json::read_optional_u32>({"candidatesTokenCount"}),
            member<&UsageMetadata::total, json::read_optional_u32>({"totalTokenCount"}),
        })
        .array_minimum(3);

constexpr auto kChunkTable =
    json::record_table<GeminiCompatChunk>(
        "GeminiCompatChunk",
        {
            member<&GeminiCompatChunk::candidates, json::read_nullable<read_candidates>>(
                {"candidates"}),
            json::nested<&GeminiCompatChunk::usage, kUsageMetadataTable>({"usageMetadata"}),
        })
        .array_minimum(2);

}  // namespace

core::FinishReason parse_gemini_finish_reason(std::string_view text) {
  using core::FinishReason;
  if (text == "STOP") return FinishReason::Stop;
  if (text == "MAX_TOKENS") return FinishReason::OutputLimit;
  if (text == "SAFETY" || text == "RECITATION" || text == "BLOCKLIST" ||
      text == "PROHIBITED_CONTENT" || text == "SPII") {
    return FinishReason::ContentFilter;
  }
  // A reason not listed still counts as a finish, so the chunk carrying it is not dropped as
  // empty.
  return FinishReason::Other;
}

std::optional<core::ChatStreamChunk> parse_gemini_compat_chunk(std::string_view data) {
  auto parsed = base::json::parse(data);
  if (!parsed) return std::nullopt;
  return gemini_compat_chunk_from_json(*parsed);
}

std::optional<core::ChatStreamChunk> gemini_compat_chunk_from_json(const Json& value) {
  auto chunk = kChunkTable.read(value);
  // Usage alone is not enough here: an event with usageMetadata but no candidates gives none.
  if (!chunk || !chunk->candidates || chunk->candidates->empty()) return std::nullopt;

  const GeminiCompatCandidate& candidate = chunk->candidates->front();
  std::string content;
  std::string thinking;
  if (candidate.parts) {
    // Texts are joined in order with no separator: "a", then "b" marked as thought, then "c" give
    // content "ac" and thinking "b".
    for (const auto& part : *candidate.parts) {
      if (!part.text) continue;
      (part.thought.value_or(false) ? thinking : content) += *part.text;
    }
  }

  core::ChatStreamChunk out;
  if (candidate.finish_reason)
    out.finish_reason = parse_gemini_finish_reason(*candidate.finish_reason);
  // Counts left out become 0 and the total is taken as sent, never summed: 5 and 7 without a total
  // give 5, 7, 0.
  if (chunk->usage) {
    out.usage =
        core::TokenUsage{chunk->usage->prompt.value_or(0), chunk->usage->candidates.value_or(0),
                         chunk->usage->total.value_or(0)};
  }
  // Tested before the moves below, while both strings still hold their text. Parts with only empty
  // text count as nothing, but a finish reason or usage alone keeps the chunk.
  if (content.empty() && thinking.empty() && !out.finish_reason && !out.usage) return std::nullopt;
  if (!content.empty()) out.content = std::move(content);
  if (!thinking.empty()) out.thinking = std::move(thinking);
  return out;
}

bool accumulate_tool_call_delta(std::vector<ToolCallAccumulator>& calls,
                                const OpenAIToolCallDelta& piece) {
  // Checked before the cast and the resize, so a huge index can neither be narrowed nor overflow
  // index + 1. Index 4095 is the last accepted and grows the list to 4096.
  if (piece.index >= kMaxStreamToolCalls) return false;
  const auto index = static_cast<std::size_t>(piece.index);
  // Indexes may skip ahead: index 2 on an empty list makes three entries, the first two blank but
  // for the type "function". The list never shrinks.
  if (calls.size() <= index) calls.resize(index + 1);
  // Bound only after the resize, which may move the elements and would leave an earlier reference
  // dangling.
  ToolCallAccumulator& call = calls[index];
  // A non-blank value, trimmed, replaces what the call held.
  const auto take = [](std::string& field, const std::optional<std::string>& text) {
    if (!text) return;
    const std::string_view trimmed = trim_ascii_white_space(*text);
    if (!trimmed.empty()) field = std::string(trimmed);
  };
  take(call.id, piece.id);
  take(call.type, piece.type);
  if (piece.function) {
    const auto& function = *piece.function;
    take(call.name, function.name);
    // Not trimmed, unlike the other fields: a fragment can begin or end inside a JSON string,
    // where white space is part of the value.
    if (function.arguments) call.arguments += *function.arguments;
  }
  return true;
}

}  // namespace tarsk::providers
