/*
 * Converts a conversation's preference values and multi-model targets between text and typed form,
 * and writes whole conversations as JSON. Failures travel back as error results. Targets are
 * validated on the way to serialized text, but parsing them checks only their shape. One template,
 * write_conversation, describes the interface form and drives either a tree writer or a text
 * writer, so single records, lists and streamed records share the same keys in the same order.
 */
#include "core/types/conversation/conversation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/huge_pages.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = base::json::Json;
using json::optional_json;

// Shared by both failures of decode_preference_json, so a caller can't tell broken JSON from JSON
// of the wrong shape.
constexpr std::string_view kCorruptedPreferenceJson =
    "conversation preference JSON is invalid; database contents are corrupted";

// The position of the name becomes the enum value, so the names must stand in the order of the
// enumerators, which must count up from 0 without gaps. For example "side-by-side" is at index 1
// and gives side_by_side. Reordering one side alone would silently map texts to the wrong values.
template <typename Enum, std::size_t N>
std::optional<Enum> match_name(std::string_view text,
                               const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<Enum>(i);
  return std::nullopt;
}

Json string_list_json(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& item : list) array.push_back(item);
  return array;
}

}  // namespace

std::optional<ContextStrategy> parse_context_strategy(std::string_view text) {
  return match_name<ContextStrategy>(text, kContextStrategyNames);
}

std::optional<MultiModelDisplayMode> parse_multi_model_display_mode(std::string_view text) {
  return match_name<MultiModelDisplayMode>(text, kMultiModelDisplayModeNames);
}

std::optional<MultiModelContinuationMode> parse_multi_model_continuation_mode(
    std::string_view text) {
  return match_name<MultiModelContinuationMode>(text, kMultiModelContinuationModeNames);
}

Result<std::optional<std::uint32_t>> read_stored_limit(std::string_view column,
                                                       std::optional<std::int32_t> stored) {
  if (!stored) return std::optional<std::uint32_t>();
  // Must come before the cast below: -1 turned into an unsigned 32-bit value would pass as a limit
  // of 4294967295.
  if (*stored < 0)
    return std::unexpected(CoreError::validation(
        fmt::format("Invalid negative {} value in the conversations table: {}", column, *stored)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*stored));
}

std::string encode_preference_json(const std::vector<std::string>& ids) {
  // An empty list gives "[]", the very text that decode_preference_json accepts without parsing.
  return json::compact(string_list_json(ids));
}

Result<std::vector<std::string>> decode_preference_json(std::string_view text) {
  if (text == "[]") return std::vector<std::string>();  // nearly every row, read without a parse
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(CoreError::database(std::string(kCorruptedPreferenceJson)));
  auto list = json::read_string_list(*parsed);
  // Reached by text that is valid JSON but not an array of strings, such as [1].
  if (!list) return std::unexpected(CoreError::database(std::string(kCorruptedPreferenceJson)));
  return std::move(*list);
}

Result<void> validate_multi_model_targets(const std::vector<MultiModelTarget>& targets) {
  // Entry by entry: the first bad entry decides, whichever its fault.
  std::unordered_set<std::string> seen;
  for (const auto& target : targets) {
    // Trimming only decides whether an id is blank; the ids themselves are neither changed nor
    // compared in trimmed form.
    if (base::unicode::trim_white_space(target.provider_id).empty() ||
        base::unicode::trim_white_space(target.model_id).empty())
      return std::unexpected(
          CoreError::validation("multi_model_targets entries require providerId and modelId"));
    // Inserting both checks and records the pair: second is false when the key was already there.
    // The thinking level is not part of the key, so the same model at two levels is refused as a
    // duplicate.
    if (!seen.insert(target.provider_id + ":" + target.model_id).second)
      return std::unexpected(CoreError::validation(
          "multi_model_targets must not contain duplicate provider/model pairs"));
  }
  return {};
}

json::ReadResult<MultiModelTarget> read_multi_model_target(const Json& value) {
  // The flag true marks a key that must be present. A missing thinkingLevel leaves the outer
  // optional empty, while an explicit null fills it with an empty inner one, and
  // multi_model_target_json writes the two differently again.
  static constexpr auto kTable = json::record_table<MultiModelTarget>(
      "MultiModelTarget",
      {
          json::member<&MultiModelTarget::provider_id, json::read_string>({"providerId", true}),
          json::member<&MultiModelTarget::model_id, json::read_string>({"modelId", true}),
          json::member<&MultiModelTarget::thinking_level, json::read_optional_string>(
              {"thinkingLevel"}),
      });
  return kTable.read(value);
}

json::ReadResult<std::vector<MultiModelTarget>> parse_multi_model_targets(std::string_view text) {
  if (text == "[]") return std::vector<MultiModelTarget>();  // nearly every row
  // The parse error goes to the caller as it is, not turned into a database error as
  // decode_preference_json does.
  const Json root = TRY(json::parse(text));
  return json::read_list(root, read_multi_model_target);
}

Json multi_model_target_json(const MultiModelTarget& target) {
  Json object = Json::object();
  object["providerId"] = target.provider_id;
  object["modelId"] = target.model_id;
  // The outer optional decides whether the key appears at all, the inner one whether its value is
  // a string or null.
  if (target.thinking_level) object["thinkingLevel"] = optional_json(*target.thinking_level);
  return object;
}

std::string write_multi_model_target(const MultiModelTarget& target) {
  return json::compact(multi_model_target_json(target));
}

Result<std::string> serialize_multi_model_targets(const std::vector<MultiModelTarget>& targets) {
  // Checked before anything is built, so a bad list yields an error and no text. An empty list
  // passes and becomes "[]".
  TRY(validate_multi_model_targets(targets));
  Json array = Json::array();
  for (const auto& target : targets) array.push_back(multi_model_target_json(target));
  return json::compact(array);
}

std::optional<std::string> context_strategy_text(std::optional<ContextStrategy> strategy) {
  if (!strategy) return std::nullopt;
  return std::string(as_str(*strategy));
}

std::optional<std::string> display_mode_text(std::optional<MultiModelDisplayMode> mode) {
  if (!mode) return std::nullopt;
  return std::string(as_str(*mode));
}

namespace {

template <typename Writer>
void write_optional_text(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

template <typename Writer, typename Int>
void write_optional_integer(Writer& out, const std::optional<Int>& value) {
  if (!value) {
    out.null();
  } else if constexpr (std::is_unsigned_v<Int>) {
    // The signedness of the field type picks the call at compile time: max_tokens goes this way,
    // while thinking_budget and tab_pin_order take the signed branch.
    out.number_unsigned(*value);
  } else {
    out.number_integer(*value);
  }
}

// 32-bit floats in their shortest form, as optional_f32_json gives them.
template <typename Writer>
void write_optional_f32(Writer& out, const std::optional<float>& value) {
  // JSON has no form for NaN or infinity, so such a value is written as null, just like a missing
  // one.
  if (value && std::isfinite(*value)) {
    // Widening 0.7f directly would print about 0.699999988; the conversion gives a double that
    // prints as 0.7.
    out.number_float(json::f32_as_double(*value));
  } else {
    out.null();
  }
}

template <typename Writer>
void write_string_list(Writer& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const auto& item : list) out.string(item);
  out.end_array();
}

// The one description of the interface's form: the tree and the text are
// both written from it.
template <typename Writer>
void write_conversation(const Conversation& c, Writer& out) {
  // Each key call must be followed by exactly one value, so the helpers write null for a missing
  // value instead of writing nothing. A field added to the record reaches both the tree and the
  // text once it is written here.
  out.begin_object();
  out.key("id");
  out.string(c.id);
  out.key("title");
  out.string(c.title);
  out.key("model_id");
  out.string(c.model_id);
  out.key("provider_id");
  out.string(c.provider_id);
  out.key("system_prompt");
  write_optional_text(out, c.system_prompt);
  out.key("temperature");
  write_optional_f32(out, c.temperature);
  out.key("max_tokens");
  write_optional_integer(out, c.max_tokens);
  out.key("top_p");
  write_optional_f32(out, c.top_p);
  out.key("frequency_penalty");
  write_optional_f32(out, c.frequency_penalty);
  out.key("search_enabled");
  out.boolean(c.search_enabled);
  out.key("search_provider_id");
  write_optional_text(out, c.search_provider_id);
  out.key("thinking_budget");
  write_optional_integer(out, c.thinking_budget);
  out.key("thinking_level");
  write_optional_text(out, c.thinking_level);
  out.key("enabled_mcp_server_ids");
  write_string_list(out, c.enabled_mcp_server_ids);
  out.key("enabled_knowledge_base_ids");
  write_string_list(out, c.enabled_knowledge_base_ids);
  out.key("enabled_memory_namespace_ids");
  write_string_list(out, c.enabled_memory_namespace_ids);
  out.key("message_count");
  out.number_unsigned(c.message_count);
  out.key("is_pinned");
  out.boolean(c.is_pinned);
  out.key("is_archived");
  out.boolean(c.is_archived);
  out.key("context_compression");
  out.boolean(c.context_compression);
  out.key("context_strategy_override");
  write_optional_text(out, context_strategy_text(c.context_strategy_override));
  out.key("context_message_limit");
  write_optional_integer(out, c.context_message_limit);
  out.key("compression_keep_last_n");
  write_optional_integer(out, c.compression_keep_last_n);
  out.key("multi_model_display_mode_override");
  write_optional_text(out, display_mode_text(c.multi_model_display_mode_override));
  out.key("multi_model_targets");
  out.begin_array();
  // These objects repeat the keys and order of multi_model_target_json, so a change to a target's
  // form has to be made in both places.
  for (const auto& target : c.multi_model_targets) {
    out.begin_object();
    out.key("providerId");
    out.string(target.provider_id);
    out.key("modelId");
    out.string(target.model_id);
    // The one key in this function that can be left out: an absent level writes nothing, a null
    // level writes the key with null.
    if (target.thinking_level) {
      out.key("thinkingLevel");
      write_optional_text(out, *target.thinking_level);
    }
    out.end_object();
  }
  out.end_array();
  out.key("multi_model_continuation_mode");
  // Not optional in the record, so this is always one of the mode names and never null.
  out.string(as_str(c.multi_model_continuation_mode));
  out.key("category_id");
  write_optional_text(out, c.category_id);
  out.key("parent_conversation_id");
  write_optional_text(out, c.parent_conversation_id);
  out.key("sort_order");
  out.number_integer(c.sort_order);
  out.key("mode");
  out.string(c.mode);
  out.key("tab_pin_order");
  write_optional_integer(out, c.tab_pin_order);
  out.key("created_at");
  out.number_integer(c.created_at);
  out.key("updated_at");
  out.number_integer(c.updated_at);
  out.end_object();
}

// About 800 bytes each with defaults: one buffer, grown rarely (what is
// made room for and never written costs no memory).
std::string list_buffer(std::size_t expected) {
  std::string buffer;
  // Reserves 1024 bytes for each record plus two for the array brackets, so 100 records give
  // 102402 bytes. The count is only an estimate: a longer list still works, as the string can
  // grow.
  buffer.reserve(expected * 1024 + 2);
  // Has to follow the reserve, because it is given the address and capacity of the block obtained
  // there.
  base::advise_huge_pages(buffer.data(), buffer.capacity());
  return buffer;
}

}  // namespace

Json conversation_to_json(const Conversation& c) {
  // The tree writer takes the same calls as the text writer but builds a Json value, which is
  // handed over at the end.
  json::JsonTreeWriter out;
  write_conversation(c, out);
  return out.take();
}

// Adds one object to the caller's writer and does not finish it, so the caller can place the
// record inside a larger document.
void write_conversation_json(const Conversation& conversation, json::JsonTextWriter& out) {
  write_conversation(conversation, out);
}

std::string conversation_list_json_text(std::span<const Conversation> conversations) {
  json::JsonTextWriter out(list_buffer(conversations.size()));
  out.begin_array();
  for (const Conversation& conversation : conversations) write_conversation(conversation, out);
  out.end_array();
  return out.take();
}

Result<std::string> conversation_list_json_text(
    const std::function<Result<void>(const std::function<void(Conversation&&)>&)>& each,
    std::size_t expected) {
  json::JsonTextWriter out(list_buffer(expected));
  out.begin_array();
  // Each record is written as it arrives and not kept here, so the list need not exist as records
  // all at once. The function passed in refers to the local writer and must not be called after
  // each returns. If each fails, its error is returned and the unfinished text is dropped with the
  // writer.
  TRY(each([&](Conversation&& conversation) { write_conversation(conversation, out); }));
  out.end_array();
  return out.take();
}

}  // namespace tarsk::core
