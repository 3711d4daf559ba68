/*
 * Turns Gemini reply text into typed records and turns a content record back into JSON. Reading is
 * driven by constant tables that tie a JSON key to a struct member and its reader. They are built
 * from the innermost record outwards, since a table needs the reader of the record it contains. A
 * reply is parsed once, then checked and copied through these tables, and the first failure is
 * returned in place of the record. Writing takes no part in the tables, so a new part member has
 * to be added in both places.
 */
#include "providers/gemini/records.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

using base::json::Json;
using base::json::member;
using base::json::ReadResult;

// A table's read, with the array form held to its exact length.
template <typename Record, std::size_t N>
ReadResult<Record> read_exact(const base::json::RecordTable<Record, N>& table, const Json& value) {
  // Without this check the length would be left to the table's own read. A reply has four members,
  // so [null,null,null] is refused here. Objects pass straight through.
  if (value.is_array() && value.size() != N) {
    return std::unexpected(base::json::invalid_length(
        value.size(),
        "struct " + std::string(table.name) + " with " + std::to_string(N) + " elements"));
  }
  return table.read(value);
}

// For a required member of free form. It has no null case, unlike the optional reader below, and
// accepts any kind of value.
ReadResult<base::json::JsonBox> read_value(const Json& value) {
  return base::json::JsonBox(base::json::read_any(value));
}

// Null becomes absent, so a reply with "error":null does not look like one that carries an error.
ReadResult<std::optional<base::json::JsonBox>> read_optional_value(const Json& value) {
  if (base::json::is_null(value)) return std::nullopt;
  return std::optional<base::json::JsonBox>(base::json::read_any(value));
}

// In this and the following tables the text is the exact JSON key, and true marks a member that
// must be present. The order matters: it gives the positions of the array form, so moving an entry
// changes how such replies are read. The number of entries is the length that read_exact demands.
constexpr auto kInlineDataTable = base::json::record_table<GeminiInlineData>(
    "GeminiInlineData",
    {
        member<&GeminiInlineData::mime_type, base::json::read_string>({"mimeType", true}),
        member<&GeminiInlineData::data, base::json::read_string>({"data", true}),
    });
// A named function of this shape can be passed as a template argument, which is how a table takes
// in the record of another.
ReadResult<GeminiInlineData> read_inline_data(const Json& v) {
  return read_exact(kInlineDataTable, v);
}

constexpr auto kFunctionCallTable = base::json::record_table<GeminiFunctionCall>(
    "GeminiFunctionCall",
    {
        member<&GeminiFunctionCall::name, base::json::read_string>({"name", true}),
        member<&GeminiFunctionCall::args, read_value>({"args", true}),
    });
ReadResult<GeminiFunctionCall> read_function_call(const Json& v) {
  return read_exact(kFunctionCallTable, v);
}

constexpr auto kFunctionResponseTable = base::json::record_table<GeminiFunctionResponse>(
    "GeminiFunctionResponse",
    {
        member<&GeminiFunctionResponse::name, base::json::read_string>({"name", true}),
        member<&GeminiFunctionResponse::response, read_value>({"response", true}),
    });
ReadResult<GeminiFunctionResponse> read_function_response(const Json& v) {
  return read_exact(kFunctionResponseTable, v);
}

// Nothing is required, so {} or an object with only unknown keys reads as an empty part instead of
// failing the reply.
constexpr auto kPartTable = base::json::record_table<GeminiPart>(
    "GeminiPart",
    {
        member<&GeminiPart::text, base::json::read_optional_string>({"text"}),
        member<&GeminiPart::thought, base::json::read_optional_bool>({"thought"}),
        member<&GeminiPart::inline_data, base::json::read_nullable<read_inline_data>>(
            {"inlineData"}),
        member<&GeminiPart::function_call, base::json::read_nullable<read_function_call>>(
            {"functionCall"}),
        member<&GeminiPart::function_response, base::json::read_nullable<read_function_response>>(
            {"functionResponse"}),
    });
ReadResult<GeminiPart> read_part(const Json& v) { return read_exact(kPartTable, v); }

// Takes no null, and the table below marks "parts" as required, so a content without a list of
// parts is unreadable. An empty list is fine.
ReadResult<std::vector<GeminiPart>> read_parts(const Json& v) {
  return base::json::read_list(v, read_part);
}

constexpr auto kContentTable = base::json::record_table<GeminiContent>(
    "GeminiContent", {
                         member<&GeminiContent::role, base::json::read_optional_string>({"role"}),
                         member<&GeminiContent::parts, read_parts>({"parts", true}),
                     });
ReadResult<GeminiContent> read_content(const Json& v) { return read_exact(kContentTable, v); }

constexpr auto kCandidateTable = base::json::record_table<GeminiCandidate>(
    "GeminiCandidate",
    {
        member<&GeminiCandidate::content, base::json::read_nullable<read_content>>({"content"}),
        member<&GeminiCandidate::finish_reason, base::json::read_optional_string>({"finishReason"}),
    });
ReadResult<GeminiCandidate> read_candidate(const Json& v) { return read_exact(kCandidateTable, v); }

ReadResult<std::vector<GeminiCandidate>> read_candidates(const Json& v) {
  return base::json::read_list(v, read_candidate);
}

// Counts must fit 32 bits: 4294967295 is the largest accepted, and 4294967296 makes the whole
// reply unreadable.
constexpr auto kUsageTable = base::json::record_table<GeminiUsageMetadata>(
    "GeminiUsageMetadata",
    {
        member<&GeminiUsageMetadata::prompt_token_count, base::json::read_optional_u32>(
            {"promptTokenCount"}),
        member<&GeminiUsageMetadata::candidates_token_count, base::json::read_optional_u32>(
            {"candidatesTokenCount"}),
        member<&GeminiUsageMetadata::total_token_count, base::json::read_optional_u32>(
            {"totalTokenCount"}),
    });
ReadResult<GeminiUsageMetadata> read_usage(const Json& v) { return read_exact(kUsageTable, v); }

constexpr auto kResponseTable = base::json::record_table<GeminiResponse>(
    "GeminiResponse",
    {
        member<&GeminiResponse::error, read_optional_value>({"error"}),
        member<&GeminiResponse::prompt_feedback, read_optional_value>({"promptFeedback"}),
        member<&GeminiResponse::candidates, base::json::read_nullable<read_candidates>>(
            {"candidates"}),
        member<&GeminiResponse::usage_metadata, base::json::read_nullable<read_usage>>(
            {"usageMetadata"}),
    });

// Members appear in the output in the order they are assigned here. The tests are for presence and
// not for value, so a thought of false or an empty text is still written, and a part with nothing
// set becomes {}.
Json part_json(const GeminiPart& part) {
  Json out = Json::object();
  if (part.text) out["text"] = *part.text;
  if (part.thought) out["thought"] = *part.thought;
  if (part.inline_data) {
    out["inlineData"] =
        Json{{"mimeType", part.inline_data->mime_type}, {"data", part.inline_data->data}};
  }
  if (part.function_call) {
    out["functionCall"] =
        Json{{"name", part.function_call->name}, {"args", part.function_call->args.get()}};
  }
  if (part.function_response) {
    out["functionResponse"] = Json{{"name", part.function_response->name},
                                   {"response", part.function_response->response.get()}};
  }
  return out;
}

}  // namespace

base::json::ReadResult<GeminiResponse> read_gemini_response(std::string_view text) {
  // TRY returns the parse error at once, so the tables only ever see a complete JSON value.
  Json value = TRY(base::json::parse(text));
  return read_exact(kResponseTable, value);
}

nlohmann::ordered_json gemini_content_json(const GeminiContent& content) {
  Json out = Json::object();
  if (content.role) out["role"] = *content.role;
  // Built even without parts, so the output has "parts":[] rather than no such member.
  Json parts = Json::array();
  for (const GeminiPart& part : content.parts) parts.push_back(part_json(part));
  out["parts"] = std::move(parts);
  return out;
}

core::TokenUsage gemini_usage(const GeminiUsageMetadata& usage) {
  return core::TokenUsage{usage.prompt_token_count.value_or(0),
                          usage.candidates_token_count.value_or(0),
                          usage.total_token_count.value_or(0)};
}

}  // namespace tarsk::providers
