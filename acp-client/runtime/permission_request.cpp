/*
 * Works out what the user sees of a permission request and refuses requests that are malformed or
 * too large. The functions read two views of the same data: the typed request, and its JSON form,
 * which also carries top-level members the typed request has no field for. That is why several
 * lookups try a camelCase path first and a snake_case one after it. Nothing is kept between calls,
 * but is_qwen_questionnaire must have returned true before read_qwen_questionnaire runs.
 */
#include "acp-client/runtime/permission_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "acp-client/runtime/answer_validation.hpp"
#include "base/json/pointer.hpp"
#include "base/json/read.hpp"
#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

// Inclusive limits: 100 options pass, 101 fail. The error messages spell out 100 and 64 as literal
// text and must be changed along with the constants.
constexpr std::size_t kMaxPermissionOptions = 100;
constexpr std::size_t kMaxOptionIdCharacters = 256;
constexpr std::size_t kMaxQwenQuestions = 64;
constexpr std::size_t kMaxQwenOptions = 100;
// The order matters: permission_request_title takes the first of these that holds text, so a
// prompt beats a description.
constexpr std::array<const char*, 4> kPermissionMetaTexts = {"title", "prompt", "description",
                                                             "tool"};

// The result points into the form, so it must not outlive it; a value of another type counts as
// missing.
const Json* form_pointer_text(const Json& form, std::string_view pointer) {
  const Json* found = base::json::find_pointer(form, pointer);
  return found != nullptr && found->is_string() ? found : nullptr;
}

// The pointer's value, else the second pointer's when the first is absent.
const Json* form_first_present(const Json& form, std::string_view first, std::string_view second) {
  // Presence decides, not type: a number at the first pointer still wins, and the second is not
  // tried.
  const Json* value = base::json::find_pointer(form, first);
  return value != nullptr ? value : base::json::find_pointer(form, second);
}

// Lets differently spelled kinds compare equal. For "acp/Switch-Mode" the last separator is at
// index 3, so four characters are cut, the dash is skipped and "switchmode" remains. A kind ending
// in a separator gives an empty string.
std::string normalize_tool_kind(std::string_view kind) {
  const auto at = kind.find_last_of("#/:");
  if (at != std::string_view::npos) kind.remove_prefix(at + 1);
  std::string out;
  for (char c : kind) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += base::unicode::ascii_lower(c);
  }
  return out;
}

bool codex_plan_review(const Json& form) {
  const Json* kind = form_pointer_text(form, "/_meta/codex/kind");
  return kind != nullptr && base::unicode::equals_ignoring_ascii_case(
                                kind->get_ref<const std::string&>(), "plan_review");
}

std::string_view interaction_kind_of(schema::PermissionOptionKind kind) {
  switch (kind) {
    case schema::PermissionOptionKind::AllowOnce:
      return "AllowOnce";
    case schema::PermissionOptionKind::AllowAlways:
      return "AllowAlways";
    case schema::PermissionOptionKind::RejectOnce:
      return "RejectOnce";
    case schema::PermissionOptionKind::RejectAlways:
      return "RejectAlways";
  }
  return "AllowOnce";
}

}  // namespace

std::expected<void, std::string> validate_permission_request(
    const ExtendedRequestPermissionRequest& request) {
  if (request.options.empty() || request.options.size() > kMaxPermissionOptions) {
    return std::unexpected(
        std::string("permission request must contain between 1 and 100 options"));
  }
  // Holds views into the request's own ids, which outlive the set, so no id is copied.
  std::set<std::string_view> seen;
  for (const auto& option : request.options) {
    // Trimming serves only the blank test. The id itself stays as sent, so "a" and "a " are two
    // different ids to the duplicate check.
    if (base::unicode::trim_white_space(option.option_id).empty() ||
        base::unicode::trim_white_space(option.name).empty() ||
        scalar_count(option.option_id) > kMaxOptionIdCharacters ||
        scalar_count(option.name) > kClientSafetyLimit) {
      return std::unexpected(std::string("permission option id and name must not be empty"));
    }
    if (!seen.insert(option.option_id).second) {
      return std::unexpected(fmt::format("duplicate permission option id `{}`", option.option_id));
    }
  }
  if (request.meta && request.meta->get().is_object()) {
    for (const char* key : kPermissionMetaTexts) {
      auto found = request.meta->get().find(key);
      if (found != request.meta->get().end() && found->is_string() &&
          scalar_count(found->get_ref<const std::string&>()) > kClientSafetyLimit) {
        return std::unexpected(
            std::string("permission request metadata exceeds the client safety limit"));
      }
    }
  }
  return {};
}

std::optional<std::string> plan_from_permission_request(const Json& form) {
  const Json* plan =
      form_first_present(form, "/toolCall/rawInput/plan", "/tool_call/raw_input/plan");
  if (plan == nullptr || !plan->is_string()) return std::nullopt;
  const std::string_view trimmed =
      base::unicode::trim_white_space(plan->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The Codex mark is enough by itself; the tool kind is looked up only without it. A kind of
  // "switch_mode" normalises to "switchmode" and counts.
  bool review = codex_plan_review(form);
  if (!review) {
    const Json* kind = form_first_present(form, "/toolCall/kind", "/tool_call/kind");
    review = kind != nullptr && kind->is_string() &&
             normalize_tool_kind(kind->get_ref<const std::string&>()) == "switchmode";
  }
  if (!review) return std::nullopt;
  return std::string(trimmed);
}

std::vector<InteractionOption> interaction_options_from_permission(
    const std::vector<schema::PermissionOption>& options) {
  std::vector<InteractionOption> out;
  for (const auto& option : options) {
    out.push_back({option.option_id, option.name, std::string(interaction_kind_of(option.kind)),
                   std::nullopt});
  }
  return out;
}

std::optional<std::string> permission_request_title(const ExtendedRequestPermissionRequest& request,
                                                    const Json& form) {
  if (request.tool_call && request.tool_call->title) return request.tool_call->title;
  if (request.meta && request.meta->get().is_object()) {
    // Only the type is tested, so an empty text also ends the search.
    for (const char* key : kPermissionMetaTexts) {
      auto found = request.meta->get().find(key);
      if (found != request.meta->get().end() && found->is_string())
        return found->get<std::string>();
    }
  }
  if (form.is_object()) {
    auto title = form.find("title");
    if (title != form.end() && title->is_string()) return title->get<std::string>();
  }
  return std::nullopt;
}

Json permission_request_payload(const std::optional<Json>& plan_review, const Json& form,
                                const ExtendedRequestPermissionRequest& request) {
  if (plan_review) return *plan_review;
  Json payload = form;
  // Without a tool call the describing texts may exist only in _meta, so they are lifted to the
  // top level. With "title" and "tool" in _meta and a form that already has "title", only "tool"
  // is added.
  if (!request.tool_call && request.meta && request.meta->get().is_object() &&
      payload.is_object()) {
    for (const char* key : kPermissionMetaTexts) {
      auto found = request.meta->get().find(key);
      if (found != request.meta->get().end() && !payload.contains(key)) payload[key] = *found;
    }
  }
  return payload;
}

// With several allow-once options the request's order decides. read_qwen_questionnaire uses this
// as its test for a submit option.
std::optional<std::string> first_allow_once_option(
    const std::vector<schema::PermissionOption>& options) {
  for (const auto& option : options) {
    if (option.kind == schema::PermissionOptionKind::AllowOnce) return option.option_id;
  }
  return std::nullopt;
}

bool is_qwen_questionnaire(const ExtendedRequestPermissionRequest& request) {
  if (!request.tool_call || !request.tool_call->meta) return false;
  const Json& meta = request.tool_call->meta->get();
  if (!meta.is_object()) return false;
  auto kind = meta.find("qwenInteractionKind");
  return kind != meta.end() && kind->is_string() &&
         base::unicode::equals_ignoring_ascii_case(kind->get_ref<const std::string&>(),
                                                   "user_question");
}

// Null counts as missing because permission_request_json writes a null "toolCall" for a request
// without one, and a "tool_call" member must still be found behind it.
std::optional<Json> form_tool_call(const Json& form) {
  if (!form.is_object()) return std::nullopt;
  auto tool_call = form.find("toolCall");
  if (tool_call != form.end() && !tool_call->is_null()) return *tool_call;
  auto snake = form.find("tool_call");
  if (snake != form.end() && !snake->is_null()) return *snake;
  return std::nullopt;
}

// The tool call and its _meta are dereferenced without a test; is_qwen_questionnaire returning
// true is what guarantees both.
std::expected<std::vector<QwenQuestion>, std::string> read_qwen_questionnaire(
    const ExtendedRequestPermissionRequest& request) {
  const Json* value = nullptr;
  const Json& meta = request.tool_call->meta->get();
  // A qwenQuestions member that is present wins whatever it holds: it goes to the reader, and the
  // raw input is not tried even if reading fails.
  if (auto found = meta.find("qwenQuestions"); found != meta.end()) {
    value = &*found;
  } else if (request.tool_call->raw_input && request.tool_call->raw_input->get().is_object()) {
    const Json& raw = request.tool_call->raw_input->get();
    if (auto found_raw = raw.find("questions"); found_raw != raw.end()) value = &*found_raw;
  }
  if (value == nullptr)
    return std::unexpected(std::string("Qwen user_question is missing qwenQuestions"));
  auto questions = read_qwen_questions(*value);
  if (!questions)
    return std::unexpected("invalid Qwen questionnaire: " + questions.error().message);
  if (questions->empty() || questions->size() > kMaxQwenQuestions) {
    return std::unexpected(
        std::string("Qwen questionnaire must contain between 1 and 64 questions"));
  }
  const auto too_long = [](std::string_view text) {
    return scalar_count(text) > kClientSafetyLimit;
  };
  // Only the question text must be non-blank; an empty header or an empty option list passes.
  for (const auto& question : *questions) {
    bool invalid = base::unicode::trim_white_space(question.question).empty() ||
                   question.options.size() > kMaxQwenOptions || too_long(question.question) ||
                   too_long(question.header);
    for (const auto& option : question.options) {
      invalid = invalid || too_long(option.label) ||
                (option.description && too_long(*option.description));
    }
    if (invalid) {
      return std::unexpected(
          std::string("Qwen questionnaire contains an invalid question or too many options"));
    }
  }
  // The submit option is looked for among the options of the request itself, not those of a
  // question, and only after every question has passed.
  if (!first_allow_once_option(request.options)) {
    return std::unexpected(std::string("Qwen questionnaire has no submit option"));
  }
  return std::move(*questions);
}

}  // namespace tarsk::acp
