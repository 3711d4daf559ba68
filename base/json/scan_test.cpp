#include "base/json/scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/compare.hpp"
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"

namespace tarsk::base::json {
namespace {

// The scanner reads a text exactly as `parse` does, or leaves it: every
// value it gives is `parse`'s own (each number's kind, -0.0, repeated keys,
// decoded escapes), every text `parse` refuses it leaves, and what it
// leaves though `parse` takes it is only what it cannot vouch for.
TEST(JsonScanner, ReadsAsParseReadsOrLeavesTheText) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const struct {
    std::string text;
    bool scanned;
  } cases[] = {
      // Numbers of every kind and at their limits.
      {R"([0, 7, -1, 18446744073709551615, -9223372036854775808, 1.5, -2.5e-3, 1E+2, 0.1e1])",
       true},
      {R"([18446744073709551616, -9223372036854775809, 123456789012345678901234])", true},
      {R"([-0, -0.0, 0, 0.0])", true},
      // Strings: escapes, surrogate pairs, multibyte UTF-8, an empty key,
      // repeated keys kept in order.
      {R"({"a\u0041\n\t\"\\\/\b\f\r": "\u00e9\ud83d\ude00\u0000", "": "x", "k": 1, "k": 2})", true},
      {"[\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \x7F\"]", true},
      {" \t\r\n{ \"a\" : [ true , false , null ] } \n", true},
      {nested(127), true},
      // What `parse` refuses.
      {nested(128), false},
      {"[\"\xFF\"]", false},
      {"[\"\xC0\x80\"]", false},          // overlong
      {"[\"\xED\xA0\x80\"]", false},      // a surrogate in UTF-8
      {"[\"\xF4\x90\x80\x80\"]", false},  // past U+10FFFF
      {"[\"\xE6\x97\"]", false},          // cut short
      {R"(["\ud800"])", false},
      {R"(["\udc00"])", false},
      {R"(["\ud800\u0041"])", false},
      {R"(["\x41"])", false},
      {R"(["\u12"])", false},
      {"[\"a\x01\"]", false},
      {"[\"a\"\x01]", false},
      {R"(["open)", false},
      {R"([01])", false},
      {R"([1.])", false},
      {R"([.5])", false},
      {R"([1e])", false},
      {R"([+1])", false},
      {R"([-])", false},
      {R"([1e400])", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({1:2})", false},
      {R"([nul])", false},
      {R"([1] [2])", false},
      {R"([1] x)", false},
      {"", false},
      // What `parse` takes but the scanner cannot vouch for: an exponent
      // of three digits, more than 200 digits before the point, a leading
      // byte-order mark.
      {"\xEF\xBB\xBF[1]", false},
      {R"([1e-400, 1e300])", false},
      {"[" + std::string(201, '1') + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const std::optional<Json> scanned = scan_whole_value(c.text);
    EXPECT_EQ(scanned.has_value(), c.scanned);
    const auto parsed = parse_without_quick_reading_for_testing(c.text);
    if (scanned) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_TRUE(identical(*scanned, *parsed)) << scanned->dump() << " / " << parsed->dump();
    }
  }
}

// The digits of a number are taken eight at a time: a run of every length
// ends where parse ends it, whatever byte follows (one from 0x8A on carries
// into the next byte of the word), in the integer, fraction and exponent;
// passed over without its value, the same text is taken or left alike.
TEST(JsonScanner, NumbersEndWhereTheirDigitsEnd) {
  static constexpr std::string_view kAfter[] = {"]",  ",1]",       " ]",    "x]",    "/]",
                                                ":]", "\xC3\xA9]", "\xFF]", "\x8A]", "\x80]"};
  for (std::size_t length = 1; length <= 21; ++length) {
    std::string digits;
    for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('1' + i % 9);
    for (const std::string_view after : kAfter) {
      for (const std::string& number : {digits, "-" + digits, "0." + digits,
                                        "1e" + digits.substr(0, 2), digits + "." + digits}) {
        const std::string text = "[" + number + std::string(after);
        SCOPED_TRACE(text);
        const std::optional<Json> scanned = scan_whole_value(text);
        const auto parsed = parse_without_quick_reading_for_testing(text);
        ASSERT_EQ(scanned.has_value(), parsed.has_value());
        Scanner skipping(text, kMaxDepth);
        EXPECT_EQ(skipping.skip_value(0) && skipping.at_end(), scanned.has_value());
        if (!scanned) continue;
        EXPECT_TRUE(identical(*scanned, *parsed)) << scanned->dump() << " / " << parsed->dump();
      }
    }
  }
}

// A string is looked at sixteen bytes a step, the last bytes of the text
// as the sixteen that end it: what it holds, at any offset, and the end of
// the text at any offset, read as parse reads them.
TEST(JsonScanner, StringsReadAsParseReadsThemWhereverTheirBytesFall) {
  static constexpr std::string_view kInside[] = {"",     "\\n",  "\\u00e9", "\\\\",     "\x01",
                                                 "\x1F", "\x7F", " ",       "\xC3\xA9", "\xFF",
                                                 "\xC3", "\\x",  "\t"};
  for (std::size_t before = 0; before <= 40; ++before) {
    for (const std::string_view inside : kInside) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
        const std::string string =
            "\"" + std::string(before, 'a') + std::string(inside) + std::string(after, 'b') + "\"";
        for (const std::string& text :
             {"[" + string + "]", "{" + string + ":1}", "{" + string + " : 1}",
              "[" + string + "," + string + "]", "[" + string.substr(0, string.size() - 1)}) {
          SCOPED_TRACE(text);
          const std::optional<Json> scanned = scan_whole_value(text);
          const auto parsed = parse_without_quick_reading_for_testing(text);
          ASSERT_EQ(scanned.has_value(), parsed.has_value());
          if (scanned) {
            EXPECT_TRUE(identical(*scanned, *parsed)) << scanned->dump();
          }
        }
      }
    }
  }
}

// A record read from an object or, with an array form, from an array of
// between its minimum and its number of fields; a known key given twice
// refused, unknown members handed over in order.
TEST(JsonScanner, ReadsRecordsAsTheRecordReaderDoes) {
  static constexpr std::array<std::string_view, 3> kKeys = {"a", "b", "c"};
  const struct {
    std::string_view text;
    std::size_t min_elements;
    bool read;
    std::string trace;
  } cases[] = {
      {R"({"b":1,"x":2,"a":3,"\u0063":4})", 1, true, "b x a c "},
      {R"({"a":1,"a":2})", 1, false, "a "},
      {R"(["p","q"])", 1, true, "a b "},
      {R"(["p","q"])", 2, true, "a b "},
      {R"([])", 1, false, ""},
      {R"(["p","q","r","s"])", 1, false, "a b c "},
      {R"(["p"])", quick::kNoArrayForm, false, ""},
      {R"("p")", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scanner scan(c.text, kMaxDepth);
    std::string trace;
    const bool read = scan_record(
        scan, 0, kKeys, c.min_elements,
        [&](std::size_t index, std::size_t depth) {
          trace += std::string(kKeys[index]) + " ";
          return scan.skip_value(depth);
        },
        [&](std::string_view key, std::size_t depth) {
          trace += std::string(key) + " ";
          return scan.skip_value(depth);
        });
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(trace, c.trace);
  }
}

// A record's usual order only tells a key sooner: every text reads as it
// reads without one, keys that start as an expected one does, white space,
// escapes, repeats, another order and texts cut near their end included.
TEST(JsonScanner, AUsualOrderReadsAsTheKeysAlone) {
  static constexpr std::array<std::string_view, 4> kKeys = {"ab", "abcd", "content",
                                                            "system_fingerprint"};
  static constexpr auto kUsual =
      usual_order(kKeys, std::to_array<std::string_view>(
                             {"ab", "x", "abcd", "system_fingerprint", "content", "usage"}));
  const struct {
    std::string_view text;
    bool read;
  } cases[] = {
      {R"({"ab":1,"x":2,"abcd":3,"system_fingerprint":4,"content":5,"usage":6})", true},
      {R"({"ab":1,"x":2,"abcd":3,"system_fingerprint":4,"content":5,"usage":null})", true},
      {R"({"abc":1,"ab":2,"abcde":3,"abcd":4})", true},
      {R"({"a":1,"b":2,"x":3})", true},
      {R"({"ab" :1,"x" : 2, "abcd":3})", true},
      {R"({"ab":1,"x":2})", true},
      {R"({"ab":1,"ab":2})", false},
      {R"({"ab":1,"ab":2})", false},
      {R"({"system_fingerprinT":1,"system_fingerprint_":2,"system_fingerprint":3})", true},
      {R"({"system_fingerprint":1,"content":2,"ab":3,"x":4,"abcd":5})", true},
      {R"({"content":1,"ab":2,"usage":3,"usagf":4})", true},
      {R"({"ab":1,"x":2,"usage":3,"usage":4})", true},
      {R"({"ab":1,"x":2,"usagf":null})", true},
      {R"({"ab":1,"x":2,"usage")", false},
      {R"({"ab":1,"x":2,"usag)", false},
      {R"({"ab":1,"x":2,"usage":)", false},
      {R"({"ab":1,"x":2,"abcd")", false},
      {R"({"usage":1})", true},
      {R"({"ab":1})", true},
      {R"({"ab")", false},
      {"{\"content\"\n:1}", true},
      {"{\"ab\":1,\"x\":2,\"ab\xC3\xA9\":3}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string traces[2];
    bool reads[2];
    std::size_t ends[2];
    for (int usual = 0; usual < 2; ++usual) {
      Scanner scan(c.text, kMaxDepth);
      std::string& trace = traces[usual];
      const auto on_member = [&](std::size_t index, std::size_t depth) {
        trace += std::string(kKeys[index]) + " ";
        return scan.skip_value(depth);
      };
      const auto on_unknown = [&](std::string_view key, std::size_t depth) {
        trace += "(" + std::string(key) + ") ";
        return scan.skip_value(depth);
      };
      reads[usual] = usual == 1 ? scan_record<kUsual>(scan, 0, kKeys, 1, on_member, on_unknown)
                                : scan_record(scan, 0, kKeys, 1, on_member, on_unknown);
      ends[usual] = scan.position();
    }
    EXPECT_EQ(reads[1], c.read);
    EXPECT_EQ(reads[0], reads[1]);
    EXPECT_EQ(traces[0], traces[1]);
    if (c.read) {
      EXPECT_EQ(ends[0], ends[1]);
    }
  }
}

}  // namespace
}  // namespace tarsk::base::json
