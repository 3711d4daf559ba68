#include "providers/openai_compat/stream_pieces.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "providers/openai_compat/record_reading.hpp"
#include "providers/openai_compat/shared_records.hpp"

namespace tarsk::providers {

namespace {

using base::json::Field;
using base::json::Json;
using base::json::ReadResult;
using base::json::RecordShape;
using detail::read_list;
using detail::read_struct;

struct GeminiCompatPart {
  std::optional<std::string> text;
  std::optional<bool> thought;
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

ReadResult<GeminiCompatPart> read_part(const Json& value) {
  static constexpr std::array<Field, 2> kFields = {{{"text"}, {"thought"}}};
  static constexpr RecordShape kShape{"GeminiCompatPart", kFields};
  GeminiCompatPart out;
  TRY(read_struct(value, kShape, 2, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    if (field == 0) {
      out.text = TRY(base::json::read_optional_string(item));
    } else {
      out.thought = TRY(base::json::read_optional_bool(item));
    }
    return {};
  }));
  return out;
}

ReadResult<std::vector<GeminiCompatPart>> read_content(const Json& value) {
  static constexpr std::array<Field, 1> kFields = {{{"parts", true}}};
  static constexpr RecordShape kShape{"GeminiCompatContent", kFields};
  std::vector<GeminiCompatPart> parts;
  TRY(read_struct(value, kShape, 1, [&](std::size_t, const Json& item) -> ReadResult<void> {
    return read_list(item, parts, read_part);
  }));
  return parts;
}

ReadResult<GeminiCompatCandidate> read_candidate(const Json& value) {
  static constexpr std::array<Field, 2> kFields = {{{"content"}, {"finishReason"}}};
  static constexpr RecordShape kShape{"GeminiCompatCandidate", kFields};
  GeminiCompatCandidate out;
  TRY(read_struct(value, kShape, 2, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    if (field == 0) {
      out.parts = TRY(base::json::read_or_null(item, read_content));
    } else {
      out.finish_reason = TRY(base::json::read_optional_string(item));
    }
    return {};
  }));
  return out;
}

ReadResult<GeminiCompatUsageMetadata> read_usage_metadata(const Json& value) {
  static constexpr std::array<Field, 3> kFields = {
      {{"promptTokenCount"}, {"candidatesTokenCount"}, {"totalTokenCount"}}};
  static constexpr RecordShape kShape{"GeminiCompatUsageMetadata", kFields};
  GeminiCompatUsageMetadata out;
  TRY(read_struct(value, kShape, 3, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    auto& target = field == 0 ? out.prompt : field == 1 ? out.candidates : out.total;
    target = TRY(base::json::read_optional_u32(item));
    return {};
  }));
  return out;
}

ReadResult<GeminiCompatChunk> read_chunk(const Json& value) {
  static constexpr std::array<Field, 2> kFields = {{{"candidates"}, {"usageMetadata"}}};
  static constexpr RecordShape kShape{"GeminiCompatChunk", kFields};
  GeminiCompatChunk out;
  TRY(read_struct(value, kShape, 2, [&](std::size_t field, const Json& item) -> ReadResult<void> {
    if (field == 0) {
      if (base::json::is_null(item)) return {};
      std::vector<GeminiCompatCandidate> candidates;
      TRY(read_list(item, candidates, read_candidate));
      out.candidates = std::move(candidates);
    } else {
      out.usage = TRY(base::json::read_or_null(item, read_usage_metadata));
    }
    return {};
  }));
  return out;
}

}  // namespace

core::FinishReason parse_gemini_finish_reason(std::string_view text) {
  using core::FinishReason;
  if (text == "STOP") return FinishReason::Stop;
  if (text == "MAX_TOKENS") return FinishReason::OutputLimit;
  if (text == "SAFETY" || text == "RECITATION" || text == "BLOCKLIST" ||
      text == "PROHIBITED_CONTENT" || text == "SPII") {
    return FinishReason::ContentFilter;
  }
  return FinishReason::Other;
}

std::optional<core::ChatStreamChunk> parse_gemini_compat_chunk(std::string_view data) {
  auto parsed = base::json::parse(data);
  if (!parsed) return std::nullopt;
  return gemini_compat_chunk_from_json(*parsed);
}

std::optional<core::ChatStreamChunk> gemini_compat_chunk_from_json(const Json& value) {
  auto chunk = read_chunk(value);
  if (!chunk || !chunk->candidates || chunk->candidates->empty()) return std::nullopt;

  const GeminiCompatCandidate& candidate = chunk->candidates->front();
  std::string content;
  std::string thinking;
  if (candidate.parts) {
    for (const auto& part : *candidate.parts) {
      if (!part.text) continue;
      (part.thought.value_or(false) ? thinking : content) += *part.text;
    }
  }

  core::ChatStreamChunk out;
  if (candidate.finish_reason)
    out.finish_reason = parse_gemini_finish_reason(*candidate.finish_reason);
  if (chunk->usage) {
    out.usage =
        core::TokenUsage{chunk->usage->prompt.value_or(0), chunk->usage->candidates.value_or(0),
                         chunk->usage->total.value_or(0)};
  }
  if (content.empty() && thinking.empty() && !out.finish_reason && !out.usage) return std::nullopt;
  if (!content.empty()) out.content = std::move(content);
  if (!thinking.empty()) out.thinking = std::move(thinking);
  return out;
}

bool accumulate_tool_call_delta(std::vector<ToolCallAccumulator>& calls,
                                const OpenAIToolCallDelta& piece) {
  if (piece.index >= kMaxStreamToolCalls) return false;
  const auto index = static_cast<std::size_t>(piece.index);
  if (calls.size() <= index) calls.resize(index + 1);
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
    if (function.arguments) call.arguments += *function.arguments;
  }
  return true;
}

}  // namespace tarsk::providers
