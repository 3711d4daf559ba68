/*
 * Fixes what decode_cherry_data_json accepts, the records it fills and the exact text of its
 * refusals, then holds the faster readings to the strict reader's answers. The first three tests
 * call the decoder with its default reading, so they cover the quick reader together with its
 * handover to the strict one. The last two name the reading they want and compare whole records
 * through same_cherry_backup, with the strict result as the measure. Reading in pieces may decline
 * a document by giving none, so one test tolerates that and the other, on an export of realistic
 * shape, does not.
 */
#include "core/repo/import/cherry_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "core/testing/import_readings.hpp"
#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

// Gathers in one document what is unusual but allowed: a repeated unlisted member (`extra`), an
// unlisted table, nulls for optional members, negative counts and a topic without messages.
TEST(CherryData, ReadsTheTablesAsWritten) {
  auto backup = decode_cherry_data_json(R"({
    "localStorage": {"persist:cherry-studio": "{}", "k": null, "k": 2, "x": [1]},
    "indexedDB": {
      "topics": [{"id": "t1", "messages": [
        {"id": "m1", "role": "user", "createdAt": "2024", "blocks": ["b1", "b2"], "modelId": "g",
         "model": {"id": "g", "provider": "p", "other": 1},
         "usage": {"prompt_tokens": 10, "completion_tokens": -5, "total_tokens": null},
         "metrics": {"time_first_token_millsec": 9223372036854775807, "time_completion_millsec": 2},
         "extra": 1, "extra": 2},
        {"id": "m2", "model": null, "usage": {}}]},
        {"id": "t2"}],
      "message_blocks": [{"id": "b1", "messageId": "m1", "type": "main_text",
        "content": {"z": 1, "a": [null]}, "error": null, "toolName": "t"}],
      "files": [{"id": "f", "name": "n", "size": -1, "ext": ".png"}],
      "other_table": [{"anything": true}]}})");
  // The lines below dereference the result, so a refusal has to end the test here, with the
  // reader's message.
  ASSERT_TRUE(backup) << backup.error().message;
  // Four members are written but `k` comes twice, which leaves three keys; its first value, null,
  // is replaced by 2.
  EXPECT_EQ(backup->local_storage.size(), 3u);
  EXPECT_EQ(*backup->local_storage.at("k"), 2);  // a repeated key keeps its last value
  const auto& topics = backup->indexed_db.topics;
  ASSERT_EQ(topics.size(), 2u);
  // `t2` has no `messages` at all, which reads as an empty list. A null in that place would fail
  // the document, as the next test shows for `topics` and `blocks`.
  EXPECT_TRUE(topics[1].messages.empty());
  const CherryMessage& m1 = topics[0].messages[0];
  EXPECT_EQ(m1.blocks, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(m1.model->provider, "p");
  EXPECT_EQ(m1.usage->completion_tokens, -5);
  EXPECT_FALSE(m1.usage->total_tokens);
  // 9223372036854775807 is the largest value an i64 holds; one more is refused in the next test.
  EXPECT_EQ(m1.metrics->time_first_token_millsec, INT64_MAX);
  // An optional record tells null from empty: `"model": null` leaves none, while `"usage": {}`
  // gives a record whose counts are all none.
  EXPECT_FALSE(topics[0].messages[1].model);
  EXPECT_TRUE(topics[0].messages[1].usage);
  const CherryMessageBlock& block = backup->indexed_db.message_blocks.at(0);
  // Compared as text because the order of members matters: `z` stays before `a`. The null inside
  // the list is kept too; only a null in place of the whole value, as in `error`, becomes none.
  EXPECT_EQ(base::json::compact(**block.content), R"({"z":1,"a":[null]})");
  EXPECT_FALSE(block.error);
  // The decoder passes a negative size on as written; it is import_cherry_files that raises it to
  // 0 for the stored row.
  EXPECT_EQ(backup->indexed_db.files.at(0).size, -1);

  // Both top-level members may be absent, and white space around the document is no trailing text.
  auto empty = decode_cherry_data_json(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->local_storage.empty());
  EXPECT_TRUE(empty->indexed_db.topics.empty());
}

// Messages are compared whole, so a change in wording or in the place where reading stops fails
// here.
TEST(CherryData, RefusesWhatTheFormatDoesNotAllowWithWhereReadingStopped) {
  // Put after `{"x": `, which takes 6 columns. The object is one level and each bracket one more,
  // so the bracket at column 133, the 127th, would open level 128 and is refused. `x` is not a
  // listed member, so the limit holds for skipped values as well.
  const std::string deep(200, '[');
  // Columns count from 1 and point at the last character read. In the first case `null` fills
  // columns 26 to 29, hence 29. A missing field is noticed at the record's closing brace, a
  // duplicate at the end of the second key: `"id": "t", "id": null` reports the duplicate, before
  // its null is looked at.
  static const struct {
    std::string input;
    std::string error;
  } kCases[] = {
      {R"({"indexedDB": {"topics": null}})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"indexedDB": {"topics": [{"messages": []}]}})",
       "missing field `id` at line 1 column 42"},
      {R"({"indexedDB": {"topics": [{"id": null}]}})",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({"indexedDB": {"topics": [{"id": "t", "id": null}]}})",
       "duplicate field `id` at line 1 column 42"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": 12.0}}]}]}})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 93"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": 1e3}}]}]}})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 92"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": 9223372036854775808}}]}]}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 108"},
      {R"({"indexedDB": {"files": [{"id": "f", "name": "n", "size": "12"}]}})",
       "invalid type: string \"12\", expected i64 at line 1 column 62"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "createdAt": 5}]}]}})",
       "invalid type: integer `5`, expected a string at line 1 column 77"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "blocks": null}]}]}})",
       "invalid type: null, expected a sequence at line 1 column 77"},
      {R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "model": 5}]}]}})",
       "invalid type: integer `5`, expected struct CherryMessageModel at line 1 column 73"},
      {R"({"indexedDB": {"message_blocks": [{"id": "b"}]}})",
       "missing field `messageId` at line 1 column 45"},
      {R"({"indexedDB": null})",
       "invalid type: null, expected struct CherryIndexedDb at line 1 column 18"},
      {R"({"localStorage": []})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"([])", "invalid type: sequence, expected struct CherryBackup at line 1 column 2"},
      {R"({"localStorage": {}, "localStorage": {}})",
       "duplicate field `localStorage` at line 1 column 35"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"indexedDB\": {", "EOF while parsing a value at line 2 column 16"},
      {R"({"localStorage": {"a": "unterminated)", "EOF while parsing a string at line 1 column 36"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"x\": " + deep, "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : kCases) {
    // The default reading tries the quick reader first, so these messages also show that a
    // document it gives up on reaches the strict reader.
    auto backup = decode_cherry_data_json(c.input);
    ASSERT_FALSE(backup) << c.input;
    EXPECT_EQ(backup.error().message, c.error) << c.input;
  }
}

// data.json read in pieces of `piece` bytes, as a stream gives them.
std::optional<CherryBackup> in_pieces(std::string_view text, std::size_t piece) {
  const base::json::TextSource source = import_testing::text_in_pieces(text, piece);
  // The bound is the one the importer's header sets, 64 MiB, far above these texts, so none from
  // here is never a matter of an element's size.
  base::json::JsonPieces pieces(source, kMaxQuickCherryElementBytes, piece);
  return decode_cherry_data_json_in_pieces(pieces);
}

// The hints of a message and a block are read leniently: no kind of value
// fails the document, and the first member of each name counts.
TEST(CherryData, AskIdsSelectionsAndBlockFilesAreHintsThatNeverFail) {
  auto backup = decode_cherry_data_json(R"({"indexedDB": {
    "topics": [{"id": "t", "messages": [
      {"id": "a", "askId": "q", "foldSelected": true},
      {"id": "b", "askId": 5, "foldSelected": "yes"},
      {"id": "c", "askId": null, "foldSelected": false}]}],
    "message_blocks": [
      {"id": "i", "messageId": "a", "type": "image",
       "file": {"id": "F", "id": "G", "name": "F.png", "origin_name": 7, "size": 9}},
      {"id": "j", "messageId": "a", "type": "file", "file": "F"},
      {"id": "k", "messageId": "a", "type": "file", "file": null}]}})");
  ASSERT_TRUE(backup) << backup.error().message;
  const auto& messages = backup->indexed_db.topics.at(0).messages;
  // A value of the wrong kind counts as absent: `askId` 5 gives none and `foldSelected` "yes"
  // gives false, where a number for `createdAt` would fail the document.
  EXPECT_EQ(messages[0].ask_id, "q");
  EXPECT_TRUE(messages[0].fold_selected);
  EXPECT_FALSE(messages[1].ask_id);
  EXPECT_FALSE(messages[1].fold_selected);
  EXPECT_FALSE(messages[2].ask_id);
  const auto& blocks = backup->indexed_db.message_blocks;
  ASSERT_TRUE(blocks[0].file);
  // `id` is written twice and the first, `F`, counts, the opposite of a repeated local-storage
  // key.
  EXPECT_EQ(blocks[0].file->id, "F");
  EXPECT_EQ(blocks[0].file->name, "F.png");
  // The 7 costs only this member; `id` and `name` beside it are kept.
  EXPECT_FALSE(blocks[0].file->origin_name);
  // The text "F" is not taken for an id: only an object makes a file record.
  EXPECT_FALSE(blocks[1].file);
  EXPECT_FALSE(blocks[2].file);
}

// The quick reading gives what the strict reader gives: the same records,
// down to the kind of each value kept as JSON, or the same error; so does
// the reading in pieces, cut anywhere, wherever it gives records.
TEST(CherryData, TheQuickReadingAnswersAsTheStrictReader) {
  // Accepted and refused documents are mixed on purpose. The first is refused only near its end,
  // for a `size` of 18446744073709551615, which no i64 holds, after the quick reader has met
  // nearly everything else; the second has the largest size that fits.
  const std::string_view texts[] = {
      R"({"localStorage": {"persist:cherry-studio": "{}", "k": null, "k": {"a": 1, "a": [2, -1.5]}},
          "indexedDB": {"topics": [{"id": "t1", "messages": [{"id": "m1", "role": "user",
          "blocks": ["b1"], "model": {"id": "g", "provider": "p"}, "usage": {"prompt_tokens": 0},
          "metrics": null}]}, {"id": "t2", "messages": []}],
          "message_blocks": [{"id": "b1", "messageId": "m1", "type": "main_text",
          "content": {"z": 1, "z": "\u00e9"}, "error": [true, null]}],
          "files": [{"id": "f", "name": "n", "size": 18446744073709551615}], "x": 1}, "y": [1]})",
      R"({"indexedDB": {"files": [{"id": "f", "name": "n", "size": 9223372036854775807}]}})",
      R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": -0}}]}]}})",
      R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "usage": {"total_tokens": 1.0}}]}]}})",
      R"({"indexedDB": {"message_blocks": [{"id": "b", "messageId": "m"}]}})",
      R"({"indexedDB": {"topics": [{"id": "t", "id": "u"}]}})",
      R"({"indexedDB": null})",
      R"({"localStorage": {"k": "\ud800"}})",
      R"({"localStorage": {"k": [-0]}})",
      R"({"indexedDB": {"topics": [{"id": "t", "messages": [{"id": "m", "askId": [1],
          "foldSelected": 1}, {"id": "n", "askId": "m", "foldSelected": true}]}],
          "message_blocks": [{"id": "b", "messageId": "m", "type": "image",
          "file": {"name": "a", "name": "b", "id": null}}, {"id": "c", "messageId": "m",
          "type": "file", "file": [1]}], "other": [{"a": [1, {"b": "\\"}]}, 2, "x"]}})",
      R"({"indexedDB": {"topics": [{"id": "t", "askId": "x"}]}, "time": 1, "version": 5})",
      R"({"indexedDB": {"topics": [], "topics": []}})",
      R"({"indexedDB": {"topics": [1]}})",
      R"({"indexedDB": {"topics": [{"id": "t"}],}})",
      R"({"indexedDB": {"files": [{"id": "f", "name": "n"}]}} )",
      "[]",
      "{} x",
      "{}",
      " { } ",
      "{",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto quick = decode_cherry_data_json(text, ImportReading::Quick);
    const auto strict = decode_cherry_data_json(text, ImportReading::Strict);
    // Both must agree on success before either value or error is touched below.
    ASSERT_EQ(quick.has_value(), strict.has_value());
    if (!strict) {
      EXPECT_EQ(quick.error().message, strict.error().message);
    } else {
      EXPECT_TRUE(import_testing::same_cherry_backup(*quick, *strict));
    }
    // Pieces of one byte cut inside every word, number and escape; 4096 is longer than each of
    // these texts, so there the text comes uncut.
    for (const std::size_t piece : {1, 2, 3, 7, 64, 4096}) {
      const auto read = in_pieces(text, piece);
      // None means the strict reader decides, which is a correct answer here. What must not happen
      // is records for a document the strict reader refuses.
      if (!read) continue;
      ASSERT_TRUE(strict) << piece;
      EXPECT_TRUE(import_testing::same_cherry_backup(*read, *strict)) << piece;
    }
  }
}

// An export as Cherry Studio writes it (long texts with escapes and every
// script, tool, image and file blocks, regenerated replies) reads in
// pieces, cut anywhere, as the strict reader reads it whole. What the
// reading in pieces cannot vouch for (an escape in a key, an element past
// its bound) it leaves to the strict reader.
TEST(CherryData, AnExportReadInPiecesIsReadAsWhole) {
  testing::TempDir dir;
  import_testing::write_real_cherry_backup(dir.path(), 40, 4, 6);
  const std::string text = testing::read_file(dir.path() / "data.json");
  const auto strict = decode_cherry_data_json(text, ImportReading::Strict);
  ASSERT_TRUE(strict) << strict.error().message;
  for (const std::size_t piece : {1, 5, 4093, 256 * 1024}) {
    const auto read = in_pieces(text, piece);
    // Unlike above, none is a failure: otherwise a reader that always declined would pass.
    ASSERT_TRUE(read) << piece;
    EXPECT_TRUE(import_testing::same_cherry_backup(*read, *strict)) << piece;
  }
  const std::string escaped = R"({"index\u0065dDB": {"topics": []}})";
  EXPECT_TRUE(decode_cherry_data_json(escaped, ImportReading::Strict));
  EXPECT_FALSE(in_pieces(escaped, 64));
  // The same text was read above at each piece size, so none here comes from the tighter bound and
  // not from the document.
  base::json::JsonPieces bounded(text, text.size(), 1000);
  EXPECT_FALSE(decode_cherry_data_json_in_pieces(bounded));
}

}  // namespace
}  // namespace tarsk::core
