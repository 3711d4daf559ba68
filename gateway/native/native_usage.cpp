/*
 * Reads input and output token counts from provider answers. A whole answer goes through
 * extract_native_usage, which picks the member names by operation. A stream goes through
 * NativeUsageScanner: push_chunk cuts the text into lines, scan_line parses the data lines and
 * updates the stored counts, and finish combines them at the end. Both ways share the same small
 * readers, which answer nullopt for a missing member or a wrong type, so callers need no error
 * handling.
 */
#include "gateway/native/native_usage.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/http/charset.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"

namespace tarsk::gateway {
namespace {

using base::json::Json;

// A count: a JSON integer that is not negative, its low 32 bits kept.
std::optional<std::uint32_t> usage_count(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // nlohmann keeps non-negative integer literals as unsigned, so parsed counts usually leave here.
  // A literal such as 30.0 is a float, passes neither integer test and gives no count.
  if (it->is_number_unsigned()) {
    // The cast wraps modulo 2^32: 4294967297 becomes 1.
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // Signed values come second, because is_number_integer is also true for unsigned ones.
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. A member
// holding JSON null still gives a pointer, which differs from nullptr for an absent member.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Takes a pointer so that the result of member() can be handed over unchecked. Both counts must be
// readable; one alone gives nothing, not a pair with a zero.
std::optional<NativeUsage> usage_pair(const Json* object, std::string_view input_name,
                                      std::string_view output_name) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto input = usage_count(*object, input_name);
  const auto output = usage_count(*object, output_name);
  if (!input || !output) return std::nullopt;
  return NativeUsage{*input, *output};
}

bool has_type(const Json& event, std::string_view type) {
  const Json* value = member(event, "type");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == type;
}

// Appends `bytes` to `out`, each malformed sequence as U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes) {
  // Well-formed text, the usual case, is appended directly without building a second string.
  if (base::unicode::validate_utf8(bytes)) {
    out.append(bytes);
  } else {
    out += base::http::decode_body_text(bytes, std::nullopt);
  }
}

// Lines arrive cut at "\n", so this removes the "\r" of a CRLF ending, along with other trailing
// white space, including characters beyond ASCII.
std::string_view trim_trailing_white_space(std::string_view line) {
  while (!line.empty()) {
    const auto last = static_cast<unsigned char>(line.back());
    if (last < 0x80) {
      if (!base::unicode::is_white_space(last)) break;
      line.remove_suffix(1);
      continue;
    }
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = line.size() - 1;
    // For a line of 4 bytes that ends in a three-byte character, start moves from 3 to 1, the lead
    // byte, and the decoded length 3 reaches the end of the line.
    while (start > 0 && line.size() - start < 4 &&
           (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto decoded = base::unicode::decode_utf8(line, start);
    // The decoded character must end exactly at the end of the line. Otherwise the tail is
    // malformed and trimming stops, leaving those bytes in place.
    if (!decoded.valid() || start + decoded.length != line.size() ||
        !base::unicode::is_white_space(decoded.code_point)) {
      break;
    }
    line.remove_suffix(decoded.length);
  }
  return line;
}

}  // namespace

std::optional<NativeUsage> extract_responses_usage(const Json& value) {
  const Json* usage = member(value, "usage");
  // The fallback depends on absence alone. A "usage" that is present but null is kept, and
  // usage_pair then rejects it.
  if (usage == nullptr) {
    const Json* response = member(value, "response");
    if (response == nullptr || !response->is_object()) return std::nullopt;
    usage = member(*response, "usage");
  }
  return usage_pair(usage, "input_tokens", "output_tokens");
}

std::optional<NativeUsage> extract_gemini_usage(const Json& value) {
  return usage_pair(member(value, "usageMetadata"), "promptTokenCount", "candidatesTokenCount");
}

std::optional<NativeUsage> extract_native_usage(NativeOperation operation, const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  switch (operation) {
    case NativeOperation::Responses:
      return extract_responses_usage(answer);
    case NativeOperation::AnthropicMessages:
      return usage_pair(member(answer, "usage"), "input_tokens", "output_tokens");
    case NativeOperation::AnthropicCountTokens:
      // A token count call produces no output, so a single number is enough and the output is set
      // to 0.
      if (const auto count = usage_count(answer, "input_tokens")) return NativeUsage{*count, 0};
      return std::nullopt;
    case NativeOperation::GeminiListModels:
      return std::nullopt;
    case NativeOperation::GeminiGenerateContent:
    case NativeOperation::GeminiStreamGenerateContent:
      return extract_gemini_usage(answer);
    case NativeOperation::GeminiCountTokens:
      if (const auto count = usage_count(answer, "totalTokens")) return NativeUsage{*count, 0};
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Json> parse_sse_data_line(std::string_view line) {
  std::string_view payload;
  // The form with the space is tested first, since "data:" matches it too. One space at most is
  // removed; further ones are left to the JSON parser.
  if (line.starts_with("data: ")) {
    payload = line.substr(6);
  } else if (line.starts_with("data:")) {
    payload = line.substr(5);
  } else {
    return std::nullopt;
  }
  if (payload == "[DONE]") return std::nullopt;
  auto parsed = base::json::parse_lenient(payload);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

NativeStreamFamily native_stream_family(NativeOperation operation) {
  switch (operation) {
    case NativeOperation::Responses:
      return NativeStreamFamily::ResponsesEvents;
    case NativeOperation::AnthropicMessages:
      return NativeStreamFamily::AnthropicEvents;
    case NativeOperation::GeminiStreamGenerateContent:
      return NativeStreamFamily::GeminiEvents;
    // Operations without an event stream to read, such as token counts and model lists, end here,
    // and the scanner then ignores their chunks.
    default:
      return NativeStreamFamily::NoScan;
  }
}

void NativeUsageScanner::push_chunk(std::string_view bytes) {
  if (family_ == NativeStreamFamily::NoScan) return;
  // What is held has no "\n": only the new text is searched.
  const std::size_t from = buffer_.size();
  // Each chunk is checked on its own, so a character cut between two chunks turns into replacement
  // characters. Line feeds, JSON punctuation and digits are ASCII and come through unchanged,
  // which keeps the counts readable.
  append_lossy_utf8(buffer_, bytes);
  std::size_t start = 0;
  // With "data: {" held (7 bytes) and "}\nx" arriving, the search begins at 7 and finds the line
  // feed at 8. Bytes 0 to 7 form the line, start becomes 9 and "x" stays held.
  for (std::size_t end = buffer_.find('\n', from); end != std::string::npos;
       end = buffer_.find('\n', start)) {
    // The exchange stands on the left of && so that it runs at every line feed. The first line
    // feed after a skip thus ends it: the tail of the long line is dropped and the next line is
    // scanned again.
    if (!std::exchange(skipping_, false) && end - start <= kMaxLineBytes) {
      scan_line(trim_trailing_white_space(std::string_view(buffer_).substr(start, end - start)));
    }
    start = end + 1;
  }
  // Erased once per chunk, after the loop, so that many short lines in one chunk do not each shift
  // the rest of the buffer.
  buffer_.erase(0, start);
  // While a skip lasts, the buffer can fill and be cleared repeatedly; the flag simply stays set
  // until a line feed comes.
  if (buffer_.size() > kMaxLineBytes) {
    buffer_.clear();
    skipping_ = true;
  }
}

void NativeUsageScanner::scan_line(std::string_view line) {
  // Only data lines carry anything; the cheap test spares the parse.
  if (!line.starts_with("data:")) return;
  const auto event = parse_sse_data_line(line);
  if (!event) return;
  switch (family_) {
    case NativeStreamFamily::NoScan:
      return;
    case NativeStreamFamily::ResponsesEvents:
      // Assigned even when the result is empty, so a later completed event without counts clears
      // an earlier usage.
      if (has_type(*event, "response.completed")) usage_ = extract_responses_usage(*event);
      return;
    case NativeStreamFamily::AnthropicEvents:
      // The input count is taken from message_start and the output count from message_delta. An
      // output count inside message_start is not read.
      if (has_type(*event, "message_start")) {
        const Json* message = member(*event, "message");
        const Json* usage = message != nullptr ? member(*message, "usage") : nullptr;
        input_ = usage != nullptr ? usage_count(*usage, "input_tokens") : std::nullopt;
      } else if (has_type(*event, "message_delta")) {
        const Json* usage = member(*event, "usage");
        // Replaces the previous count and does not add to it: deltas with 7 and then 15 leave 15.
        // A delta without a readable count resets it.
        output_ = usage != nullptr ? usage_count(*usage, "output_tokens") : std::nullopt;
      }
      return;
    case NativeStreamFamily::GeminiEvents:
      // Unlike the other families, an event without both counts leaves the last good usage in
      // place.
      if (auto usage = extract_gemini_usage(*event)) usage_ = usage;
      return;
  }
}

// Reads the stored state without scanning the held text, so it can be called at any time and
// repeatedly.
std::optional<NativeUsage> NativeUsageScanner::finish() const {
  switch (family_) {
    case NativeStreamFamily::NoScan:
      return std::nullopt;
    case NativeStreamFamily::ResponsesEvents:
    case NativeStreamFamily::GeminiEvents:
      return usage_;
    case NativeStreamFamily::AnthropicEvents:
      // The input count is required, while a missing output count is reported as 0. A stream that
      // has seen just its message_start therefore still gives usage.
      if (!input_) return std::nullopt;
      return NativeUsage{*input_, output_.value_or(0)};
  }
  return std::nullopt;
}

}  // namespace tarsk::gateway
