/*
 * Checks that the several ways of reading a chat backup agree. The strict reader is the yardstick:
 * fixed texts pin its records, refusals and error positions, and the quick, element-wise and
 * streamed readings are then run on shared texts and compared with it. Where those readings may
 * give none, the tests ask only that the records they do give are the same.
 */
#include "core/repo/import/kelivo_chats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/import_readings.hpp"

namespace tarsk::core {
namespace {

// Covers both ends of the format: an object with nothing in it, and records that mix absent
// members, nulls, a repeated map key and an unknown member. It uses the default reading, so the
// quick reader comes first.
TEST(KelivoChats, DecodesDefaultsMapsAndToolEvents) {
  auto empty = decode_kelivo_chats("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->conversations.empty() && empty->messages.empty() &&
              empty->tool_events.empty());

  auto chats = decode_kelivo_chats(R"({
    "conversations": [{"id": "c1", "createdAt": null, "messageIds": ["m1"], "isPinned": true,
                       "versionSelections": {"g1": 1, "g1": 2}, "extra": {"x": [1]}}],
    "messages": [{"id": "m1", "role": "user", "conversationId": "c1", "totalTokens": null,
                  "promptTokens": -3}],
    "toolEvents": {"m1": [{"name": "search", "b": 1, "a": 2}, 5, null]}})");
  ASSERT_TRUE(chats) << chats.error().message;
  const KelivoConversation& conversation = chats->conversations.at(0);
  EXPECT_EQ(conversation.title, "");
  EXPECT_FALSE(conversation.created_at);
  EXPECT_TRUE(conversation.is_pinned);
  // The text gives g1 as 1 and then as 2. Repeating a key is allowed inside this map, unlike
  // repeating a member of a record, and the later value counts.
  EXPECT_EQ(conversation.version_selections.at("g1"), 2);
  const KelivoMessage& message = chats->messages.at(0);
  EXPECT_EQ(message.content, "");
  EXPECT_EQ(message.version, 0);
  EXPECT_FALSE(message.is_streaming);
  EXPECT_FALSE(message.total_tokens);
  EXPECT_EQ(message.prompt_tokens, -3);
  const auto& events = chats->tool_events.at("m1");
  ASSERT_EQ(events.size(), 3u);
  // The members come back as b before a, in the order of the text: events are kept as they were
  // read and not sorted by key.
  EXPECT_EQ(base::json::compact(*events[0]), R"({"name":"search","b":1,"a":2})");
  // A null is refused as the whole list of a message, but as a single event it is kept and counts
  // among the three.
  EXPECT_TRUE(events[2]->is_null());
}

// Each text has one thing wrong: a null for a plain member, an integer written as 12.0 or as a
// string, a repeated or missing member, trailing text, or a leading byte-order mark.
TEST(KelivoChats, RefusesWhatTheFormatDoesNotAllow) {
  const std::string_view bad[] = {
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "isStreaming": null}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": null}]})",
      R"({"conversations": [{"id": "c", "title": null}]})",
      R"({"conversations": [{"id": "c", "messageIds": null}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "promptTokens": 12.0}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "promptTokens": "12"}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "content": "a", "content": "b"}]})",
      R"({"messages": [{"id": "m", "role": "user"}]})",
      R"({"conversations": [{"title": "t"}]})",
      R"({"conversations": null})",
      R"({"toolEvents": {"m": null}})",
      R"({"conversations": [{"id": 5}]})",
      "{} x",
      "\xEF\xBB\xBF{}",
  };
  for (std::string_view text : bad) EXPECT_FALSE(decode_kelivo_chats(text)) << text;
  // rfind with position 0 tests for a prefix, so the line and column after it are left open. The
  // two checks pick texts by index, 6 for the repeated content and 7 for the missing
  // conversationId; a text inserted before them shifts both.
  EXPECT_EQ(decode_kelivo_chats(bad[6]).error().message.rfind("duplicate field `content`", 0), 0u);
  EXPECT_EQ(decode_kelivo_chats(bad[7]).error().message.rfind("missing field `conversationId`", 0),
            0u);
}

// Reading stops at the offending value, the record missing a member, or the
// repeated key; the message names that place.
TEST(KelivoChats, ErrorsNameWhereReadingStopped) {
  // Lines and columns count from 1. In the first case null fills columns 27 to 30 and is reported
  // at 30, its last letter. A missing member is reported at the closing brace, column 17, and a
  // repeated key at its closing quote, column 30. For a number the next character matters: the 5
  // at column 22 has a brace right behind it and gives 23, while the 7 at column 19 is followed by
  // a space and gives 19.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"conversations\": [{\"id\": \"a\"},\n  {\"id\": \"b\", \"isPinned\": null}]}",
       "invalid type: null, expected a boolean at line 2 column 30"},
      {"{\"messages\": [\n {\"id\": \"m\",\n  \"role\": \"user\"}\n]}",
       "missing field `conversationId` at line 3 column 17"},
      {"{\"messages\": [{\"id\": \"m\", \"id\": \"n\"}]}",
       "duplicate field `id` at line 1 column 30"},
      {"{\"x\": {\"deep\": [1, {}]},\n \"toolEvents\": {\"m\": 5}}",
       "invalid type: integer `5`, expected a sequence at line 2 column 23"},
      {"{\"conversations\": 7 }",
       "invalid type: integer `7`, expected a sequence at line 1 column 19"},
      {"[]", "invalid type: sequence, expected struct KelivoChats at line 1 column 2"},
  };
  for (const Case& c : cases) {
    const auto read = decode_kelivo_chats(c.text);
    // Stops the test here on an unexpected success, since asking a result that holds records for
    // its error is not allowed.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

// The quick reading gives what the strict reader gives: the same records,
// down to the kind of each tool event's values, or the same error.
TEST(KelivoChats, TheQuickReadingAnswersAsTheStrictReader) {
  // Chosen where two JSON readers tend to part: a "-0", which may lose its sign,
  // 9223372036854775808, one more than a signed 64-bit integer holds, an unpaired surrogate, 1.0
  // for an integer, and repeated keys in records as well as in maps.
  const std::string_view texts[] = {
      "{}",
      R"({"conversations": [{"id": "c1", "title": "T\u00e9", "createdAt": null, "messageIds": ["m1"],
          "isPinned": true, "versionSelections": {"g1": 1, "g1": 0, "g2": -4}, "extra": {"x": [1]}}],
          "messages": [{"id": "m1", "role": "user", "conversationId": "c1", "totalTokens": null,
          "promptTokens": -3, "version": 9223372036854775807, "isStreaming": false},
          {"id": "m2", "role": "assistant", "conversationId": "c1", "content": "\ud83d\ude00",
          "completionTokens": 0}],
          "toolEvents": {"m1": [{"name": "search", "b": 1, "b": -2.5}, 5, null], "m1": [true]}})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": -0}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": 9223372036854775808}]})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "content": "\udc00"}]})",
      R"({"toolEvents": {"m": [-0, 0.0]}})",
      R"({"conversations": [{"id": "c", "versionSelections": {"g": 1.0}}]})",
      R"({"conversations": [], "conversations": []})",
      R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "isStreaming": null}]})",
      R"({"messages": [{"id": "m", "role": "user"}]})",
      R"({"conversations": [{"title": "t"}]})",
      "[]",
      "{} x",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto quick = decode_kelivo_chats(text, ImportReading::Quick);
    const auto strict = decode_kelivo_chats(text, ImportReading::Strict);
    // Has to be an ASSERT: the branches below look only at the strict result before using both, so
    // the two must already agree on success or failure.
    ASSERT_EQ(quick.has_value(), strict.has_value());
    if (!strict) {
      // Compares the full texts with their positions. They can match because a quick reading that
      // gives none passes the text on to the strict reader, which words the error.
      EXPECT_EQ(quick.error().message, strict.error().message);
    } else {
      EXPECT_TRUE(import_testing::same_kelivo_chats(*quick, *strict));
    }
  }
}

// The reading of a large file an element at a time gives the strict
// reader's records wherever it gives any, and gives them for the shapes
// files have; an escaped key (which may spell a known one) and everything
// the whole reading refuses are left to the strict reader. The same holds
// for chats.json read from a stream, in pieces cut anywhere.
TEST(KelivoChats, TheReadingInElementsAnswersAsTheStrictReader) {
  static const struct {
    std::string_view text;
    bool read;
  } kCases[] = {
      {"{}", true},
      {" \n{ }\t", true},
      {R"({"conversations": [{"id": "c1", "title": "a \"}\" ] [", "messageIds": ["m1", "m2"],
          "versionSelections": {"g": 1}}], "version": 3, "flag": true, "none": null,
          "name": "x\\\"}", "nested": [{"a": ["]"]}, [], {}],
          "messages": [{"id": "m1", "role": "user", "conversationId": "c1",
                        "content": "line\nbreak \u00e9 caf\u00e9 \ud83d\ude00 ```cpp\nint x;\n``` \\"},
                       {"id": "m2", "role": "assistant", "conversationId": "c1",
                        "content": "\u4e2d\u6587 中文", "version": 1, "groupId": "m1"}],
          "toolEvents": {"m2": [{"name": "search", "args": "{\"q\": 1}"}]}})",
       true},
      {R"({"messages":[],"conversations":[],"toolEvents":{}})", true},
      {R"({"mess\u0061ges": [{"id": "m", "role": "user", "conversationId": "c"}]})", false},
      {R"({"messages": [{"id": "m", "role": "user", "conversationId": "c"}], "messages": []})",
       false},
      {R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": -0}]})",
       false},
      {R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "version": 0}],
          "other": -0})",
       true},
      {R"({"messages": [{"id": "m", "role": "user"}]})", false},
      {R"({"messages": [{"id": "m", "role": "user", "conversationId": "c"},]})", false},
      {R"({"messages": [5]})", false},
      {R"({"messages": null})", false},
      {R"({"conversations": [], })", false},
      {R"({"conversations" []})", false},
      {R"({"other": [1, 2})", false},
      {R"({"other": "unterminated})", false},
      // A token cut by the end of the text or of an element.
      {R"({"other": "x\)", false},
      {R"({"other": "x\"})", false},
      {R"({"other": "\\"})", true},
      {R"({"messages": [{"id": "m\)", false},
      {R"({"messages": [{"id": "m\u00)", false},
      {"{\"messages\": [{\"id\": \"\xF0\x9F\x98", false},
      {R"({"messages": [{"id": "m\"}", "role": "user", "conversationId": "c\\"}]})", true},
      {R"({"messages": [{"id": "m", "role": "user", "conversationId": "c", "content": "\\"}],)"
       R"( "toolEvents": {"m": [{"args": "]\""}]}})",
       true},
      {R"({"other": tru})", false},
      {"{\"other\": \"\xC3\"}", false},
      {"{} x", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.text);
    const auto pieces = decode_kelivo_chats_in_elements_for_testing(test.text);
    // Checked apart from the comparison below, which is skipped when there are no records: a
    // reader that always gave none would otherwise pass.
    EXPECT_EQ(pieces.has_value(), test.read);
    const auto strict = decode_kelivo_chats(test.text, ImportReading::Strict);
    // The implication runs one way: records from the elements require a strict success, but none
    // says nothing about what the strict reader answers.
    if (pieces) {
      ASSERT_TRUE(strict) << strict.error().message;
      EXPECT_TRUE(import_testing::same_kelivo_chats(*pieces, *strict));
    }
    // A piece of one byte cuts through each token, escape and multi-byte character, while 64 holds
    // some of the texts whole. The sizes between move the cuts to other places.
    for (const std::size_t piece : {1, 2, 3, 7, 64}) {
      const base::json::TextSource source = import_testing::text_in_pieces(test.text, piece);
      // Made anew for each size, because a reading uses up its text. The element limit is the one
      // the decoder itself uses, so only the cutting differs from the reading above.
      base::json::JsonPieces text(source, kMaxQuickKelivoElementBytes, piece);
      const auto streamed = decode_kelivo_chats_in_pieces(text);
      // Where the text is cut must not change the outcome, so the expectation is the same for each
      // size; the size is printed to show which one failed.
      EXPECT_EQ(streamed.has_value(), test.read) << piece;
      if (streamed && strict) {
        EXPECT_TRUE(import_testing::same_kelivo_chats(*streamed, *strict));
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::core
