/*
 * Checks an elicitation form and turns it into questions, answer options and a JSON payload.
 * Building runs in two passes: the first reads and checks every property and notes which ones are
 * free-text fields of another question, the second joins each such field to its question. Two
 * passes are needed because a field's id may sort before or after that of its question. The option
 * list and the payload are both made from the finished questions, so they must be given the same
 * vector for their positions to agree.
 */
#include "acp-client/runtime/elicitation_form.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "base/unicode.hpp"

namespace tarsk::acp {
namespace {

using base::json::Json;
using Kind = ElicitationProperty::Kind;

constexpr std::size_t kMaxFormProperties = 64;
// Caps the options of a property and also the entries of a multi-select default.
constexpr std::size_t kMaxPropertyOptions = 100;
constexpr std::size_t kMaxIdCharacters = 256;

// Absent text passes, and so does text of exactly the limit.
bool form_text_too_long(const std::optional<std::string>& text) {
  return text && scalar_count(*text) > kClientSafetyLimit;
}

// The result points into `object` and is valid only while that value lives unchanged. A value that
// is no object gives nullptr, so look-ups can be chained on unchecked input.
const Json* form_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool form_flag_true(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The object `key` of the property's "_meta", when it is one.
const Json* form_meta_object(const ElicitationProperty& property, std::string_view key) {
  if (!property.meta) return nullptr;
  const Json* object = form_member(property.meta->get(), key);
  return object != nullptr && object->is_object() ? object : nullptr;
}

bool form_codex_flag(const ElicitationProperty& property, std::string_view key) {
  const Json* codex = form_meta_object(property, "codex");
  return codex != nullptr && form_flag_true(form_member(*codex, key));
}

// Runs after the options are built, since a multi-select's minimum and default are judged against
// them. Within each kind the bounds come before the default, so a default is only tested against
// bounds that do not contradict each other.
std::expected<void, std::string> check_form_property(
    const std::string& id, const ElicitationProperty& p,
    const std::vector<ElicitationOption>& options) {
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("elicitation property `{}` {}", id, what));
  };
  if (options.size() > kMaxPropertyOptions) return fail("has too many options");
  for (const auto& option : options) {
    if (scalar_count(option.value) > kClientSafetyLimit ||
        scalar_count(option.label) > kClientSafetyLimit || form_text_too_long(option.description)) {
      return fail("contains an oversized option");
    }
  }
  switch (p.kind) {
    case Kind::Text:
      if (p.min_length && p.max_length && *p.max_length < *p.min_length)
        return fail("has invalid string bounds");
      if (p.pattern) {
        if (scalar_count(*p.pattern) > kClientSafetyLimit) return fail("has an oversized pattern");
        // The compiled pattern is dropped; compiling here makes a bad pattern decline the form
        // before the user sees it.
        if (auto compiled = compile_elicitation_pattern(*p.pattern); !compiled) {
          return std::unexpected(fmt::format("elicitation property `{}` has an invalid pattern: {}",
                                             id, compiled.error()));
        }
      }
      if (p.text_default) {
        if (scalar_count(*p.text_default) > kClientSafetyLimit)
          return fail("has an oversized default");
        // Here and for the other kinds the answer checker's own text is passed on, so these errors
        // do not name the property.
        if (auto valid = validate_text_answer(p, *p.text_default); !valid) return valid;
      }
      break;
    case Kind::Number:
      if (p.number_minimum && p.number_maximum && *p.number_minimum > *p.number_maximum) {
        return fail("has invalid number bounds");
      }
      if (p.number_default) {
        // The default is written back as text so that it goes through the same parser as a typed
        // answer. With minimum 0.5 a default of 0.25 fails with "number is below minimum 0.5".
        if (auto valid = parse_elicitation_answer(p, plain_number_text(*p.number_default));
            !valid) {
          return std::unexpected(valid.error());
        }
      }
      break;
    case Kind::Integer:
      if (p.integer_minimum && p.integer_maximum && *p.integer_maximum < *p.integer_minimum) {
        return fail("has invalid integer bounds");
      }
      if (p.integer_default) {
        if (auto valid = parse_elicitation_answer(p, std::to_string(*p.integer_default)); !valid) {
          return std::unexpected(valid.error());
        }
      }
      break;
    case Kind::Boolean:
    case Kind::Other:
      break;
    case Kind::MultiSelect:
      if (p.min_items && p.max_items && *p.max_items < *p.min_items)
        return fail("has invalid array bounds");
      // Asking for 3 items when only 2 options exist could never be answered.
      if (p.min_items && options.size() < *p.min_items) return fail("has an impossible minimum");
      if (p.list_default) {
        if (p.list_default->size() > kMaxPropertyOptions) return fail("has an oversized default");
        std::set<std::string_view> seen;
        for (const auto& entry : *p.list_default) {
          const bool offered =
              std::any_of(options.begin(), options.end(),
                          [&](const ElicitationOption& o) { return o.value == entry; });
          // An entry may appear once and must be an offered value: with options x and y, both
          // ["x","x"] and ["z"] fail. The set holds views into the default list, which stays
          // unchanged during the loop.
          if (!seen.insert(entry).second || !offered) return fail("has an invalid default");
        }
        if (auto valid = validate_selection_count(p, *p.list_default); !valid) {
          return std::unexpected(valid.error());
        }
      }
      break;
  }
  return {};
}

Json form_nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Secrecy changes the type of text questions only; a secret number still reads "number" and is
// marked by the payload's separate flag.
std::string_view form_input_type(const ElicitationQuestion& question) {
  switch (question.schema.kind) {
    case Kind::Text:
      return question.secret ? "secret" : "text";
    case Kind::Number:
      return "number";
    case Kind::Integer:
      return "integer";
    case Kind::Boolean:
      return "boolean";
    case Kind::MultiSelect:
      return "array";
    case Kind::Other:
      break;
  }
  return "text";
}

// An empty result means no default was given, which keeps it apart from a default of false, 0 or
// an empty string.
std::optional<Json> form_typed_default(const ElicitationProperty& p) {
  switch (p.kind) {
    case Kind::Text:
      if (p.text_default) return Json(*p.text_default);
      break;
    case Kind::Number:
      if (p.number_default) return Json(*p.number_default);
      break;
    case Kind::Integer:
      if (p.integer_default) return Json(*p.integer_default);
      break;
    case Kind::Boolean:
      if (p.boolean_default) return Json(*p.boolean_default);
      break;
    case Kind::MultiSelect:
      if (p.list_default) return Json(*p.list_default);
      break;
    case Kind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The id is not used. Text with neither oneOf nor enum gives an empty list, which means free text
// and is no error; when both are present oneOf wins.
std::expected<std::vector<ElicitationOption>, std::string> build_question_options(
    std::string_view, const ElicitationProperty& p) {
  std::vector<ElicitationOption> out;
  switch (p.kind) {
    case Kind::Text:
      if (p.one_of) {
        for (const auto& choice : *p.one_of)
          out.push_back({choice.const_value, choice.title, choice.description});
      } else if (p.enum_values) {
        for (const auto& value : *p.enum_values) out.push_back({value, value, std::nullopt});
      }
      break;
    case Kind::Number:
    case Kind::Integer:
      break;
    case Kind::Boolean:
      out = {{"true", "true", std::nullopt}, {"false", "false", std::nullopt}};
      break;
    case Kind::MultiSelect:
      if (p.items == ElicitationProperty::Items::Untitled) {
        for (const auto& value : p.item_values) out.push_back({value, value, std::nullopt});
      } else if (p.items == ElicitationProperty::Items::Titled) {
        for (const auto& choice : p.item_choices)
          out.push_back({choice.const_value, choice.title, choice.description});
      } else {
        return std::unexpected(std::string("unsupported elicitation multi-select item schema"));
      }
      break;
    case Kind::Other:
      return std::unexpected(std::string("unsupported elicitation property schema"));
  }
  // Values must be unique because the payload offers them as what tells one option from another;
  // equal labels are accepted. The views point into `out`, which no longer changes at this stage.
  std::set<std::string_view> seen;
  for (const auto& option : out) {
    if (!seen.insert(option.value).second) {
      return std::unexpected(fmt::format("duplicate elicitation option value `{}`", option.value));
    }
  }
  return out;
}

// Once the codex flag is true its answer is final: if its questionId is missing or no string, the
// second form is not tried and the property is treated as an ordinary question.
std::optional<std::string> other_answer_target(const ElicitationProperty& property) {
  const auto target = [](const Json& object) -> std::optional<std::string> {
    const Json* id = form_member(object, "questionId");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  };
  if (const Json* codex = form_meta_object(property, "codex");
      codex != nullptr && form_flag_true(form_member(*codex, "isOtherAnswer"))) {
    return target(*codex);
  }
  if (const Json* custom = form_meta_object(property, "_askUserQuestionCustomAnswer");
      custom != nullptr && form_flag_true(form_member(*custom, "isCustomAnswer"))) {
    return target(*custom);
  }
  return std::nullopt;
}

std::expected<std::vector<ElicitationQuestion>, std::string> build_elicitation_form(
    const std::string& message, const schema::ElicitationSchema& schema) {
  using Failure = std::unexpected<std::string>;
  if (scalar_count(message) > kClientSafetyLimit)
    return Failure("elicitation message is too large");
  if (schema.properties.empty() || schema.properties.size() > kMaxFormProperties) {
    return Failure(fmt::format("elicitation form must contain between 1 and {} properties",
                               kMaxFormProperties));
  }
  if (form_text_too_long(schema.title) || form_text_too_long(schema.description)) {
    return Failure("elicitation schema contains oversized text");
  }
  // Properties in ascending byte order of their ids.
  std::map<std::string, const Json*> by_id;
  // The pointers refer to JSON held by `schema`, so they are good for the length of this call.
  for (const auto& [id, property] : schema.properties) by_id.emplace(id, &property.get());
  const std::vector<std::string> required = schema.required.value_or(std::vector<std::string>{});
  std::set<std::string> required_set;
  // Runs to its end before the look-up of unknown ids, so an unknown id listed twice is reported
  // as a duplicate.
  for (const auto& id : required) {
    if (!required_set.insert(id).second)
      return Failure("elicitation schema contains duplicate required fields");
  }
  for (const auto& id : required) {
    if (!by_id.contains(id)) return Failure("elicitation schema requires an unknown property");
  }

  struct Checked {
    ElicitationProperty property;
    std::vector<ElicitationOption> options;
    std::optional<std::string> other_target;
  };
  // Holds every property that passed its checks, free-text fields included, until the questions
  // can be joined.
  std::map<std::string, Checked> checked;
  std::map<std::string, std::string> other_of;  // question id → free-text field id
  for (const auto& [id, json] : by_id) {
    // Trimming only serves to refuse blank ids; an id with blanks around it is kept exactly as
    // sent.
    if (base::unicode::trim_white_space(id).empty() || scalar_count(id) > kMaxIdCharacters) {
      return Failure("elicitation property id is invalid");
    }
    auto property = read_elicitation_property(id, *json);
    if (!property) return Failure(std::move(property).error());
    if (form_text_too_long(property->title) || form_text_too_long(property->description)) {
      return Failure(fmt::format("elicitation property `{}` contains oversized text", id));
    }
    auto options = build_question_options(id, *property);
    if (!options) return Failure(std::move(options).error());
    if (auto valid = check_form_property(id, *property, *options); !valid)
      return Failure(std::move(valid).error());
    auto target = other_answer_target(*property);
    if (target) {
      // A question has room for one free-text field. Without this check the emplace below would
      // silently keep the first and lose the second.
      if (other_of.contains(*target)) {
        return Failure(fmt::format("duplicate elicitation other field for `{}`", *target));
      }
      other_of.emplace(*target, id);
    }
    // The property is moved away here, so everything that reads it, the target included, has to
    // come earlier.
    checked.emplace(id, Checked{std::move(*property), std::move(*options), std::move(target)});
  }

  std::vector<ElicitationQuestion> questions;
  std::set<std::string> taken;
  for (auto& [id, entry] : checked) {
    // A free-text field makes no question of its own; it is shown through the question it names.
    if (entry.other_target) continue;
    ElicitationQuestion question;
    if (auto other = other_of.find(id); other != other_of.end()) {
      const Checked& field = checked.at(other->second);
      // The field's property is copied and still whole, because the move further down touches only
      // entries without a target.
      question.other_field = ElicitationOtherField{field.property, other->second};
      taken.insert(other->second);
    }
    // The flags and the title are read before the property is moved into the question. A secret
    // field makes its whole question secret.
    question.secret =
        form_codex_flag(entry.property, "isSecret") ||
        (question.other_field && form_codex_flag(question.other_field->schema, "isSecret"));
    question.id = id;
    question.title = entry.property.title.value_or(id);
    // A question is also required when only its free-text field is listed: with "extra" in
    // `required` and attached to "colour", it is "colour" that becomes required.
    question.required = required_set.contains(id) ||
                        (question.other_field && required_set.contains(question.other_field->id)) ||
                        form_codex_flag(entry.property, "isOther");
    question.schema = std::move(entry.property);
    question.options = std::move(entry.options);
    questions.push_back(std::move(question));
  }
  // Catches a target that does not exist, and also one that is itself a free-text field, since
  // such an entry was skipped above and took nothing.
  for (const auto& [target, field] : other_of) {
    if (!taken.contains(field))
      return Failure("elicitation other field references a missing question");
  }
  return questions;
}

// The ids hold zero-based positions, not property ids. A question without options adds nothing but
// still uses up its number, so the options of a second question start at "answer:1:0" even when
// the first is free text.
std::vector<InteractionOption> form_interaction_options(
    const std::vector<ElicitationQuestion>& questions) {
  std::vector<InteractionOption> out;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    for (std::size_t o = 0; o < questions[q].options.size(); ++o) {
      const auto& option = questions[q].options[o];
      out.push_back(
          {fmt::format("answer:{}:{}", q, o), option.label, "AllowOnce", option.description});
    }
  }
  return out;
}

Json render_form_payload(const std::vector<ElicitationQuestion>& questions,
                         const std::string& message) {
  Json list = Json::array();
  for (const auto& question : questions) {
    Json item = Json::object();
    item["id"] = question.id;
    item["title"] = question.title;
    // The question text is the description, else the form's message when this is the sole
    // question, else the title. With several questions the message could not tell them apart.
    if (question.schema.description) {
      item["question"] = *question.schema.description;
    } else {
      item["question"] = questions.size() == 1 ? message : question.title;
    }
    item["description"] = form_nullable(question.schema.description);
    item["required"] = question.required;
    item["inputType"] = form_input_type(question);
    item["secret"] = question.secret;
    item["allowOther"] = question.other_field.has_value();
    item["otherPropertyId"] = question.other_field ? Json(question.other_field->id) : Json();
    item["multiSelect"] = question.multi_select();
    Json options = Json::array();
    for (const auto& option : question.options) {
      Json entry = Json::object();
      entry["label"] = option.label;
      entry["description"] = form_nullable(option.description);
      entry["value"] = option.value;
      options.push_back(std::move(entry));
    }
    item["options"] = std::move(options);
    // The limits are copied from the JSON as it was sent, so they keep their original form; absent
    // and null ones are left out.
    const Json& sent = question.schema.json.get();
    for (const char* key : {"format", "minLength", "maxLength", "pattern", "minimum", "maximum",
                            "minItems", "maxItems"}) {
      if (const Json* value = form_member(sent, key); value != nullptr && !value->is_null())
        item[key] = *value;
    }
    // The default of a secret question is withheld from the payload, also when only its free-text
    // field made it secret.
    if (!question.secret) {
      if (auto value = form_typed_default(question.schema)) item["default"] = std::move(*value);
    }
    list.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["kind"] = "elicitation_form";
  payload["message"] = message;
  payload["questions"] = std::move(list);
  return payload;
}

}  // namespace tarsk::acp
