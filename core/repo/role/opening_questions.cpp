/*
 * Serializes one checked list of questions into two JSON texts, and later chooses which of the two
 * to believe. Validation normalizes and checks first, then writes both texts from the same kept
 * list, so they agree when stored together. Reading parses each text independently into an
 * optional list, then compares the lists or falls back from one to the other. Helpers that reject
 * the versioned text log the reason themselves; the resolver logs the choice it made.
 */
#include "core/repo/role/opening_questions.hpp"

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/text.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;

// Counted in code points on the trimmed title, so 80 two-byte letters pass although they take 160
// bytes.
constexpr std::size_t kMaxTitleCharacters = 80;
// Written into each versioned text and compared on reading. Changing it makes rows stored with 2
// count as an unknown version, so they would show their legacy contents without titles.
constexpr std::uint32_t kOpeningQuestionsVersion = 2;

constexpr auto kOpeningQuestionsV2Table = json::record_table<OpeningQuestionsV2>(
    "OpeningQuestionsV2",
    {
        json::member<&OpeningQuestionsV2::version, json::read_u32>({"version", true}),
        json::member<&OpeningQuestionsV2::items, read_opening_questions>({"items", true}),
    });

CoreError invalid_question_text(const base::unicode::Utf8Error& error) {
  return CoreError::validation("Invalid role list JSON: " + error.message());
}

bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

void warn_questions(std::string_view message) {
  base::log::warn(kOpeningQuestionsLogTarget, "{}", message);
}

// The legacy column's strings, or none when it is not an array of strings.
std::optional<std::vector<std::string>> read_legacy_questions(std::string_view text) {
  std::vector<std::string> contents;
  auto read = json::read_text(text, [&](const json::Json& value) {
    return json::assign(contents, value, json::read_string_list);
  });
  // The parse error is dropped here; the resolver only needs to know that the text was unusable.
  if (!read) return std::nullopt;
  return contents;
}

// The versioned column's questions when they are usable, logging why not.
std::optional<std::vector<RoleOpeningQuestion>> read_versioned_questions(std::string_view text) {
  auto record = parse_opening_questions_v2(text);
  if (!record) {
    warn_questions("invalid opening questions v2 JSON: " + record.error().message);
    return std::nullopt;
  }
  // Compared after the whole record has been read, so a text of another version whose items do not
  // parse is logged as invalid JSON, not as an unknown version.
  if (record->version != kOpeningQuestionsVersion) {
    base::log::warn(kOpeningQuestionsLogTarget, "{}",
                    base::log::log_line("unknown opening questions v2 version; ignoring v2 column",
                                        {{"version", std::uint64_t{record->version}}}));
    return std::nullopt;
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(record->items);
}

std::vector<RoleOpeningQuestion> untitled(std::vector<std::string> contents) {
  std::vector<RoleOpeningQuestion> questions;
  questions.reserve(contents.size());
  for (auto& content : contents) questions.push_back({std::move(content), std::nullopt});
  return questions;
}

// Whether the versioned questions carry exactly the legacy contents.
bool projects_onto(const std::vector<RoleOpeningQuestion>& versioned,
                   const std::vector<std::string>& legacy) {
  // Keeps the index below in range for both lists. Titles are not compared, since the legacy list
  // has none, and contents must match exactly: "a " and "a" differ.
  if (versioned.size() != legacy.size()) return false;
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    if (versioned[i].content != legacy[i]) return false;
  }
  return true;
}

}  // namespace

Result<OpeningQuestionTexts> validate_opening_questions(
    const std::vector<RoleOpeningQuestion>& questions) {
  std::vector<RoleOpeningQuestion> kept;
  for (const auto& question : questions) {
    RoleOpeningQuestion normalized{std::string(base::unicode::trim_white_space(question.content)),
                                   std::nullopt};
    if (question.title) {
      const std::string_view title = base::unicode::trim_white_space(*question.title);
      if (!title.empty()) normalized.title = std::string(title);
    }
    // Comes before the title checks, so a question of blanks vanishes silently, while one with a
    // title "T" and blank content goes on and fails below.
    if (normalized.content.empty() && !normalized.title) continue;
    if (normalized.title) {
      const std::string& title = *normalized.title;
      // The title is already trimmed, so "T\n" passes as "T" and only a line break inside the text
      // is refused.
      if (title.find_first_of("\n\r") != std::string::npos)
        return std::unexpected(
            CoreError::validation("opening question title cannot contain newlines"));
      if (base::unicode::count_code_points(title) > kMaxTitleCharacters)
        return std::unexpected(CoreError::validation("opening question title is too long"));
      if (normalized.content.empty())
        return std::unexpected(CoreError::validation("opening question content cannot be empty"));
    }
    kept.push_back(std::move(normalized));
  }

  // A second pass over the whole list: a title error in a later question is therefore reported
  // ahead of bad UTF-8 in an earlier one. The writers below rely on it having run.
  for (const auto& question : kept) {
    if (auto valid = base::unicode::validate_utf8(question.content); !valid)
      return std::unexpected(invalid_question_text(valid.error()));
    if (question.title) {
      if (auto valid = base::unicode::validate_utf8(*question.title); !valid)
        return std::unexpected(invalid_question_text(valid.error()));
    }
  }

  // Both texts walk the same list in the same order; that is what lets projects_onto succeed when
  // they are read back.
  json::JsonTextWriter legacy;
  legacy.begin_array();
  for (const auto& question : kept) legacy.string(question.content);
  legacy.end_array();

  json::JsonTextWriter versioned;
  versioned.begin_object();
  versioned.key("version");
  versioned.number_unsigned(kOpeningQuestionsVersion);
  versioned.key("items");
  versioned.begin_array();
  for (const auto& question : kept) write_opening_question(question, versioned);
  versioned.end_array();
  versioned.end_object();

  return OpeningQuestionTexts{legacy.take(), versioned.take()};
}

json::ReadResult<OpeningQuestionsV2> parse_opening_questions_v2(std::string_view text) {
  OpeningQuestionsV2 record;
  auto read = json::read_text(text, [&](const json::Json& value) {
    return kOpeningQuestionsV2Table.read_into(value, record);
  });
  if (!read) return std::unexpected(std::move(read).error());
  return record;
}

Result<std::vector<RoleOpeningQuestion>> resolve_opening_questions(
    std::string_view legacy_json, const std::optional<std::string>& v2_json) {
  // Kept apart from the parsed list because an empty optional alone cannot tell a blank column
  // from an unreadable one, and the warnings and the final error depend on that.
  const bool legacy_blank = is_blank(legacy_json);
  std::optional<std::vector<std::string>> legacy;
  if (!legacy_blank) legacy = read_legacy_questions(legacy_json);

  const bool versioned_absent = !v2_json || is_blank(*v2_json);
  std::optional<std::vector<RoleOpeningQuestion>> versioned;
  if (!versioned_absent) versioned = read_versioned_questions(*v2_json);

  if (legacy && versioned) {
    if (projects_onto(*versioned, *legacy)) return std::move(*versioned);
    warn_questions("opening questions v2 projection mismatch; using legacy content");
    return untitled(std::move(*legacy));
  }
  if (versioned) {
    if (!legacy_blank) warn_questions("opening questions legacy JSON invalid; recovering from v2");
    return std::move(*versioned);
  }
  if (legacy) {
    // A versioned text that was present but rejected has already logged its reason, so this case
    // gives two warnings in a row.
    if (!versioned_absent)
      warn_questions("opening questions v2 JSON ignored; using legacy content");
    return untitled(std::move(*legacy));
  }
  // Neither list exists here. Legacy "" without a versioned text is simply a role without
  // questions, but legacy "" with the versioned text "nope" is an error, so that damaged data is
  // not shown as an empty list.
  if (legacy_blank && versioned_absent) return std::vector<RoleOpeningQuestion>{};
  return std::unexpected(CoreError::validation("opening questions JSON is invalid"));
}

}  // namespace tarsk::core
