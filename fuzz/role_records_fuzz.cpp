// The readers of role records: the create and update inputs, the opening
// questions as the interface sends them, the versioned opening-questions
// column, the stored list columns, and a stored row turned into a role.
//
// Whatever the input:
//   - each reader gives a record or an error with a message;
//   - questions that read are validated into two texts, or refused with a
//     Validation error; the texts resolve back to exactly the questions kept
//     (trimmed, blank ones dropped), and validating those again gives the
//     same texts;
//   - a cleaned list encodes to text that decodes to the same list; the
//     strict and lenient list decoders agree where the strict one reads;
//   - the two opening-question columns (the input's first line and the rest)
//     resolve to questions or to the one Validation error, and never fail
//     when both are blank;
//   - a row built from the input's lines converts to a role whose JSON text
//     parses back as an object of 20 keys, or fails with a Validation error.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/entity/roles.hpp"
#include "core/repo/role/opening_questions.hpp"
#include "core/repo/role/role_repo.hpp"
#include "core/types/role/role_inputs.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::role_records_target {
namespace {

using namespace tarsk;
using base::json::Json;

bool blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

void check_questions(const std::vector<core::RoleOpeningQuestion>& questions) {
  auto texts = core::validate_opening_questions(questions);
  if (!texts) {
    FUZZ_CHECK(texts.error().kind() == core::CoreError::Kind::Validation);
    return;
  }
  // What validation keeps: both texts trimmed, blank titles gone, blank
  // questions dropped.
  std::vector<core::RoleOpeningQuestion> kept;
  for (const auto& question : questions) {
    core::RoleOpeningQuestion trimmed{
        std::string(base::unicode::trim_white_space(question.content)), std::nullopt};
    if (question.title && !blank(*question.title))
      trimmed.title = std::string(base::unicode::trim_white_space(*question.title));
    if (!trimmed.content.empty() || trimmed.title) kept.push_back(std::move(trimmed));
  }
  auto resolved = core::resolve_opening_questions(texts->legacy_json, texts->v2_json);
  FUZZ_CHECK(resolved.has_value());
  FUZZ_CHECK(*resolved == kept);
  auto again = core::validate_opening_questions(*resolved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->legacy_json == texts->legacy_json);
  FUZZ_CHECK(again->v2_json == texts->v2_json);
}

void check_list(const std::vector<std::string>& list) {
  const auto cleaned = core::role::normalize_string_list(list);
  auto encoded = core::role::encode_string_list(cleaned);
  if (encoded) {
    FUZZ_CHECK(core::role::decode_string_list(*encoded) == cleaned);
    auto strict = core::role::decode_context_binding_list(*encoded, "field");
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(*strict == cleaned);
  }
  const auto ids = core::role::normalize_context_binding_ids(list);
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  FUZZ_CHECK(seen.size() == ids.size());
  FUZZ_CHECK(ids.size() <= cleaned.size());
}

void check_value(const Json& value) {
  if (auto create = core::read_create_role_input(value)) {
    check_questions(create->opening_questions);
    check_list(create->tags);
    check_list(create->enabled_knowledge_base_ids);
  } else {
    FUZZ_CHECK(!create.error().message.empty());
  }
  if (auto update = core::read_update_role_input(value)) {
    if (update->opening_questions) check_questions(*update->opening_questions);
  } else {
    FUZZ_CHECK(!update.error().message.empty());
  }
  if (auto questions = core::read_opening_questions(value)) {
    check_questions(*questions);
  } else {
    FUZZ_CHECK(!questions.error().message.empty());
  }
}

void check_row(const std::vector<std::string_view>& lines) {
  const auto line = [&](std::size_t i) { return std::string(i < lines.size() ? lines[i] : ""); };
  core::RoleRow row;
  row.id = line(0);
  row.opening_questions_json = line(1);
  row.opening_questions_v2_json = line(2);
  row.tags_json = line(3);
  row.avatar = line(4);
  row.enabled_knowledge_base_ids_json = line(5).empty() ? "[]" : line(5);
  row.enabled_memory_namespace_ids_json = line(6).empty() ? "[]" : line(6);
  row.temperature = static_cast<double>(line(7).size()) * 1e37;
  auto role = core::role::role_from_model(row);
  if (!role) {
    FUZZ_CHECK(role.error().kind() == core::CoreError::Kind::Validation);
    return;
  }
  FUZZ_CHECK(role->avatar_type == "url" || role->avatar_type == "emoji");
  auto written = base::json::parse(core::role_json_text(*role));
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(written->is_object());
  FUZZ_CHECK(written->size() == 20);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(role_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto value = base::json::parse(text)) {
    check_value(*value);
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) check_value(member);
    }
  }

  (void)core::parse_opening_questions_v2(text);
  const auto lenient = core::role::decode_string_list(text);
  if (auto strict = core::role::decode_context_binding_list(text, "field")) {
    FUZZ_CHECK(*strict == lenient);
  } else {
    FUZZ_CHECK(lenient.empty());
  }

  // The two opening-question columns: the first line and the rest.
  const std::size_t newline = text.find('\n');
  const std::string_view legacy = text.substr(0, newline);
  const std::optional<std::string> versioned =
      newline == std::string_view::npos ? std::nullopt
                                        : std::optional<std::string>(text.substr(newline + 1));
  auto resolved = core::resolve_opening_questions(legacy, versioned);
  if (!resolved) {
    FUZZ_CHECK(resolved.error().display() == "Validation error: opening questions JSON is invalid");
    FUZZ_CHECK(!(blank(legacy) && (!versioned || blank(*versioned))));
  }

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  check_row(lines);
  return 0;
}

}  // namespace tarsk::fuzz::role_records_target
