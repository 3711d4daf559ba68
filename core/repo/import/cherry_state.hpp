#pragma once

// The persisted application state of a Cherry Studio backup (the
// local-storage entry "persist:cherry-studio"): its slices, the providers
// of the "llm" slice and the assistants of the "assistants" slice, with
// the rules the scan and the import share: which assistants become roles,
// which providers the messages name, what the assistants say about their
// topics, and how a time text reads.
//
// The state and each slice may be JSON text held in a string (a data
// export) or the value itself (a full backup). Nothing here fails: a state
// or slice that does not read gives nothing, and a provider or assistant
// that does not read is left out.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/repo/import/cherry_data.hpp"

namespace tarsk::core {

struct CherryProviderModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> group;
};

struct CherryProvider {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> api_host;
  std::optional<std::string> api_key;
  std::optional<bool> enabled;
  std::vector<CherryProviderModel> models;
};

struct CherryAssistantSettings {
  std::optional<double> temperature;
  std::optional<bool> enable_temperature;
  std::optional<double> top_p;
  std::optional<bool> enable_top_p;
};

struct CherryAssistantTopic {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct CherryAssistant {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<std::string> prompt;
  std::optional<std::string> description;
  // Read leniently: trimmed texts, blanks and other kinds dropped.
  std::vector<std::string> group;
  std::optional<CherryAssistantSettings> settings;
  std::vector<CherryAssistantTopic> topics;
};

enum class CherryAssistantKind {
  importable,
  // No name, or neither prompt nor description.
  empty,
  // The untouched default assistant: id "default", no prompt, no description.
  default_placeholder,
};

struct CherryTopicMeta {
  std::optional<std::string> name;
  std::optional<std::string> system_prompt;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
};

using CherryTopicMetaMap = std::map<std::string, CherryTopicMeta>;

// One slice of the persisted state, parsed when it is held as text.
std::optional<base::json::JsonBox> cherry_persisted_slice(const CherryBackup& backup,
                                                          std::string_view key);

// The providers of the "llm" slice that read, in order.
std::vector<CherryProvider> cherry_providers(const CherryBackup& backup);

// The default assistant, then the "assistants" array, each that reads;
// an assistant whose key was seen before is dropped.
std::vector<CherryAssistant> cherry_assistants(const CherryBackup& backup);

// The trimmed id; none when absent or blank.
std::optional<std::string> cherry_assistant_key(const CherryAssistant& assistant);

CherryAssistantKind classify_cherry_assistant(const CherryAssistant& assistant);

// The provider texts that the messages' models name, as written.
std::set<std::string> referenced_provider_ids(const std::vector<CherryTopic>& topics);

// Adds what the assistant says about its topics: each field of a topic's
// entry keeps the first value any assistant gave it.
void collect_topic_metadata(const CherryAssistant& assistant, CherryTopicMetaMap& metadata);

// The topic metadata of every assistant of the "assistants" slice: the
// default assistant first, then the array (no de-duplication).
CherryTopicMetaMap cherry_topic_metadata(const CherryBackup& backup);

// A time text: an integer of seconds (milliseconds above 10^10), else an
// RFC 3339 date-time with its offset. None for anything else.
std::optional<std::int64_t> parse_cherry_timestamp(const std::optional<std::string>& text);

// The condition on the roles table for roles imported from Cherry Studio:
// the SQL text (with one parameter) and its value.
std::pair<std::string, std::string> cherry_role_source_filter();

}  // namespace tarsk::core
