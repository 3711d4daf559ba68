/*
 * Turns the persisted state in a backup's local storage into typed providers, assistants and topic
 * metadata. cherry_persisted_slice finds one slice and unwraps it, then cherry_providers and
 * for_each_slice_assistant read its elements through the record tables, where a failed read skips
 * just that element. cherry_assistants and cherry_topic_metadata both walk the assistants through
 * that one helper, so they share its order, and in both the earlier assistant wins. Nothing is
 * cached: each call looks the state up and parses it again.
 */
#include "core/repo/import/cherry_state.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/unicode.hpp"
#include "core/entity/roles.hpp"
#include "core/repo/import/import_time.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using base::unicode::trim_white_space;
using json::Json;
using json::ReadResult;

// A group of tags: a string is one tag, an array gives its string
// elements; blanks are dropped and every other kind is no tag at all.
ReadResult<void> read_assistant_group(CherryAssistant& assistant, const Json& value) {
  // Emptied first so that a read replaces the list instead of adding to it.
  assistant.group.clear();
  const auto add = [&](const Json& element) {
    if (!element.is_string()) return;
    // The view points into the JSON string, and emplace_back copies it, so the group outlives the
    // JSON. For example [" a ", "", 3, "b"] gives "a" and "b"; an array inside the array is
    // dropped as well.
    const std::string_view tag = trim_white_space(element.get_ref<const std::string&>());
    if (!tag.empty()) assistant.group.emplace_back(tag);
  };
  if (value.is_array()) {
    for (const Json& element : value) add(element);
  } else {
    add(value);
  }
  // Success whatever the kind of value, so an odd group does not cost the whole assistant.
  return {};
}

constexpr auto kCherryProviderModelTable = json::record_table<CherryProviderModel>(
    "CherryProviderModel",
    {
        json::member<&CherryProviderModel::id, json::read_string>({"id", true}),
        json::member<&CherryProviderModel::name, json::read_optional_string>({"name"}),
        json::member<&CherryProviderModel::group, json::read_optional_string>({"group"}),
    },
    false);

// Unlike read_assistant_group, this hands the outcome of the list read back to the provider's
// table, failure included.
ReadResult<void> read_provider_models(CherryProvider& provider, const Json& value) {
  return json::assign(provider.models, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return kCherryProviderModelTable.read(v); });
  });
}

constexpr auto kCherryProviderTable = json::record_table<CherryProvider>(
    "CherryProvider",
    {
        json::member<&CherryProvider::id, json::read_string>({"id", true}),
        json::member<&CherryProvider::name, json::read_optional_string>({"name"}),
        json::member<&CherryProvider::type, json::read_optional_string>({"type"}),
        json::member<&CherryProvider::api_host, json::read_optional_string>({"apiHost"}),
        json::member<&CherryProvider::api_key, json::read_optional_string>({"apiKey"}),
        json::member<&CherryProvider::enabled, json::read_optional_bool>({"enabled"}),
        {{"models"}, read_provider_models},
    },
    false);

// The enable flags are kept beside the numbers and not applied to them: a temperature of 0.7 with
// enableTemperature false keeps both, and the user of the record decides.
constexpr auto kCherryAssistantSettingsTable = json::record_table<CherryAssistantSettings>(
    "CherryAssistantSettings",
    {
        json::member<&CherryAssistantSettings::temperature, json::read_optional_f64>(
            {"temperature"}),
        json::member<&CherryAssistantSettings::enable_temperature, json::read_optional_bool>(
            {"enableTemperature"}),
        json::member<&CherryAssistantSettings::top_p, json::read_optional_f64>({"topP"}),
        json::member<&CherryAssistantSettings::enable_top_p, json::read_optional_bool>(
            {"enableTopP"}),
    },
    false);

// Times stay text here and are parsed in collect_topic_metadata, so a text that is no time loses
// that one field and not the topic.
constexpr auto kCherryAssistantTopicTable = json::record_table<CherryAssistantTopic>(
    "CherryAssistantTopic",
    {
        json::member<&CherryAssistantTopic::id, json::read_string>({"id", true}),
        json::member<&CherryAssistantTopic::name, json::read_optional_string>({"name"}),
        json::member<&CherryAssistantTopic::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&CherryAssistantTopic::updated_at, json::read_optional_string>({"updatedAt"}),
    },
    false);

ReadResult<void> read_assistant_topics(CherryAssistant& assistant, const Json& value) {
  return json::assign(assistant.topics, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return kCherryAssistantTopicTable.read(v); });
  });
}

// The id is optional here, unlike that of providers and topics; an assistant without one is still
// read, but has no key to be compared by.
constexpr auto kCherryAssistantTable = json::record_table<CherryAssistant>(
    "CherryAssistant",
    {
        json::member<&CherryAssistant::id, json::read_optional_string>({"id"}),
        json::member<&CherryAssistant::name, json::read_optional_string>({"name"}),
        json::member<&CherryAssistant::emoji, json::read_optional_string>({"emoji"}),
        json::member<&CherryAssistant::prompt, json::read_optional_string>({"prompt"}),
        json::member<&CherryAssistant::description, json::read_optional_string>({"description"}),
        {{"group"}, read_assistant_group},
        json::nested<&CherryAssistant::settings, kCherryAssistantSettingsTable>({"settings"}),
        {{"topics"}, read_assistant_topics},
    },
    false);

// A value held as JSON text is read as one whole document.
std::optional<Json> unwrap_json_text(const Json& value) {
  // Only one layer of text is removed. Text that itself holds a JSON string yields a string, which
  // the callers' object checks then turn away.
  if (!value.is_string()) return value;
  auto parsed = json::parse_lenient(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Makes absent and blank text look the same. The view points into the argument, so the text must
// outlive it.
std::string_view trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? trim_white_space(*text) : std::string_view{};
}

// Every assistant of the slice that reads, default first; `each` sees them
// in that order.
template <typename Each>
void for_each_slice_assistant(const CherryBackup& backup, Each&& each) {
  // The slice owns the JSON that the references below point into, so it has to stay alive for the
  // whole walk.
  const auto slice = cherry_persisted_slice(backup, "assistants");
  if (!slice || !(*slice)->is_object()) return;
  const Json& assistants = **slice;
  if (const auto found = assistants.find("defaultAssistant"); found != assistants.end()) {
    if (auto assistant = kCherryAssistantTable.read(*found)) each(std::move(*assistant));
  }
  // Runs whether or not a default assistant was found or read. An assistant held in both places is
  // handed over twice; the callers deal with the repeat.
  if (const auto found = assistants.find("assistants");
      found != assistants.end() && found->is_array()) {
    for (const Json& element : *found) {
      if (auto assistant = kCherryAssistantTable.read(element)) each(std::move(*assistant));
    }
  }
}

}  // namespace

std::optional<json::JsonBox> cherry_persisted_slice(const CherryBackup& backup,
                                                    std::string_view key) {
  const auto entry = backup.local_storage.find(std::string(kCherryPersistKey));
  if (entry == backup.local_storage.end()) return std::nullopt;
  // Text can be nested: for a state held as the string {"llm":"{}"}, this parse gives the object,
  // and the second unwrap below turns its "llm" text into an object too.
  const auto state = unwrap_json_text(*entry->second);
  if (!state || !state->is_object()) return std::nullopt;
  const auto member = state->find(key);
  if (member == state->end()) return std::nullopt;
  auto slice = unwrap_json_text(*member);
  if (!slice) return std::nullopt;
  // The slice can be of any JSON kind, null included, so callers check for an object themselves.
  return json::JsonBox(std::move(*slice));
}

std::vector<CherryProvider> cherry_providers(const CherryBackup& backup) {
  std::vector<CherryProvider> providers;
  const auto slice = cherry_persisted_slice(backup, "llm");
  if (!slice || !(*slice)->is_object()) return providers;
  const auto list = (*slice)->find("providers");
  if (list == (*slice)->end() || !list->is_array()) return providers;
  for (const Json& element : *list) {
    // Providers that share an id are all kept; there is no de-duplication here.
    if (auto provider = kCherryProviderTable.read(element))
      providers.push_back(std::move(*provider));
  }
  return providers;
}

std::vector<CherryAssistant> cherry_assistants(const CherryBackup& backup) {
  std::vector<CherryAssistant> assistants;
  std::unordered_set<std::string> seen;
  for_each_slice_assistant(backup, [&](CherryAssistant assistant) {
    // Ids "a", " a " and two missing ones keep the first, third and fourth assistant: keys are
    // compared trimmed, and an assistant without a key is never a duplicate.
    if (const auto key = cherry_assistant_key(assistant); key && !seen.insert(*key).second) return;
    assistants.push_back(std::move(assistant));
  });
  return assistants;
}

std::optional<std::string> cherry_assistant_key(const CherryAssistant& assistant) {
  const std::string_view key = trimmed_or_empty(assistant.id);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

CherryAssistantKind classify_cherry_assistant(const CherryAssistant& assistant) {
  const bool no_text =
      trimmed_or_empty(assistant.prompt).empty() && trimmed_or_empty(assistant.description).empty();
  // Tested before the empty case, which would otherwise claim it, as it has no text either. A
  // "default" assistant with a prompt or description falls through and is judged like the others.
  if (trimmed_or_empty(assistant.id) == "default" && no_text) {
    return CherryAssistantKind::default_placeholder;
  }
  if (trimmed_or_empty(assistant.name).empty() || no_text) return CherryAssistantKind::empty;
  return CherryAssistantKind::importable;
}

std::set<std::string> referenced_provider_ids(const std::vector<CherryTopic>& topics) {
  std::set<std::string> ids;
  for (const CherryTopic& topic : topics) {
    for (const CherryMessage& message : topic.messages) {
      // Inserted untrimmed, so "x" and " x" are two entries. Messages without a model or provider
      // add nothing.
      if (message.model && message.model->provider) ids.insert(*message.model->provider);
    }
  }
  return ids;
}

void collect_topic_metadata(const CherryAssistant& assistant, CherryTopicMetaMap& metadata) {
  for (const CherryAssistantTopic& topic : assistant.topics) {
    // Creates the entry even when the topic has no values to give, so a listed topic is always
    // present in the map.
    CherryTopicMeta& entry = metadata[topic.id];
    if (!entry.name) entry.name = topic.name;
    // Fields fill independently, so the name may come from one assistant and the prompt from
    // another. A blank prompt counts as a value and keeps later ones out.
    if (!entry.system_prompt) entry.system_prompt = assistant.prompt;
    // A time that does not parse leaves the field unset, so a later assistant can still supply it.
    if (!entry.created_at) entry.created_at = parse_cherry_timestamp(topic.created_at);
    if (!entry.updated_at) entry.updated_at = parse_cherry_timestamp(topic.updated_at);
  }
}

CherryTopicMetaMap cherry_topic_metadata(const CherryBackup& backup) {
  CherryTopicMetaMap metadata;
  // Repeats are useful here: a second assistant with the same id can fill fields the first left
  // unset.
  for_each_slice_assistant(backup, [&](const CherryAssistant& assistant) {
    collect_topic_metadata(assistant, metadata);
  });
  return metadata;
}

std::optional<std::int64_t> parse_cherry_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Requiring digits after the one sign refuses "+-5", which would otherwise read as -5 once the
  // plus is removed. A lone sign leaves no digits and is not a number.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t value = 0;
    // from_chars takes a leading minus but not a plus.
    const std::string_view number = trimmed.front() == '+' ? digits : trimmed;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits reports an error and falls through to the date parser.
    if (error == std::errc{} && end == number.data() + number.size()) {
      // 1700000000999 becomes 1700000000, dropping the fraction, while 10000000000 itself still
      // counts as seconds. Negative values are always taken as seconds.
      return value > 10'000'000'000 ? value / 1000 : value;
    }
  }
  return rfc3339_unix_seconds(trimmed);
}

std::pair<std::string, std::string> cherry_role_source_filter() {
  // The column name is derived from the RoleRow member, so it is not spelled out by hand in the
  // SQL.
  return {entity::col(&RoleRow::source_kind) + " = ?", "cherry_studio"};
}

}  // namespace tarsk::core
