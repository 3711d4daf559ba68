// The strict JSON reader, the lenient one, the writers and the typed readers.
//
// Whatever the input: the strict reader gives a value or its error text; a
// value it gives is also read by the lenient reader (which refuses less),
// and reads back from its compact and indented texts as the same value with
// the same compact text (number kinds and repeated keys kept). The quick
// reading of plain objects gives the strict reader's value or nothing. The
// streamed reading (`parse_streamed`, for the key "m" and for the first
// top-level key) fails exactly as the strict one, and its value with the
// elements it handed over put back is the strict reader's value. The typed
// readers and the message helpers take any value without failing hard.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/read.hpp"
#include "base/json/value.hpp"
#include "fuzz/fuzz_check.hpp"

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

// What a streamed parse hands over: the elements of each array, in order.
class CollectingSink final : public json::ArrayElementSink {
 public:
  void begin() override { arrays.emplace_back(); }
  void element(Json&& value) override { arrays.back().push_back(std::move(value)); }
  std::vector<std::vector<Json>> arrays;
};

using Members = Json::object_t::Container;

// The streamed reading for `key` against the strict value (or its error).
void check_streamed(std::string_view text, const std::string& key,
                    const json::ReadResult<Json>& strict) {
  CollectingSink sink;
  auto streamed = json::parse_streamed(text, key, sink);
  FUZZ_CHECK(streamed.has_value() == strict.has_value());
  if (!strict) {
    FUZZ_CHECK(streamed.error().message == strict.error().message);
    return;
  }
  Json rebuilt = std::move(*streamed);
  std::size_t next = 0;
  if (rebuilt.is_object()) {
    for (auto& [name, member] : static_cast<Members&>(rebuilt.get_ref<Json::object_t&>())) {
      if (name != key || !member.is_array()) continue;
      FUZZ_CHECK(member.empty());
      FUZZ_CHECK(next < sink.arrays.size());
      for (auto& element : sink.arrays[next]) member.push_back(std::move(element));
      ++next;
    }
  }
  FUZZ_CHECK(next == sink.arrays.size());
  FUZZ_CHECK(json::compact(rebuilt) == json::compact(*strict));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarsk::fuzz::as_text(data, size);
  (void)json::quote_text(text);

  auto lenient = json::parse_lenient(text);
  auto strict = json::parse(text);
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
  check_streamed(text, "m", strict);
  if (strict && strict->is_object() && !strict->empty())
    check_streamed(text, strict->begin().key(), strict);
  if (!strict) {
    FUZZ_CHECK(!strict.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(lenient.has_value());

  const Json& value = *strict;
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
