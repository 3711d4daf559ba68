/*
 * Writes roles and opening questions as JSON, reads opening questions from the interface's two
 * accepted forms, and narrows stored sampling values to 32 bits. The write functions are templates
 * over the writer, so JSON text and JSON trees get the same keys in the same order. The text
 * functions create a writer, pass it through those templates and take the result. Reading tries a
 * plain string before an object and replaces the cause of any failure with one fixed message.
 */
#include "core/types/role/role.hpp"

#include <cmath>
#include <limits>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = base::json::Json;

template <typename Writer>
void write_optional_text(const std::optional<std::string>& text, Writer& out) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// An empty list is written as `[]`, not null, so list members keep their type for the receiver.
template <typename Writer>
void write_text_list(const std::vector<std::string>& list, Writer& out) {
  out.begin_array();
  for (const auto& text : list) out.string(text);
  out.end_array();
}

// JSON has no infinity or NaN, so those become null, like an absent value. Widening 0.7f directly
// would give about 0.699999988; `f32_as_double` is used so that the output reads 0.7.
template <typename Writer>
void write_sampling_value(const std::optional<float>& value, Writer& out) {
  if (value && std::isfinite(*value)) {
    out.number_float(json::f32_as_double(*value));
  } else {
    out.null();
  }
}

// The object form of a question as the interface sends it.
struct WireQuestionItem {
  // Held as received; trimming and the blank check happen in `read_opening_question`.
  std::optional<std::string> title;
  std::string content;
};

// `content` is required and `title` is not, so an object with just a title is refused.
constexpr auto kWireItemTable = json::record_table<WireQuestionItem>(
    "Item",
    {
        json::member<&WireQuestionItem::title, json::read_optional_string>({"title"}),
        json::member<&WireQuestionItem::content, json::read_string>({"content", true}),
    },
    /*positional=*/false);

}  // namespace

// `title` is written even when absent, as null, so each question has the same two keys.
template <typename Writer>
void write_opening_question(const RoleOpeningQuestion& question, Writer& out) {
  out.begin_object();
  out.key("title");
  write_optional_text(question.title, out);
  out.key("content");
  out.string(question.content);
  out.end_object();
}

// The calls below fix the key order of the output. Each key must be followed by exactly one value,
// so a new member needs its pair inserted together.
template <typename Writer>
void write_role(const Role& role, Writer& out) {
  out.begin_object();
  out.key("id");
  out.string(role.id);
  out.key("name");
  out.string(role.name);
  out.key("description");
  write_optional_text(role.description, out);
  out.key("system_prompt");
  out.string(role.system_prompt);
  out.key("opening_message");
  write_optional_text(role.opening_message, out);
  out.key("opening_questions");
  out.begin_array();
  for (const auto& question : role.opening_questions) write_opening_question(question, out);
  out.end_array();
  out.key("tags");
  write_text_list(role.tags, out);
  out.key("avatar");
  write_optional_text(role.avatar, out);
  out.key("avatar_type");
  write_optional_text(role.avatar_type, out);
  out.key("avatar_value");
  write_optional_text(role.avatar_value, out);
  out.key("temperature");
  write_sampling_value(role.temperature, out);
  out.key("top_p");
  write_sampling_value(role.top_p, out);
  out.key("enabled_mcp_server_ids");
  write_text_list(role.enabled_mcp_server_ids, out);
  out.key("enabled_skill_names");
  write_text_list(role.enabled_skill_names, out);
  out.key("enabled_knowledge_base_ids");
  write_text_list(role.enabled_knowledge_base_ids, out);
  out.key("enabled_memory_namespace_ids");
  write_text_list(role.enabled_memory_namespace_ids, out);
  out.key("source_kind");
  out.string(role.source_kind);
  out.key("source_ref");
  write_optional_text(role.source_ref, out);
  out.key("created_at");
  out.number_integer(role.created_at);
  out.key("updated_at");
  out.number_integer(role.updated_at);
  out.end_object();
}

// The template bodies live in this source file, so other sources can link only against the
// instances listed here. A further writer type needs its own pair of lines.
template void write_opening_question(const RoleOpeningQuestion&, json::JsonTextWriter&);
template void write_opening_question(const RoleOpeningQuestion&, json::JsonTreeWriter&);
template void write_role(const Role&, json::JsonTextWriter&);
template void write_role(const Role&, json::JsonTreeWriter&);

std::string role_json_text(const Role& role) {
  json::JsonTextWriter out;
  write_role(role, out);
  return out.take();
}

// One writer serves the whole array, so each role is appended in list order, and no roles gives
// `[]`.
std::string roles_json_text(const std::vector<Role>& roles) {
  json::JsonTextWriter out;
  out.begin_array();
  for (const auto& role : roles) write_role(role, out);
  out.end_array();
  return out.take();
}

float narrow_sampling_value(double value) {
  // Beyond this a double rounds to an infinity (ties go to the even
  // neighbour, which is the infinity, since FLT_MAX's last digit is odd).
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  // NaN is handled first because it compares false with any limit and would slip past the range
  // test below.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  // Converting a double outside the float range is undefined in C++, so these values never reach
  // the cast. 3.4028235e38 lies just above the largest float but below the rounding limit and
  // gives the largest float; 1e39 gives infinity.
  if (magnitude > std::numeric_limits<float>::max()) {
    const float limit = magnitude < kRoundsToInfinity ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity();
    // The comparison used the magnitude, so the sign is put back here: -1e39 becomes negative
    // infinity.
    return std::signbit(value) ? -limit : limit;
  }
  return static_cast<float>(value);
}

json::ReadResult<RoleOpeningQuestion> read_opening_question(const Json& value) {
  // The string form first, then the object form (which refuses every other
  // kind of value).
  if (auto text = json::read_string(value))
    return RoleOpeningQuestion{std::move(*text), std::nullopt};
  auto item = kWireItemTable.read(value);
  // Drops the table's own error, so a missing `content`, a repeated key and a number all report
  // the same text.
  if (!item) return std::unexpected(json::ReadError{std::string(kOpeningQuestionWireError)});
  // `content` comes first in this struct but second in the wire struct; the initializer follows
  // the order of `RoleOpeningQuestion`.
  RoleOpeningQuestion question{std::move(item->content), std::nullopt};
  if (item->title) {
    // The trimmed title is a view into `item`, so it is copied into the question before `item`
    // goes away. "  Hi " becomes "Hi", and a title of spaces leaves the question without one.
    const std::string_view title = base::unicode::trim_white_space(*item->title);
    if (!title.empty()) question.title = std::string(title);
  }
  return question;
}

json::ReadResult<std::vector<RoleOpeningQuestion>> read_opening_questions(const Json& value) {
  // The function above reads each element, so strings and objects may be mixed in one array.
  return json::read_list(value, read_opening_question);
}

}  // namespace tarsk::core
