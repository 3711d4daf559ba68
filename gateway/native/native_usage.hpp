#pragma once

// Token counts read out of a provider's own answer on the native routes:
// from a whole JSON answer, and from the data lines of an event stream as it
// is relayed. Nothing here fails: what cannot be read gives no usage.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "gateway/chat/request_extraction.hpp"

namespace tarsk::gateway {

// Input tokens become the rows' request tokens, output tokens the response
// tokens.
struct NativeUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  bool operator==(const NativeUsage&) const = default;
};

// The usage of a whole answer (`answer` is the parsed body) to a call of
// `operation`.
std::optional<NativeUsage> extract_native_usage(NativeOperation operation,
                                                const base::json::Json& answer);

// "usage" of the value, or of its "response" when it has no "usage", holding
// "input_tokens" and "output_tokens".
std::optional<NativeUsage> extract_responses_usage(const base::json::Json& value);

// "usageMetadata" of the value, holding "promptTokenCount" and
// "candidatesTokenCount".
std::optional<NativeUsage> extract_gemini_usage(const base::json::Json& value);

// The JSON carried by one event-stream line: "data: " or "data:" followed by
// a JSON text. "[DONE]", other lines and payloads that do not parse give
// nothing.
std::optional<base::json::Json> parse_sse_data_line(std::string_view line);

enum class NativeStreamFamily { NoScan, ResponsesEvents, AnthropicEvents, GeminiEvents };

// The scan that suits a streamed answer to `operation`.
NativeStreamFamily native_stream_family(NativeOperation operation);

// The usage scan of one relayed event stream. Chunks are fed in order; a
// line is scanned once its "\n" has arrived, and text after the last "\n"
// is never scanned. Linear in the stream: each byte is looked at once. A
// line longer than `kMaxLineBytes` (no usage event is) is skipped, so that
// the scan never holds more of the stream than that.
class NativeUsageScanner {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

  explicit NativeUsageScanner(NativeStreamFamily family) : family_(family) {}

  void push_chunk(std::string_view bytes);
  std::optional<NativeUsage> finish() const;

 private:
  void scan_line(std::string_view line);

  NativeStreamFamily family_;
  std::string buffer_;     // the unfinished line
  bool skipping_ = false;  // the unfinished line is too long to scan
  std::optional<NativeUsage> usage_;
  std::optional<std::uint32_t> input_;
  std::optional<std::uint32_t> output_;
};

}  // namespace tarsk::gateway
