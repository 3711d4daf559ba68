/*
 * Tests the reading of token counts from whole JSON answers, single event-stream lines and chunked
 * streams. Two helpers carry most cases: whole() parses a body and extracts its usage, and scan()
 * feeds chunks to a new scanner and returns what finish() gives. The stream tests mostly concern
 * which event wins when several carry counts, and how lines are put together across chunk limits.
 * The last test drives the scanner directly past its line limit.
 */
#include "gateway/native/native_usage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"

namespace tarsk::gateway {
namespace {

using Op = NativeOperation;

// The body has to be parseable JSON, because the value is read right after the check. EXPECT is
// used since gtest's ASSERT macros cannot stand in a function that returns a value.
std::optional<NativeUsage> whole(Op operation, std::string_view body) {
  auto parsed = base::json::parse_lenient(body);
  EXPECT_TRUE(parsed) << body;
  return extract_native_usage(operation, *parsed);
}

TEST(NativeUsageTest, WholeAnswers) {
  struct Case {
    Op operation;
    const char* body;
    std::optional<NativeUsage> expected;
  };
  // Counts are strict about type: 30.0, -1 and "12" each void the whole pair, even though the
  // other count is fine. The Gemini answer wrapped in an array and the list of two numbers show
  // that a top level other than an object gives nothing.
  const std::vector<Case> cases = {
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":12,"output_tokens":30}})",
       NativeUsage{12, 30}},
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":12,"output_tokens":30.0}})",
       std::nullopt},
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":-1,"output_tokens":3}})", std::nullopt},
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":"12","output_tokens":3}})", std::nullopt},
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":12}})", std::nullopt},
      // Larger integers keep their low 32 bits.
      {Op::AnthropicMessages, R"({"usage":{"input_tokens":4294967297,"output_tokens":0}})",
       NativeUsage{1, 0}},
      {Op::Responses, R"({"usage":{"input_tokens":5,"output_tokens":6}})", NativeUsage{5, 6}},
      {Op::Responses, R"({"response":{"usage":{"input_tokens":7,"output_tokens":8}}})",
       NativeUsage{7, 8}},
      // A top-level "usage" that is no object ends the search.
      {Op::Responses, R"({"usage":null,"response":{"usage":{"input_tokens":7,"output_tokens":8}}})",
       std::nullopt},
      {Op::AnthropicCountTokens, R"({"input_tokens":57})", NativeUsage{57, 0}},
      {Op::GeminiCountTokens, R"({"totalTokens":57})", NativeUsage{57, 0}},
      {Op::GeminiCountTokens, R"({"input_tokens":57})", std::nullopt},
      {Op::GeminiGenerateContent,
       R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})", NativeUsage{3, 4}},
      {Op::GeminiStreamGenerateContent,
       R"([{"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}}])", std::nullopt},
      {Op::GeminiListModels, R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})",
       std::nullopt},
      {Op::AnthropicMessages, R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole(c.operation, c.body), c.expected) << c.body;
  }
}

TEST(NativeUsageTest, DataLines) {
  // The space after the colon is optional, and both forms must give the same value.
  EXPECT_EQ(parse_sse_data_line(R"(data: {"a":1})"), base::json::Json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_sse_data_line(R"(data:{"a":1})"), base::json::Json::parse(R"({"a":1})"));
  // Of the two spaces one belongs to the prefix and the other is white space that JSON allows. The
  // payload may be any JSON value, not just an object.
  EXPECT_EQ(parse_sse_data_line("data:  7"), base::json::Json(7));
  // The prefix is matched by exact case at the very start of the line, so "Data: 1" and " data: 1"
  // are refused. "data: {" has the right prefix but a payload that does not parse.
  for (const char* line : {"data: [DONE]", "event: message_start", ": keep-alive", "", "data: {",
                           "Data: 1", " data: 1"}) {
    EXPECT_FALSE(parse_sse_data_line(line)) << line;
  }
}

// Builds a scanner for each call, so no counts or held text pass from one case to the next.
std::optional<NativeUsage> scan(NativeStreamFamily family, const std::vector<std::string>& chunks) {
  NativeUsageScanner scanner(family);
  for (const auto& chunk : chunks) scanner.push_chunk(chunk);
  return scanner.finish();
}

TEST(NativeUsageTest, AnthropicStreams) {
  // Ends its lines with CRLF, so the "\r" must not disturb the parse. Its output count of 1 must
  // not show up in any result below.
  const std::string start =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":20,\"output_tokens\":1}}}\r\n\r\n";
  // Written without the space after "data:", so the scanner is tested with both prefixes.
  const std::string delta7 =
      "data:{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\n";
  const std::string delta15 =
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n";
  const std::string bare_delta = "data: {\"type\":\"message_delta\",\"delta\":{}}\n\n";
  const auto family = NativeStreamFamily::AnthropicEvents;
  // The output counts are running totals in which the last one holds: 7 and then 15 gives 15, not
  // 22. The closing "[DONE]" line changes nothing.
  EXPECT_EQ(scan(family, {start, delta7, delta15, "data: [DONE]\n"}), (NativeUsage{20, 15}));
  // The delta without usage clears the 7, and finish() turns the missing output into 0.
  EXPECT_EQ(scan(family, {start, delta7, bare_delta}), (NativeUsage{20, 0}));
  // Output counts without any message_start give no usage at all.
  EXPECT_EQ(scan(family, {delta7, delta15}), std::nullopt);
  // A message_start without usage clears the earlier input count.
  EXPECT_EQ(scan(family, {start, "data: {\"type\":\"message_start\",\"message\":{}}\n", delta7}),
            std::nullopt);
  // Lines cut anywhere across chunks, even inside a character.
  const std::string all =
      start + "data: {\"type\":\"content_block_delta\",\"text\":\"\xC3\xA9\"}\n" + delta15;
  // One byte per chunk separates the two bytes of the character \xC3\xA9. Each is replaced on its
  // own, which alters the text member but not the counts around it.
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  EXPECT_EQ(scan(family, bytes), (NativeUsage{20, 15}));
  // The last event, with no "\n" after it, is never scanned.
  std::string unterminated = delta15;
  // Two characters are removed because the event ends in "\n\n"; with one left, the line would
  // still be complete. The 15 is then not seen and the earlier 7 stands.
  unterminated.pop_back();
  unterminated.pop_back();
  EXPECT_EQ(scan(family, {start, delta7, unterminated}), (NativeUsage{20, 7}));
}

TEST(NativeUsageTest, ResponsesAndGeminiStreams) {
  const std::string completed =
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":"
      "{\"input_tokens\":4,\"output_tokens\":9}}}\n";
  const std::string completed_bare = "data: {\"type\":\"response.completed\",\"response\":{}}\n";
  const std::string incomplete =
      "data: {\"type\":\"response.incomplete\",\"response\":{\"usage\":"
      "{\"input_tokens\":1,\"output_tokens\":1}}}\n";
  const auto responses = NativeStreamFamily::ResponsesEvents;
  // The "event:" line names the same event but carries no data; the type is read from the JSON of
  // the data line.
  EXPECT_EQ(scan(responses, {"event: response.completed\n", completed}), (NativeUsage{4, 9}));
  // The second completed event has no counts and wipes the 4 and 9 of the first.
  EXPECT_EQ(scan(responses, {completed, completed_bare}), std::nullopt);
  // An incomplete response carries readable counts, yet its type is not the one the scan takes.
  EXPECT_EQ(scan(responses, {incomplete}), std::nullopt);

  const std::string with_usage =
      "data: "
      "{\"candidates\":[],\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":5}}"
      "\r\n\r\n";
  const std::string without = "data: {\"candidates\":[]}\r\n\r\n";
  // The reverse of the Responses rule: later Gemini events without usage keep the 3 and 5.
  EXPECT_EQ(scan(NativeStreamFamily::GeminiEvents, {with_usage, without, without}),
            (NativeUsage{3, 5}));
  EXPECT_EQ(scan(NativeStreamFamily::NoScan, {with_usage}), std::nullopt);
  EXPECT_EQ(native_stream_family(Op::GeminiStreamGenerateContent),
            NativeStreamFamily::GeminiEvents);
  // A whole Gemini answer is no event stream, so its operation maps to no scan.
  EXPECT_EQ(native_stream_family(Op::GeminiGenerateContent), NativeStreamFamily::NoScan);
}

TEST(NativeUsageTest, ALongLineInSmallChunksIsSkippedInLinearTime) {
  // 17 MiB without a line feed in 4 KiB chunks: a scan that searched the
  // held text again for every chunk would not end; the line is skipped and
  // the usage after it is read.
  NativeUsageScanner scanner(NativeStreamFamily::GeminiEvents);
  const std::string piece(4096, 'x');
  // These 14 bytes plus 4096 pieces of 4096 bytes come to 16777230, just over the limit of
  // 16777216. The scanner drops its buffer there and ignores the last MiB as well.
  scanner.push_chunk("data: {\"pad\":\"");
  for (std::size_t sent = 0; sent < (std::size_t{17} << 20); sent += piece.size())
    scanner.push_chunk(piece);
  // The line feed at the end closes the long line and ends the skip. The next line must then be
  // read normally, which gives 3 and 5.
  scanner.push_chunk("\",\"usageMetadata\":{\"promptTokenCount\":1,\"candidatesTokenCount\":1}}\n");
  scanner.push_chunk(
      "data: {\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":5}}\n");
  EXPECT_EQ(scanner.finish(), (NativeUsage{3, 5}));
}

}  // namespace
}  // namespace tarsk::gateway
