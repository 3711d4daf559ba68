#include "base/json/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace tarsk::base::json {
namespace {

// Every kind of call (plain keys first in an object and after others),
// nested and empty containers, separators after each kind of value, escapes
// and bad UTF-8 in keys and values.
template <typename Writer>
void write_sample(Writer& out) {
  out.begin_object();
  out.key("s");
  out.string("a\"b\\c\n\x01/caf\xc3\xa9");
  out.key("bad\xff");
  out.string("x\xe4\xb8");
  out.key("empty");
  out.begin_object();
  out.end_object();
  out.key("list");
  out.begin_array();
  out.begin_array();
  out.end_array();
  out.boolean(true);
  out.null();
  out.number_unsigned(std::numeric_limits<std::uint64_t>::max());
  out.number_integer(-7);
  out.number_float(0.7);
  out.number_float(14.0);
  out.number_float(1e300);
  out.number_float(std::nan(""));
  out.begin_object();
  out.plain_key("k");
  out.boolean(false);
  out.end_object();
  out.value(Json{{"v", Json::array({1, "t"})}});
  out.end_array();
  out.plain_key("last");
  out.value(Json());
  out.end_object();
}

// Strings are scanned eight bytes at a time where nothing needs escaping:
// each character that does (and each non-ASCII or malformed sequence) is
// placed at every offset of a block, near both ends of the text, and must
// come out exactly as the library writes it.
TEST(JsonWriter, EscapesAtEveryOffsetOfAScannedBlock) {
  const std::vector<std::string> specials = {
      "\"",      "\\", "\n",       "\t",           std::string(1, '\0'), "\x1f",
      "\x7f",    " ",  "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",   "\xff",
      "\xe4\xb8"};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after :
           {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{100}}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'z');
        const Json value(text);
        EXPECT_EQ(compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << before << " + " << after;
      }
    }
  }
}

TEST(JsonWriter, PlainKeysAndValuesOfEveryLength) {
  for (std::size_t length = 0; length < 130; ++length) {
    const std::string text(length, 'k');
    JsonTextWriter writer;
    writer.begin_object();
    writer.key(text);
    writer.string(text);
    writer.key(text + "2");
    writer.null();
    writer.end_object();
    Json expected = Json::object();
    expected[text] = text;
    expected[text + "2"] = nullptr;
    EXPECT_EQ(writer.text(), expected.dump()) << length;
  }
}

TEST(JsonWriter, TextAndTreeWritersGiveTheSameBytes) {
  JsonTextWriter text;
  write_sample(text);
  JsonTreeWriter tree;
  write_sample(tree);
  const std::string expected =
      "{\"s\":\"a\\\"b\\\\c\\n\\u0001/caf\xc3\xa9\",\"bad\xef\xbf\xbd\":\"x\xef\xbf\xbd\","
      "\"empty\":{},\"list\":[[],true,null,18446744073709551615,-7,0.7,14.0,1e+300,null,"
      "{\"k\":false},{\"v\":[1,\"t\"]}],\"last\":null}";
  EXPECT_EQ(text.text(), expected);
  EXPECT_EQ(compact(tree.take()), expected);
}

TEST(JsonWriter, IndentedTextIsThePrettyFormOfTheTree) {
  for (unsigned indent : {1u, 2u, 4u}) {
    JsonTextWriter text = JsonTextWriter::indented(indent);
    write_sample(text);
    JsonTreeWriter tree;
    write_sample(tree);
    EXPECT_EQ(text.text(), pretty(tree.take(), indent)) << indent;
  }
  JsonTextWriter lone = JsonTextWriter::indented(2);
  lone.begin_array();
  lone.end_array();
  EXPECT_EQ(lone.text(), "[]");
}

TEST(JsonWriter, WritesLoneValuesAndReusesStorage) {
  JsonTextWriter text(std::string("left over"));
  text.string("only");
  EXPECT_EQ(text.take(), "\"only\"");
  JsonTreeWriter tree;
  EXPECT_TRUE(tree.take().is_null());
  tree.number_unsigned(3);
  EXPECT_EQ(compact(tree.take()), "3");
}

}  // namespace
}  // namespace tarsk::base::json
