// The strict JSON reader, the lenient one, the writers and the typed readers.
//
// Whatever the input: the strict reader gives a value or its error text; a
// value it gives is also read by the lenient reader (which refuses less),
// and reads back from its compact and indented texts as the same value with
// the same compact text (number kinds and repeated keys kept). The quick
// reading of plain objects gives the strict reader's value or nothing, and
// the strict reader gives the same with its simdjson reading as without it
// (the same value, down to each number's kind, or the same error), and the
// one-pass scanner gives that value or nothing. The
// streamed reading (whole and in pieces of 1 and 7 bytes, handing over the
// top-level array's elements and those of the first members "a",
// "messages" and the object's first key, or those of every member "m" and
// every member with the first key) gives the strict reader's value with its
// elements put back, or the strict reader's error text. The record reader
// over simdjson's document hands over the members the record reader hands
// over from the built value. The typed readers and the message helpers take
// any value without failing hard.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/compare.hpp"
#include "base/json/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/quick.hpp"
#include "base/json/read.hpp"
#include "base/json/scan.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"
#include "tests/support/json_values.hpp"

namespace tarsk::fuzz::json_target {
namespace {

using tarsk::base::json::Json;
namespace json = tarsk::base::json;

constexpr std::array<std::string_view, 3> kNames = {"compact", "standard", "spacious"};
constexpr json::Field kFields[] = {{"name", true}, {"size", false, "len"}, {"tags"}};
constexpr json::RecordShape kShape = {"Sample", kFields};

// The typed readers over one value and everything below it.
void read_everything(const Json& value, int depth) {
  (void)json::describe(value);
  (void)json::read_string(value);
  (void)json::read_bool(value);
  (void)json::read_u8(value);
  (void)json::read_u16(value);
  (void)json::read_u32(value);
  (void)json::read_u64(value);
  (void)json::read_i32(value);
  (void)json::read_i64(value);
  (void)json::read_f32(value);
  (void)json::read_f64(value);
  (void)json::read_string_list(value);
  (void)json::read_flag_map(value);
  (void)json::read_choice(value, kNames);
  (void)json::read_record(value, kShape, [](std::size_t field, const Json& member) {
    std::string name;
    std::uint32_t size = 0;
    std::vector<std::string> tags;
    if (field == 1) return json::assign(size, member, json::read_u32);
    if (field == 2) return json::assign(tags, member, json::read_string_list);
    return json::assign(name, member, json::read_string);
  });
  if (value.is_number_float()) (void)json::float_text(value.get<double>());
  if (value.is_string()) (void)json::quote_text(value.get_ref<const std::string&>());
  if (depth > 3) return;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) read_everything(element, depth + 1);
  }
}

// What a record reader was handed: each known member's index and compact
// text, and each unknown member's key, in order.
using MemberTrace = std::vector<std::pair<std::size_t, std::string>>;
constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

// The record reader over simdjson's document (quick::read_record), and the
// one over the one-pass scanner (scan_record), give what read_record gives
// over the built value: the same outcome and, when both
// read the record, the same members handed over in the same order; with and
// without an array form.
void read_records_both_ways(std::string_view text, const Json& value) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool document = parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS;
  const bool zero_may_be_negative = json::quick::may_hold_negative_zero(text);
  static constexpr std::array<std::string_view, 3> kKeys = {"a", "b", "c"};
  static constexpr json::Field kRecordFields[] = {{"a"}, {"b"}, {"c"}};
  for (const bool positional : {true, false}) {
    MemberTrace direct, built;
    bool decided = true;
    const bool direct_read =
        document &&
        json::quick::read_record(
            root, kKeys, positional ? 2 : json::quick::kNoArrayForm,
            [&](std::size_t index, simdjson::dom::element member) {
              Json member_value;
              decided = decided && json::quick::to_json(member, zero_may_be_negative, member_value);
              direct.emplace_back(index, json::compact(member_value));
              return true;
            },
            [&](std::string_view key, simdjson::dom::element) {
              direct.emplace_back(kUnknown, std::string(key));
              return true;
            });
    json::RecordShape shape{"Record", kRecordFields, positional};
    shape.min_elements = 2;
    const auto built_read = json::read_record(
        value, shape,
        [&](std::size_t index, const Json& member) -> json::ReadResult<void> {
          built.emplace_back(index, json::compact(member));
          return {};
        },
        [&](std::string_view key, const Json&) -> json::ReadResult<void> {
          built.emplace_back(kUnknown, std::string(key));
          return {};
        });
    // The one-pass scanner's record reader, over a text it reads whole,
    // does the same.
    if (json::scan_whole_value(text)) {
      MemberTrace scanned;
      json::Scanner scan(text, json::kMaxDepth);
      const bool scan_read = json::scan_record(
          scan, 0, kKeys, positional ? 2 : json::quick::kNoArrayForm,
          [&](std::size_t index, std::size_t depth) {
            Json member_value;
            if (!scan.value(depth, member_value)) return false;
            scanned.emplace_back(index, json::compact(member_value));
            return true;
          },
          [&](std::string_view key, std::size_t depth) {
            scanned.emplace_back(kUnknown, std::string(key));
            return scan.skip_value(depth);
          });
      FUZZ_CHECK(scan_read == built_read.has_value());
      if (scan_read) FUZZ_CHECK(scanned == built);
    }
    if (!document || !decided) continue;
    FUZZ_CHECK(direct_read == built_read.has_value());
    if (direct_read) FUZZ_CHECK(direct == built);
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(json)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarsk::fuzz::as_text(data, size);
  (void)json::quote_text(text);

  auto lenient = json::parse_lenient(text);
  auto strict = json::parse(text);
  {
    auto without = json::parse_without_quick_reading_for_testing(text);
    FUZZ_CHECK(without.has_value() == strict.has_value());
    if (strict) {
      FUZZ_CHECK(json::identical(*strict, *without));
    } else {
      FUZZ_CHECK(without.error().message == strict.error().message);
    }
    if (auto quick = json::parse_quickly(text))
      FUZZ_CHECK(strict && json::identical(*quick, *strict));
    // The one-pass scanner gives the strict reader's value or nothing,
    // and nothing for every text the strict reader refuses.
    if (auto scanned = json::scan_whole_value(text))
      FUZZ_CHECK(strict && json::identical(*scanned, *strict));
  }
  // The quick reading of plain objects gives the strict reader's value (the
  // same members, in order, of the same kinds) or nothing.
  if (auto plain = json::parse_plain_object(text)) {
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(*plain == *strict);
    FUZZ_CHECK(plain->size() == strict->size());
    auto other = strict->begin();
    for (const auto& member : plain->items()) {
      FUZZ_CHECK(member.key() == other.key());
      FUZZ_CHECK(member.value().type() == other.value().type());
      ++other;
    }
  }
  json::StreamShape shapes[] = {{true, {"a", "messages"}, false}, {false, {"m"}, true}};
  if (strict && strict->is_object() && !strict->empty()) {
    for (auto& shape : shapes) shape.member_arrays.push_back(strict->begin().key());
  }
  for (const auto& shape : shapes) {
    for (std::size_t piece : {0u, 1u, 7u}) {
      auto streamed = tarsk::testing::streamed_and_put_back(text, shape, piece);
      FUZZ_CHECK(streamed.has_value() == strict.has_value());
      if (!strict) {
        FUZZ_CHECK(streamed.error().message == strict.error().message);
      } else {
        FUZZ_CHECK(json::compact(*streamed) == json::compact(*strict));
      }
    }
  }
  if (!strict) {
    FUZZ_CHECK(!strict.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(lenient.has_value());

  const Json& value = *strict;
  read_records_both_ways(text, value);
  const std::string compact = json::compact(value);
  auto strict_compact = json::compact_strict(value);
  // The reader takes only well-formed UTF-8, so the strict writer never refuses.
  FUZZ_CHECK(strict_compact.has_value());
  FUZZ_CHECK(*strict_compact == compact);

  auto again = json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  FUZZ_CHECK(json::compact(*again) == compact);

  auto pretty = json::parse(json::pretty(value, 3));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(json::compact(*pretty) == compact);

  // Merging repeated keys is idempotent and keeps what the lenient reader sees.
  const Json merged = json::read_any(value);
  FUZZ_CHECK(json::read_any(merged) == merged);
  FUZZ_CHECK(merged == json::read_any(*lenient));

  read_everything(value, 0);
  return 0;
}

}  // namespace tarsk::fuzz::json_target
