// The redaction of relayed event streams, event by event and across the
// deltas of a content block, read back as a client reads the stream.

#include "gateway/native/native_stream_redaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"

namespace tarsk::gateway {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "sk-proj-Q7vX2mN9pL4kR8sT1wY6zB3cF5hJ0dGa";  // 40 bytes

std::string sse(const std::string& data, const std::string& event = {}) {
  return (event.empty() ? std::string() : "event: " + event + "\n") + "data: " + data + "\n\n";
}

// One family's events: a text delta of `text`, and the end of its block.
struct Family {
  NativeStreamFamily family;
  std::string name;
  std::function<std::string(const std::string&)> delta;
  std::string block_end;
  // The delta texts a client joins, from one event's data.
  std::function<std::string(const Json&)> text_of;
};

std::vector<Family> families() {
  return {
      {NativeStreamFamily::ResponsesEvents, "Responses",
       [](const std::string& text) {
         Json event = {{"type", "response.output_text.delta"},
                       {"item_id", "m1"},
                       {"output_index", 0},
                       {"content_index", 0},
                       {"delta", text},
                       {"sequence_number", 3}};
         return sse(base::json::compact(event), "response.output_text.delta");
       },
       sse(R"({"type":"response.output_text.done","item_id":"m1","output_index":0,"content_index":0,"text":"whole","sequence_number":9})",
           "response.output_text.done"),
       [](const Json& event) {
         return event.value("type", "") == "response.output_text.delta"
                    ? event["delta"].get<std::string>()
                    : std::string();
       }},
      {NativeStreamFamily::AnthropicEvents, "Anthropic",
       [](const std::string& text) {
         Json event = {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", text}}}};
         return sse(base::json::compact(event), "content_block_delta");
       },
       sse(R"({"type":"content_block_stop","index":0})", "content_block_stop"),
       [](const Json& event) {
         return event.value("type", "") == "content_block_delta"
                    ? event["delta"]["text"].get<std::string>()
                    : std::string();
       }},
      {NativeStreamFamily::GeminiEvents, "Gemini",
       [](const std::string& text) {
         Json part = {{"text", text}};
         Json event = {
             {"candidates",
              Json::array({{{"content", {{"parts", Json::array({part})}, {"role", "model"}}},
                            {"index", 0}}})}};
         return sse(base::json::compact(event));
       },
       sse(R"({"candidates":[{"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":1}})"),
       [](const Json& event) {
         std::string text;
         if (!event.contains("candidates")) return text;
         for (const auto& candidate : event["candidates"]) {
           if (!candidate.contains("content")) continue;
           for (const auto& part : candidate["content"]["parts"]) text += part.value("text", "");
         }
         return text;
       }},
  };
}

// The joined delta texts of a stream, as a client reads them.
std::string joined_text(const Family& family, const std::string& stream) {
  std::string text;
  std::size_t at = 0;
  while (true) {
    const auto start = stream.find("data: ", at);
    if (start == std::string::npos) break;
    const auto end = stream.find('\n', start);
    auto parsed = base::json::parse(stream.substr(start + 6, end - start - 6));
    EXPECT_TRUE(parsed) << stream.substr(start, end - start);
    if (parsed) text += family.text_of(*parsed);
    at = end;
  }
  return text;
}

TEST(NativeStreamRedactionTest, AKeySplitOverTheDeltasOfABlockIsRedactedWhereTheyJoin) {
  for (const Family& family : families()) {
    for (const std::size_t pieces : {std::size_t{2}, std::size_t{3}, kKey.size()}) {
      SCOPED_TRACE(family.name + ", the key in " + std::to_string(pieces) + " deltas");
      NativeStreamRedactor redactor(family.family, {kKey});
      std::string out = redactor.push(family.delta("Your key: "));
      const std::size_t step = (kKey.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < kKey.size(); at += step) {
        out += redactor.push(family.delta(kKey.substr(at, step)));
        EXPECT_FALSE(redactor.holding()) << "an event that came whole waits for nothing";
      }
      out += redactor.push(family.delta(", keep it safe"));
      out += redactor.push(family.block_end);
      out += redactor.finish();
      EXPECT_EQ(joined_text(family, out), "Your key: [REDACTED], keep it safe");
      EXPECT_THAT(out, Not(HasSubstr(kKey.substr(0, 12))));
      EXPECT_THAT(out, HasSubstr(family.block_end));
    }
  }
}

TEST(NativeStreamRedactionTest, WhatMayBeginAKeyWaitsForTheBlocksNextDeltaOrGoesBeforeItsEnd) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    NativeStreamRedactor redactor(family.family, {kKey});
    // "s" may begin the key: it goes with the next delta.
    const std::string first = redactor.push(family.delta("It is"));
    EXPECT_EQ(joined_text(family, first), "It i");
    const std::string second = redactor.push(family.delta(" fine, it is"));
    EXPECT_EQ(joined_text(family, second), "s fine, it i");
    // The block ends: its held "s" goes out in a delta of its own first.
    const std::string end = redactor.push(family.block_end);
    EXPECT_EQ(joined_text(family, end), "s");
    EXPECT_THAT(end, ::testing::EndsWith(family.block_end));
    EXPECT_EQ(redactor.finish(), "");
  }
}

TEST(NativeStreamRedactionTest, EventsWithoutASecretGoOnByteForByteAndWholeAtTheirEnd) {
  // CR LF and CR line ends, comments, several data lines, a ping between
  // deltas, an event name without data, the events cut anywhere.
  const std::string stream =
      ": keep-alive\r\n\r\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello s\"}}\r\n\r\n"
      "event: ping\ndata: {\"type\": \"ping\"}\n\n"
      "event: content_block_delta\rdata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"unny\"}}\r\r"
      "data: {\"a\":\ndata: 1}\n\n"
      "event: message_stop\n\n";
  for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(cut);
    NativeStreamRedactor redactor(NativeStreamFamily::AnthropicEvents, {kKey});
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      out += redactor.push(std::string_view(stream).substr(at, cut));
    }
    out += redactor.finish();
    // "Hello s" held its "s", the ping ends no block: "unny" takes it, and
    // those two events are written again; every other byte is as it came.
    EXPECT_THAT(out, HasSubstr(": keep-alive\r\n\r\nevent: content_block_delta\r\n"
                               "data: {\"type\":\"content_block_delta\",\"index\":0,"
                               "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello \"}}\r\n\r\n"
                               "event: ping\ndata: {\"type\": \"ping\"}\n\n"));
    EXPECT_THAT(out, HasSubstr("\"text\":\"sunny\"}}\r\r"
                               "data: {\"a\":\ndata: 1}\n\nevent: message_stop\n\n"));
  }
  // A stream of no delta family is read event by event all the same.
  const std::string plain = "data: {\"id\":\"x\"}\n\nid: 7\ndata: " + kKey + "\n\n";
  NativeStreamRedactor redactor(NativeStreamFamily::NoScan, {kKey});
  std::string out = redactor.push(plain.substr(0, 20));
  EXPECT_EQ(out, "data: {\"id\":\"x\"}\n\n");
  EXPECT_TRUE(redactor.holding());
  out += redactor.push(plain.substr(20));
  EXPECT_FALSE(redactor.holding());
  EXPECT_EQ(out, "data: {\"id\":\"x\"}\n\nid: 7\ndata: [REDACTED]\n\n");
}

TEST(NativeStreamRedactionTest, AnEventCutShortGoesOnAtItsReleaseAndItsRestAsItComes) {
  NativeStreamRedactor redactor(NativeStreamFamily::ResponsesEvents, {kKey});
  const std::string event = R"(data: {"type":"response.output_text.done","text":"a key )" + kKey +
                            R"( here"})"
                            "\n\n";
  // Whole before its release: the key in it is found.
  std::string out = redactor.push(event.substr(0, 40));
  EXPECT_TRUE(redactor.holding());
  EXPECT_EQ(out, "");
  out += redactor.push(event.substr(40));
  EXPECT_FALSE(redactor.holding());
  EXPECT_THAT(out, HasSubstr("a key [REDACTED] here"));

  // Released first: what came goes on, the rest as it comes (a secret
  // whole in a piece is still found, a tail that may begin one waits).
  const std::string cut = "data: {\"text\":\"first part, then ";
  EXPECT_EQ(redactor.push(cut), "");
  EXPECT_EQ(redactor.release(), cut);
  EXPECT_FALSE(redactor.holding());
  EXPECT_EQ(redactor.push("the key " + kKey + " and s"), "the key [REDACTED] and ");
  EXPECT_TRUE(redactor.holding());
  EXPECT_EQ(redactor.release(), "s");
  EXPECT_EQ(redactor.push("o on\"}\n\ndata: {}\n\n"), "o on\"}\n\ndata: {}\n\n");
  EXPECT_EQ(redactor.finish(), "");
}

TEST(NativeStreamRedactionTest, AnEventPastTheBoundGoesOnInPieces) {
  NativeStreamRedactor redactor(NativeStreamFamily::GeminiEvents, {kKey});
  // An event larger than the bound goes on in pieces.
  const std::string huge = "data: \"" + std::string(NativeStreamRedactor::kMaxEventBytes, 'x');
  const std::string out = redactor.push(huge);
  EXPECT_EQ(out.size(), huge.size());
  EXPECT_FALSE(redactor.holding());
  EXPECT_EQ(redactor.push("\"\n\n"), "\"\n\n");
}

}  // namespace
}  // namespace tarsk::gateway
