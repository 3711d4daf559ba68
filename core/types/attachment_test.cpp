/*
 * Pins down the JSON form of attachment lists by going through the public read and write
 * functions. Written text and the table of reader errors are compared in full, so a change in
 * member order, number format or wording fails here. Where the wording belongs to the JSON parser
 * or writer, just a prefix or a key word is checked.
 */
#include "core/types/attachment.hpp"

#include <gtest/gtest.h>

namespace tarsk::core {
namespace {

// Builds the expected value from its members in the order they are declared; leaving out the last
// argument gives an attachment without inline data.
Attachment attachment(std::string id, std::string file_type, std::string file_name,
                      std::string file_path, std::uint64_t file_size,
                      std::optional<std::string> data = std::nullopt) {
  Attachment a;
  a.id = std::move(id);
  a.file_type = std::move(file_type);
  a.file_name = std::move(file_name);
  a.file_path = std::move(file_path);
  a.file_size = file_size;
  a.data = std::move(data);
  return a;
}

// Writes a list, compares the exact text, then reads that text back and expects an equal list.
TEST(AttachmentTest, ListRoundTripsInMemberOrder) {
  // The first entry has a quote that needs escaping, the largest 64-bit unsigned size and inline
  // data. The second has an empty id and path, which must still be written, and no data, which
  // must not be.
  const std::vector<Attachment> list = {
      attachment("f1", "image/png", "a \"b\".png", "images/ab12_a.png", 18446744073709551615u,
                 "QUJD"),
      attachment("", "text/plain", "n.txt", "", 0),
  };
  auto text = serialize_attachments(list);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(
      *text,
      R"([{"id":"f1","file_type":"image/png","file_name":"a \"b\".png",)"
      R"("file_path":"images/ab12_a.png","file_size":18446744073709551615,"data":"QUJD"},)"
      R"({"id":"","file_type":"text/plain","file_name":"n.txt","file_path":"","file_size":0}])");
  // Reading the size back unchanged shows that it never passes through a double, which could not
  // hold 18446744073709551615 exactly.
  auto back = parse_message_attachments(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, list);

  EXPECT_EQ(serialize_attachments({}), std::string("[]"));
  // White space around and inside the brackets is accepted, although the writer never produces it.
  EXPECT_EQ(parse_attachments(" [ ] "), std::vector<Attachment>{});
}

TEST(AttachmentTest, OptionalMembersAndUnknownMembers) {
  // The members are out of order on purpose. The repeated "id" sits inside the unknown member
  // "extra", so it must neither count as a repeat of the attachment's own id nor supply its value.
  auto read = parse_attachments(
      R"([{"file_size":3,"file_name":"n","extra":{"id":1,"id":2},"file_type":"t","data":null}])");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  // The missing id and path read as empty texts, and the null `data` reads as absent.
  EXPECT_EQ(read->front(), attachment("", "t", "n", "", 3));
}

TEST(AttachmentTest, MalformedListsFailWithTheReaderMessage) {
  // Each row pairs a text with the reader's message, without the prefix that the loop below adds.
  // The size rows mark the edges of the number rule: 14.0 is refused although it is whole, -0
  // counts as a floating point number, and 18446744073709551616, one above the limit, is read as a
  // floating point number and refused as such.
  static const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"([1])", "invalid type: integer `1`, expected struct Attachment"},
      {R"([{"file_type":"t","file_name":"n","file_size":1},"x"])",
       R"(invalid type: string "x", expected struct Attachment)"},
      {R"([{"file_name":"n","file_size":1}])", "missing field `file_type`"},
      {R"([{"file_type":"t","file_size":1}])", "missing field `file_name`"},
      {R"([{"file_type":"t","file_name":"n"}])", "missing field `file_size`"},
      {R"([{"file_type":"t","file_name":"n","file_size":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"file_type":"t","file_name":"n","file_size":1.5}])",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([{"file_type":"t","file_name":"n","file_size":"1"}])",
       R"(invalid type: string "1", expected u64)"},
      // Numbers and texts are written as the shared reader writes them.
      {R"([{"file_type":"t","file_name":"n","file_size":14.0}])",
       "invalid type: floating point `14.0`, expected u64"},
      {R"([{"file_type":"t","file_name":"n","file_size":-0}])",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"([{"file_type":"t","file_name":"n","file_size":18446744073709551616}])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"([{"file_type":"t","file_name":"n","file_size":"a\u001b\"b\u007f"}])",
       R"(invalid type: string "a\u{1b}\"b\u{7f}", expected u64)"},
      // Members are read in order: a bad value before the repeat is reported
      // first, a repeat is refused before its value is looked at.
      {R"([{"file_type":"t","file_name":"n","file_size":"x","file_size":1}])",
       R"(invalid type: string "x", expected u64)"},
      {R"([{"file_type":"t","file_name":"n","file_size":1,"file_size":"x"}])",
       "duplicate field `file_size`"},
      {R"([["f1","t","n","p",1]])", "invalid type: sequence, expected struct Attachment"},
      {R"([{"id":null,"file_type":"t","file_name":"n","file_size":1}])",
       "invalid type: null, expected a string"},
      {R"([{"file_type":"t","file_name":"n","file_size":1,"data":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"([{"file_type":"t","file_type":"u","file_name":"n","file_size":1}])",
       "duplicate field `file_type`"},
      {R"([{"file_type":"t","file_name":"n","file_size":1},)"
       R"({"id":"a","file_type":"t","file_name":"n","file_size":1,"id":"b"}])",
       "duplicate field `id`"},
  };
  // The JSON text is printed on failure, since the rows share one test and could not be told apart
  // otherwise.
  for (const auto& c : cases) {
    auto read = parse_message_attachments(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().kind(), CoreError::Kind::Validation);
    EXPECT_EQ(read.error().display(),
              std::string("Validation error: Invalid message attachments JSON: ") + c.error)
        << c.json;
  }
  // Text that is not JSON at all carries the parser's own description.
  for (const char* json : {"", "[", "[{}] x", "[\"\xff\"]"}) {
    // The four texts are empty, cut off, followed by extra characters, and holding a byte that is
    // not valid UTF-8. The check stops at "parse error", which leaves the rest of the wording to
    // the parser.
    auto read = parse_message_attachments(json);
    ASSERT_FALSE(read) << json;
    EXPECT_TRUE(read.error().message().starts_with("Invalid message attachments JSON: parse error"))
        << read.error().message();
  }
}

TEST(AttachmentTest, TextThatIsNotUtf8IsRefusedByTheWriter) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so the file name cannot be written as JSON text.
  // The writer has to report this as an error and not replace the byte.
  auto text = serialize_attachments({attachment("", "t", "bad \xff", "", 1)});
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("UTF-8"), std::string::npos) << text.error().display();
}

}  // namespace
}  // namespace tarsk::core
