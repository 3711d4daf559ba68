/*
 * Checks the ChatGPT import in two halves: reading an export into conversations, and turning a
 * conversation into records. Exports are written as JSON text and read from memory, from a file or
 * from a ZIP archive; the conversations that come back are then either compared with another
 * reading or converted and checked field by field. Where two readings are compared, the strict one
 * is the measure for the quick one, in results as well as in error texts. Counters on the reopen
 * callback show which of the two did the work. Tests that need files make them in a TempDir of
 * their own, so no test depends on another.
 */
#include "core/repo/import/chatgpt_import.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>

#include "base/json/parse.hpp"
#include "base/time.hpp"
#include "core/repo/import/chatgpt_quick_read.hpp"
#include "core/testing/import_archives.hpp"
#include "core/testing/import_readings.hpp"
#include "core/testing/real_shaped_exports.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using base::json::Json;
using import_testing::make_test_zip;

// Reports a bad fixture with ADD_FAILURE, since the fatal ASSERT macros only work in functions
// returning void. The caller then goes on with an empty conversation, so its own checks fail as
// well instead of reading a missing value.
ChatGptConversation one_conversation(std::string_view json) {
  auto parsed = parse_chatgpt_conversations(json);
  // The result is tested before its size, because a failed parse holds no list to measure.
  if (!parsed || parsed->size() != 1) {
    ADD_FAILURE() << (parsed ? "not one conversation" : parsed.error().display());
    return {};
  }
  return parsed->front();
}

// Keeps the order of the messages, so one comparison with an expected list checks both which
// messages were kept and how they were sorted.
std::vector<std::string> contents(const ChatGptConversationRecord& record) {
  std::vector<std::string> out;
  for (const auto& message : record.messages) out.push_back(message.content);
  return out;
}

TEST(ChatGptImport, ReadErrorsAndListForms) {
  struct Case {
    std::string_view json;
    std::string_view error_prefix;  // empty: reads
  };
  // A list reads, and so does an object with a "conversations" member, but an object without one
  // is a structure error. A repeated "id" and a null "mapping", "parts" or "metadata" are
  // structure errors too, while nulls for id, message, author and content are accepted at the end
  // of this test. A byte order mark, text after the list and a byte that is not UTF-8 count as
  // syntax errors.
  const Case cases[] = {
      {"[]", ""},
      {R"({"conversations": [], "other": 1})", ""},
      {R"({"items": []})", "Invalid ChatGPT conversations.json structure: "},
      {R"([{"title": 5}])", "Invalid ChatGPT conversations.json structure: "},
      {R"([{"mapping": null}])", "Invalid ChatGPT conversations.json structure: "},
      {R"([{"id": "a", "id": "b"}])", "Invalid ChatGPT conversations.json structure: "},
      {R"([{"mapping": {"n": {"message": {"content": {"parts": null}}}}}])",
       "Invalid ChatGPT conversations.json structure: "},
      {R"([{"mapping": {"n": {"message": {"metadata": null}}}}])",
       "Invalid ChatGPT conversations.json structure: "},
      {"[", "Invalid ChatGPT conversations.json: "},
      {"\xEF\xBB\xBF[]", "Invalid ChatGPT conversations.json: "},
      {"[] x", "Invalid ChatGPT conversations.json: "},
      {"[\"\xFF\"]", "Invalid ChatGPT conversations.json: "},
  };
  for (const Case& c : cases) {
    auto parsed = parse_chatgpt_conversations(c.json);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(parsed) << c.json;
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Validation);
      // The two prefixes part right after "conversations.json", one going on with a colon and the
      // other with " structure", so neither kind of error can pass for the other here.
      EXPECT_TRUE(parsed.error().message().starts_with(c.error_prefix))
          << c.json << ": " << parsed.error().message();
    }
  }
  // Unknown members of any type and nulls in optional places read.
  EXPECT_TRUE(parse_chatgpt_conversations(
      R"([{"id": null, "extra": [1], "mapping": {"r": {"message": null, "children": ["x"]},
          "x": {"message": {"author": null, "content": null, "metadata": {"k": 1}}}}}])"));
}

TEST(ChatGptImport, ReadsFilesAndZipArchives) {
  testing::TempDir dir;
  const std::string json = R"([{"id": "c1", "title": "T"}])";
  testing::write_file(dir / "conversations.json", json);
  testing::write_file(dir / "sub_conversations.json", json);
  EXPECT_EQ(import_chatgpt_conversations(dir / "conversations.json")->size(), 1u);
  // Changes into the temporary directory first, so that zip stores the entry names relative to it:
  // "conversations.json" has to sit at the root of the archive. The ASSERT inside leaves only this
  // lambda; after a failed command the test itself goes on.
  auto run = [&](const std::string& cmd) {
    const auto r =
        testing::run_command("cd " + testing::shell_quote(dir.path().string()) + " && " + cmd);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  // Both archives have the same content and differ in name only. "ZIP" in capitals must be opened
  // as an archive, while "other.bin" must be taken for JSON text, whose first bytes then fail to
  // parse.
  run("zip -q export.ZIP conversations.json && zip -q other.bin conversations.json");
  // The only entry of nested.zip is "sub/conversations.json", which must not be accepted in place
  // of one at the root.
  run("mkdir -p sub && cp conversations.json sub/ && zip -q nested.zip sub/conversations.json");
  EXPECT_EQ(import_chatgpt_conversations(dir / "export.ZIP")->front().title, "T");
  auto as_json = import_chatgpt_conversations(dir / "other.bin");
  ASSERT_FALSE(as_json);
  EXPECT_TRUE(as_json.error().message().starts_with("Invalid ChatGPT conversations.json: "));
  EXPECT_EQ(import_chatgpt_conversations(dir / "nested.zip").error().message(),
            "ChatGPT export is missing conversations.json");
  testing::write_file(dir / "broken.zip", "not a zip");
  EXPECT_TRUE(import_chatgpt_conversations(dir / "broken.zip")
                  .error()
                  .message()
                  .starts_with("Invalid ChatGPT zip export: "));
  EXPECT_EQ(import_chatgpt_conversations(dir / "absent.json").error().kind(), CoreError::Kind::Io);
}

// Read a conversation at a time, the export still fails as when it was
// parsed whole first: a syntax error anywhere wins over a conversation's
// structure, and a read error of the archive wins over both.
TEST(ChatGptImport, AStreamedReadAnswersWhatAWholeReadWould) {
  // The wrong type of "id" comes first in the text and the stray x after it, yet the syntax error
  // is the one expected. A reader that stopped at the first conversation it could not convert
  // would give the structure error instead.
  EXPECT_TRUE(parse_chatgpt_conversations(R"([{"id": 5}, x])")
                  .error()
                  .message()
                  .starts_with("Invalid ChatGPT conversations.json: parse error"));
  // Two conversations are wrong here, and the earlier one is reported. Positions count from 0, so
  // the second conversation is conversations[1].
  EXPECT_EQ(
      parse_chatgpt_conversations(R"([{"id": "a"}, {"id": 5}, {"title": 6}])").error().message(),
      "Invalid ChatGPT conversations.json structure: invalid type: integer `5`, expected a "
      "string at conversations[1].id");
  // The first "conversations" member decides: a valid list under the same name further on does not
  // make up for the number 5.
  EXPECT_EQ(
      parse_chatgpt_conversations(R"({"conversations": 5, "conversations": []})").error().message(),
      "Invalid ChatGPT conversations.json structure: invalid type: integer `5`, expected a "
      "sequence at conversations");
  // With two lists the first is read and the second passed over, so the result holds "a" alone.
  // The unknown member "x" ahead of them does no harm.
  const auto twice = parse_chatgpt_conversations(
      R"({"x": [1], "conversations": [{"id": "a"}], "conversations": [{"id": "b"}]})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->front().id, "a");

  testing::TempDir dir;
  // This one entry has all three faults: a checksum that does not match, a syntax error and a
  // wrong type. Only the Io kind shows that the archive's error came out on top.
  const auto zip = make_test_zip(
      dir, "export.zip",
      R"([{"name": "conversations.json", "data": "[{\"id\": 5}, x]", "bad_crc": true}])");
  EXPECT_EQ(import_chatgpt_conversations(zip).error().kind(), CoreError::Kind::Io);
}

// The quick reading gives what the strict reader gives, conversation for
// conversation and error for error, whether the quick reading takes the
// whole text or leaves it to the strict reader part way (after some
// conversations, each then handed over once).
TEST(ChatGptImport, TheQuickReadingAnswersAsTheStrictReader) {
  // Gathers what an ordinary export may hold: unknown members, nulls, a fractional time, a
  // surrogate pair, parts that are not text, a metadata flag given twice with different values and
  // the node "n2" given twice. Its three conversations also serve as the start of longer cases
  // below.
  const std::string typical =
      R"([{"id": "c1", "title": "T", "create_time": 1700000000.5, "update_time": null,
           "current_node": "n2", "moderation_results": [], "mapping": {
        "n1": {"id": "n1", "message": null, "parent": null, "children": ["n2"]},
        "n2": {"id": "n2", "parent": "n1", "message": {"id": "m2", "author": {"role": "user", "name": null},
          "create_time": 17, "content": {"content_type": "text", "parts": ["hi \u00e9 \ud83d\ude00", {"x": [1, -2, 3.5]}, null]},
          "status": "finished_successfully", "metadata": {"is_visually_hidden_from_conversation": true,
          "is_visually_hidden_from_conversation": false, "is_user_system_message": 1}}},
        "n2": {"message": {"id": "twice"}}}},
       {"id": "c2", "mapping": {}}, {}])";
  // Cutting the last character of `typical` removes its closing bracket, so another element can be
  // added. That element stands at position 3, after three conversations the quick reading can
  // already have handed over. Among those elements are a number of 2^64, one more than an unsigned
  // 64-bit integer holds, half a surrogate pair, and arrays nested 80 deep. The last case puts
  // braces and an escaped quote inside strings, where they must not end a conversation.
  const std::string cases[] = {
      typical,
      "[]",
      " \n[ ]\t",
      R"({"conversations": [{"id": "a"}]})",
      "\xEF\xBB\xBF[]",
      typical + " x",
      typical.substr(0, typical.size() - 1) + ", {\"id\": 5}]",
      typical.substr(0, typical.size() - 1) + ", {\"id\": 5}, x]",
      typical.substr(0, typical.size() - 1) + ", {\"id\": \"a\", \"id\": \"b\"}]",
      typical.substr(0, typical.size() - 1) + R"(, {"create_time": -0}, {"id": "after"}])",
      typical.substr(0, typical.size() - 1) + R"(, {"create_time": 18446744073709551616}])",
      typical.substr(0, typical.size() - 1) + R"(, {"title": "\ud800"}])",
      typical.substr(0, typical.size() - 1) + ", " + std::string(80, '[') + std::string(80, ']') +
          "]",
      R"([{"mapping": {"n": {"message": {"metadata": null}}}}])",
      R"([{"mapping": {"n": {"message": {"author": {"role": 1}}}}}])",
      R"([{"id": "a"},])",
      R"([{"id": "a"} {"id": "b"}])",
      R"([1, {"id": "a"}])",
      R"([{"id": "a"}, "x"])",
      R"([{"id": "a"])",
      "[{\"id\": \"a\\\"}\"}, {\"id\": \"{\"}]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Positions are recorded apart from the conversations, because a change of reader part way
    // could hand one over again or skip one. They must run 0, 1, 2 and so on, even when the
    // reading fails in the end.
    std::vector<std::size_t> handed;
    std::vector<ChatGptConversation> quick;
    auto quick_read = read_chatgpt_conversations(
        text,
        [&](ChatGptConversation&& conversation, std::size_t index) {
          handed.push_back(index);
          quick.push_back(std::move(conversation));
          return Result<void>();
        },
        ImportReading::Quick);
    auto strict = parse_chatgpt_conversations(text, ImportReading::Strict);
    ASSERT_EQ(quick_read.has_value(), strict.has_value());
    for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], i);
    // For a refused text the error must match to the letter. The conversations handed over before
    // the failure are not compared, as the taker has to drop them anyway.
    if (!strict) {
      EXPECT_EQ(quick_read.error().display(), strict.error().display());
      continue;
    }
    ASSERT_EQ(quick.size(), strict->size());
    for (std::size_t i = 0; i < quick.size(); ++i)
      EXPECT_TRUE(import_testing::same_chatgpt_conversation(quick[i], (*strict)[i])) << i;

    // Read from a file, in pieces, the same; a reading begun again opens
    // the file again (the common shapes never do).
    testing::TempDir dir;
    testing::write_file(dir / "conversations.json", text);
    const std::string file = (dir / "conversations.json").string();
    auto source = open_chatgpt_export(file);
    ASSERT_TRUE(source);
    // Counts how often the reading had to begin again; the first opening, made above, is not
    // included.
    int reopened = 0;
    std::vector<ChatGptConversation> from_file;
    auto file_read = read_chatgpt_export(
        *source,
        [&] {
          ++reopened;
          return open_chatgpt_export(file);
        },
        [&](ChatGptConversation&& conversation, std::size_t) {
          from_file.push_back(std::move(conversation));
          return Result<void>();
        });
    ASSERT_TRUE(file_read) << file_read.error().display();
    // Names the texts the quick reading is expected to finish alone. The others that get this far
    // were accepted by the strict reader, for instance the list wrapped in an object, and for them
    // the file must be opened again exactly once.
    const bool quick_whole = text == typical || text == "[]" || text == " \n[ ]\t" ||
                             text.starts_with("[{\"id\": \"a\\\"}");
    EXPECT_EQ(reopened, quick_whole ? 0 : 1);
    ASSERT_EQ(from_file.size(), strict->size());
    for (std::size_t i = 0; i < strict->size(); ++i)
      EXPECT_TRUE(import_testing::same_chatgpt_conversation(from_file[i], (*strict)[i])) << i;
  }
}

// A conversation larger than one piece of the file, and an export of many:
// the quick reading takes them whole.
TEST(ChatGptImport, TheQuickReadingTakesConversationsAcrossPieces) {
  // Conversation c carries a text of c * 4000 characters. The first has an empty one, from number
  // 17 on (68000 characters) a text alone exceeds a piece of 64 KiB, and the last has 196000, so
  // it spans several pieces.
  std::string text = "[";
  for (int c = 0; c < 50; ++c) {
    text += std::string(c == 0 ? "" : ",") + R"({"id": "c)" + std::to_string(c) +
            R"(", "mapping": {"n": {"message": {"content": {"parts": [")" +
            std::string(static_cast<std::size_t>(c) * 4000, 'x') + "\"]}}}}}";
  }
  text += "]";
  testing::TempDir dir;
  testing::write_file(dir / "conversations.json", text);
  const std::string opened = (dir / "conversations.json").string();
  auto source = open_chatgpt_export(opened);
  ASSERT_TRUE(source);
  int reopened = 0;
  std::vector<std::string> ids;
  auto read = read_chatgpt_export(
      *source,
      [&] {
        ++reopened;
        return open_chatgpt_export(opened);
      },
      [&](ChatGptConversation&& conversation, std::size_t) {
        ids.push_back(*conversation.id);
        return Result<void>();
      });
  ASSERT_TRUE(read) << read.error().display();
  // Without this check the test would also pass if the strict reader had done the work, since the
  // conversations would be the same.
  EXPECT_EQ(reopened, 0);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.back(), "c49");
}

// The quick reading of `text` given in pieces of at most `piece` bytes,
// with the conversations it handed over.
struct QuickReading {
  ChatGptQuickRead read;
  std::vector<ChatGptConversation> conversations;
};
// Feeds the quick reader directly, without the strict reader to fall back on, so that `read.end`
// shows whether it got through the text by itself.
QuickReading read_quickly_in_pieces(std::string_view text, std::size_t piece) {
  QuickReading out;
  std::size_t given = 0;
  const base::json::TextSource source = [&](std::span<char> into) {
    // The smallest of three limits: the room the reader offers, the piece size and what is left of
    // the text. With 10 bytes of text, pieces of 4 and room enough, the calls give 4, 4, 2 and
    // then 0, which marks the end.
    const std::size_t n = std::min({into.size(), piece, text.size() - given});
    std::copy_n(text.data() + given, n, into.data());
    given += n;
    return n;
  };
  // The sink never fails, so how the reading ends depends on the text alone.
  out.read = read_chatgpt_list_quickly(source, [&](ChatGptConversation&& c, std::size_t) {
    out.conversations.push_back(std::move(c));
    return Result<void>();
  });
  return out;
}

// A backslash, a \u sequence or a character of several bytes may be cut by
// the end of a piece of the file (64 KiB) at any of its bytes: the quick
// reading takes the next piece and reads the conversation whole, as the
// strict reader does.
TEST(ChatGptImport, AnEscapeOrCharacterCutByAPieceEndReadsWhole) {
  // `written` is the sequence as it stands in the JSON, `meant` the UTF-8 bytes it must become.
  // Characters written out directly are the same in both.
  static const struct {
    std::string_view written;
    std::string_view meant;
  } kTexts[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  testing::TempDir dir;
  for (const std::size_t piece_end : {std::size_t{64} << 10, std::size_t{128} << 10}) {
    // The longest sequence, the escaped surrogate pair, takes 12 bytes. Starting 12 before the
    // piece end it just fits; starting 11 to 1 before, the end falls after each of its bytes in
    // turn; the last two offsets put it wholly in the next piece.
    for (std::size_t offset = piece_end - 12; offset <= piece_end + 1; ++offset) {
      for (const auto& text : kTexts) {
        SCOPED_TRACE(::testing::Message() << text.written << " at " << offset);
        const std::string json = import_testing::chatgpt_export_with_text_at(offset, text.written);
        // Makes sure the sequence really lies at the wanted offset; otherwise the cut would miss
        // it and the test would pass without checking anything.
        ASSERT_EQ(json.substr(offset, text.written.size()), text.written);
        // The piece size is the whole text, so the source sets no limit of its own and the cuts
        // fall where the reader's own buffer ends.
        const QuickReading quick = read_quickly_in_pieces(json, json.size());
        ASSERT_EQ(quick.read.end, ChatGptQuickRead::End::Read);
        ASSERT_EQ(quick.conversations.size(), 1u);
        const auto strict = parse_chatgpt_conversations(json, ImportReading::Strict);
        ASSERT_TRUE(strict && strict->size() == 1u);
        EXPECT_TRUE(
            import_testing::same_chatgpt_conversation(quick.conversations[0], strict->front()));
        const auto record = chatgpt_conversation_to_records(quick.conversations[0], 0);
        ASSERT_EQ(record.messages.size(), 1u);
        // Agreement with the strict reader would not reveal a mistake both make, so the decoded
        // text is checked as well. The words after it show that nothing following the cut was
        // lost.
        EXPECT_TRUE(
            record.messages[0].content.ends_with(std::string(text.meant) + " and after it"));

        testing::write_file(dir / "conversations.json", json);
        // The same text once more by the path a real import takes, from a file and with the choice
        // of reader left to the import.
        const auto from_file = import_chatgpt_conversations(dir / "conversations.json");
        ASSERT_TRUE(from_file && from_file->size() == 1u);
        EXPECT_TRUE(import_testing::same_chatgpt_conversation(from_file->front(), strict->front()));
      }
    }
  }
}

// However small the pieces, every escape and character is read across
// their ends; an export that ends inside an escape is left to the strict
// reader, which refuses it.
TEST(ChatGptImport, TheQuickReadingTakesPiecesOfAnySize) {
  // The multi-byte characters stand in ordinary literals between the raw ones, because a raw
  // literal would keep \xC3 as four characters. Quotes, braces and brackets inside strings are
  // there to mislead a search for the end of a conversation.
  const std::string json =
      R"([{"id": "c\u0031", "title": "a \"quoted\" {brace} [and] \\ back\/slash",)"
      R"( "mapping": {"n": {"message": {"content": {"parts": ["caf)"
      "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"
      R"( \ud83d\ude00 \t\r\n\b\f \"}\"", {"x": ["]", "}"]}]}}}}},)"
      R"( {"id": "c2", "title": "\\"}])";
  const auto strict = parse_chatgpt_conversations(json, ImportReading::Strict);
  ASSERT_TRUE(strict && strict->size() == 2u) << (strict ? "" : strict.error().display());
  // At size 1 there is a cut after every byte. Even at 9 the escaped surrogate pair, 12 bytes
  // long, cannot fit into one piece.
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    const QuickReading quick = read_quickly_in_pieces(json, piece);
    ASSERT_EQ(quick.read.end, ChatGptQuickRead::End::Read);
    ASSERT_EQ(quick.conversations.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_TRUE(import_testing::same_chatgpt_conversation(quick.conversations[i], (*strict)[i]));
  }
  for (const std::string_view cut :
       {R"([{"title": "x\)", R"([{"title": "x\u00)", "[{\"t\": \"\xC3"}) {
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      SCOPED_TRACE(::testing::Message() << cut << " in pieces of " << piece);
      const QuickReading quick = read_quickly_in_pieces(cut, piece);
      // The quick reader gives no error of its own here; it hands the text on, and the message
      // comes from the strict reader, as the comparison below confirms.
      EXPECT_EQ(quick.read.end, ChatGptQuickRead::End::LeftToStrict);
      EXPECT_TRUE(quick.conversations.empty());
    }
    const auto read = parse_chatgpt_conversations(cut);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(),
              parse_chatgpt_conversations(cut, ImportReading::Strict).error().display());
  }
}

TEST(ChatGptImport, IdsTitlesAndTimes) {
  auto parsed = parse_chatgpt_conversations(R"([
    {"title": "  ", "create_time": 1000000000.9},
    {"id": " c2 ", "title": " Trip ", "create_time": "2024-01-01T02:00:00+02:00", "update_time": true},
    {"id": "", "create_time": true, "update_time": 5},
    {}])");
  ASSERT_TRUE(parsed);
  // A blank title gives way to the default and a missing id to the position. The fraction of the
  // creation time is cut off, and the absent update time takes the creation time.
  const auto first = chatgpt_conversation_to_records((*parsed)[0], 0);
  EXPECT_EQ(first.id, "chatgpt-conversation-0");
  EXPECT_EQ(first.title, "ChatGPT Chat");
  EXPECT_EQ(first.created_at, 1000000000);
  EXPECT_EQ(first.updated_at, 1000000000);
  // Spaces around id and title are trimmed. 02:00 at offset +02:00 is midnight UTC, 1704067200,
  // and the update time `true`, being no time, falls back to that value.
  const auto second = chatgpt_conversation_to_records((*parsed)[1], 1);
  EXPECT_EQ(second.id, "chatgpt-c2");
  EXPECT_EQ(second.title, "Trip");
  EXPECT_EQ(second.created_at, 1704067200);
  EXPECT_EQ(second.updated_at, 1704067200);
  // Taken before the conversion, because a conversation without a usable creation time is stamped
  // with the current time. Only a lower bound can be checked, as the clock may move on meanwhile.
  const auto before = base::time::now_unix_seconds();
  // The position passed is 3 although the conversation is at index 2, which shows that the id is
  // made from the argument. An empty id counts as missing, and the update time 5 stays even though
  // it is earlier than the creation time.
  const auto third = chatgpt_conversation_to_records((*parsed)[2], 3);
  EXPECT_EQ(third.id, "chatgpt-conversation-3");
  EXPECT_GE(third.created_at, before);
  EXPECT_EQ(third.updated_at, 5);

  struct TimeCase {
    std::string_view json;
    std::optional<std::int64_t> seconds;
  };
  // Values above 10^10 are divided by 1000: 1000000000900 gives 1000000000.9 and, cut toward zero,
  // 1000000000; in the same way -1.9 gives -1. Numbers beyond the 64-bit range stop at its ends,
  // and the text "NaN" gives 0. A date-time needs a real day and an offset: midnight at -01:30 is
  // 01:30 UTC, 5400 seconds after 1704067200, so 1704072600.
  const TimeCase times[] = {
      {"1000000000.9", 1000000000},
      {"1000000000900", 1000000000},
      {"\"1000000000900.5\"", 1000000000},
      {"\"1e3\"", 1000},
      {"-1.9", -1},
      {"1e300", std::numeric_limits<std::int64_t>::max() / 1},
      {"-1e300", std::numeric_limits<std::int64_t>::min()},
      {"\"NaN\"", 0},
      {"\"2024-01-01T00:00:00Z\"", 1704067200},
      {"\"2024-01-01 00:00:00.999-01:30\"", 1704072600},
      {"\"2024-02-30T00:00:00Z\"", std::nullopt},
      {"\"2024-01-01T00:00:00\"", std::nullopt},
      {"\"yesterday\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const TimeCase& c : times) {
    EXPECT_EQ(chatgpt_time_seconds(*base::json::parse(c.json)), c.seconds) << c.json;
  }
}

TEST(ChatGptImport, VisibleBranchLoopsAndFallbackOrder) {
  // The question has two answers; the second is the current node.
  const auto branched = chatgpt_conversation_to_records(one_conversation(R"([{
    "id": "c", "current_node": "a2", "mapping": {
      "root": {"message": null},
      "q": {"parent": "root", "message": {"id": "mq", "author": {"role": "user"},
            "content": {"content_type": "text", "parts": ["Question?"]}, "create_time": 1}},
      "a1": {"parent": "q", "message": {"author": {"role": "assistant"}, "content": {"parts": ["One"]}}},
      "a2": {"parent": "q", "message": {"author": {"role": "Assistant"},
             "content": {"parts": ["Two"]}, "status": "finished_with_error", "create_time": 2}}}}])"),
                                                        0);
  // Going up the parents from "a2" leads to "q" and "root", which leaves out the sibling answer
  // "a1". The root has no message and gives no record, and the rest is turned round so that the
  // question comes first.
  ASSERT_EQ(branched.messages.size(), 2u);
  EXPECT_EQ(branched.messages[0].id, "chatgpt-mq");
  EXPECT_EQ(branched.messages[0].role, "user");
  EXPECT_EQ(branched.messages[0].status, "complete");
  // This message has no id of its own, so the key of its node is used. Its role is put in lower
  // case, and its status becomes "error", while the question, without a status, counts as
  // "complete".
  EXPECT_EQ(branched.messages[1].id, "chatgpt-a2");
  EXPECT_EQ(branched.messages[1].role, "assistant");
  EXPECT_EQ(branched.messages[1].status, "error");

  // A parent chain looping back ends at the loop.
  const auto looped = chatgpt_conversation_to_records(one_conversation(R"([{
    "current_node": "b", "mapping": {
      "a": {"parent": "b", "message": {"content": {"parts": ["A"]}}},
      "b": {"parent": "a", "message": {"content": {"parts": ["B"]}}}}}])"),
                                                      0);
  // From "b" the walk goes to "a", whose parent "b" has been seen already, so it stops there. Each
  // message appears once, the one furthest up first.
  EXPECT_EQ(contents(looped), (std::vector<std::string>{"A", "B"}));

  // A current node missing from the mapping: every message node by time, then node id.
  const auto fallback = chatgpt_conversation_to_records(one_conversation(R"([{
    "current_node": "gone", "mapping": {
      "z": {"message": {"content": {"parts": ["late"]}, "create_time": 30}},
      "b": {"message": {"content": {"parts": ["b-tie"]}, "create_time": 20}},
      "a": {"message": {"content": {"parts": ["a-tie"]}, "create_time": 20}},
      "n": {"message": {"content": {"parts": ["no time"]}}},
      "s": {"message": null}}}])"),
                                                        0);
  // A message without a time sorts ahead of those with one. The two at 20 are ordered by node id,
  // "a" before "b", and the node with a null message is left out.
  EXPECT_EQ(contents(fallback), (std::vector<std::string>{"no time", "a-tie", "b-tie", "late"}));
}

TEST(ChatGptImport, SkippedMessagesRolesAndRepeatedIds) {
  // There is no current node, so the messages come in order of time. Node 2 is dropped for
  // repeating an id, 3 and 5 for flags that are `true`, and 7 because its parts hold no text. Node
  // 4 stays: the text "true" and the number 1 do not set a flag.
  const auto record = chatgpt_conversation_to_records(one_conversation(R"([{"mapping": {
      "1": {"message": {"id": "same", "content": {"parts": ["first"]}, "create_time": 1}},
      "2": {"message": {"id": "same", "content": {"parts": ["second"]}, "create_time": 2}},
      "3": {"message": {"content": {"parts": ["hidden"]}, "create_time": 3,
            "metadata": {"is_visually_hidden_from_conversation": true}}},
      "4": {"message": {"content": {"parts": ["text flag"]}, "create_time": 4,
            "metadata": {"is_visually_hidden_from_conversation": "true", "is_user_system_message": 1}}},
      "5": {"message": {"content": {"parts": ["sys"]}, "create_time": 5,
            "metadata": {"is_user_system_message": true}}},
      "6": {"id": "node-six", "message": {"author": {"role": "tool"}, "content": {"text": "  tool out "},
            "create_time": 6}},
      "7": {"message": {"author": {"role": "system"}, "content": {"parts": ["  ", null]}, "create_time": 7}},
      "8": {"message": {"author": {"role": "system"}, "content": {"parts": ["sys text"]}, "create_time": 8}}
    }}])"),
                                                      0);
  EXPECT_EQ(contents(record),
            (std::vector<std::string>{"first", "text flag", "tool out", "sys text"}));
  ASSERT_EQ(record.messages.size(), 4u);
  EXPECT_EQ(record.messages[0].id, "chatgpt-same");
  // Without a message id the node's own "id" member is used, ahead of its key "6" in the mapping.
  // The content of this message came from "text", trimmed, as it has no parts.
  EXPECT_EQ(record.messages[2].id, "chatgpt-node-six");
  EXPECT_EQ(record.messages[2].role, "tool");
  EXPECT_EQ(record.messages[3].role, "system");
  // A message without an author is taken as the assistant's.
  EXPECT_EQ(record.messages[1].role, "assistant");
  // Messages left out as hidden, repeated or blank are dropped without a warning.
  EXPECT_TRUE(record.warnings.empty());
}

TEST(ChatGptImport, PartsBecomeTextOrMarkdownWithWarnings) {
  const auto record = chatgpt_conversation_to_records(one_conversation(R"([{"mapping": {
      "1": {"message": {"id": "m1", "create_time": 1, "content": {"content_type": "multimodal_text",
            "parts": [" Look ", null, {"content_type": "image_asset_pointer", "asset_pointer": "file-1"},
                      {"type": "text", "text": ""}, {"type": "output_text", "text": " out "}, 7, [1]]}}},
      "2": {"message": {"id": "m2", "create_time": 2, "content": {"content_type": " thoughts "}}},
      "3": {"message": {"id": "m3", "create_time": 3, "content": {"content_type": "text"}}}}}])"),
                                                      0);
  ASSERT_EQ(record.messages.size(), 1u);
  // Parts are trimmed and joined by a blank line, and the null is passed over. An object with
  // usable text gives just that text; another is kept as a JSON block with its members in their
  // order, and so is a "text" part whose text is empty. The number and the array appear as bare
  // JSON.
  EXPECT_EQ(record.messages[0].content,
            "Look\n\n### Unsupported ChatGPT content part: image_asset_pointer\n```json\n"
            R"({"content_type":"image_asset_pointer","asset_pointer":"file-1"})"
            "\n```\n\n### Unsupported ChatGPT content part: text\n```json\n"
            R"({"type":"text","text":""})"
            "\n```\n\nout\n\n7\n\n[1]");
  // Warnings follow the order of messages and parts and carry the export's message id, without the
  // "chatgpt-" prefix. The 7 and the [1] give one each, equal but not merged. Message m2 yields a
  // warning and no record; m3, whose type is plain "text", yields neither.
  const std::vector<ImportWarning> expected = {
      {"unsupported_content_part",
       "Unsupported ChatGPT content part 'image_asset_pointer' was preserved as Markdown.", "m1"},
      {"unsupported_content_part",
       "Unsupported ChatGPT content part 'text' was preserved as Markdown.", "m1"},
      {"unsupported_content_part", "Unsupported ChatGPT content part was preserved as Markdown.",
       "m1"},
      {"unsupported_content_part", "Unsupported ChatGPT content part was preserved as Markdown.",
       "m1"},
      {"unsupported_content_type", "Unsupported ChatGPT content type 'thoughts' had no text parts.",
       "m2"},
  };
  EXPECT_EQ(record.warnings, expected);
}

}  // namespace
}  // namespace tarsk::core
