// The reader of a Cherry Studio data export (data.json) and the readers of
// the persisted state it carries (providers, assistants, topic metadata,
// time texts).
//
// Whatever the input:
//   - a backup or an error ending in " at line L column C", never an
//     exception;
//   - a backup that reads, written back from the records (listed members
//     only, in table order), reads again as the same backup;
//   - the quick reading of data.json gives what the strict reader alone
//     gives: the same records, down to the kind of each JSON value, or the
//     same error text; so does its reading in pieces (of 1 to 16 bytes, as
//     the input's first byte says), wherever it gives records;
//   - the state readers take any backup: assistants keep distinct keys, the
//     default placeholder is only ever the assistant with id "default", and
//     every provider the messages name is in the referenced set.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/json/pieces.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/repo/import/cherry_backup.hpp"
#include "core/repo/import/cherry_data.hpp"
#include "core/repo/import/cherry_state.hpp"
#include "core/testing/import_readings.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::cherry_data_target {
namespace {

using namespace tarsk;
using Json = nlohmann::ordered_json;

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json optional_box(const std::optional<base::json::JsonBox>& value) {
  return value ? Json(**value) : Json();
}

Json write_backup(const core::CherryBackup& backup) {
  Json storage = Json::object();
  for (const auto& [key, value] : backup.local_storage) storage[key] = *value;
  Json topics = Json::array();
  for (const auto& topic : backup.indexed_db.topics) {
    Json messages = Json::array();
    for (const auto& m : topic.messages) {
      Json message = {{"id", m.id},
                      {"role", optional_value(m.role)},
                      {"createdAt", optional_value(m.created_at)},
                      {"status", optional_value(m.status)},
                      {"blocks", m.blocks},
                      {"modelId", optional_value(m.model_id)}};
      message["model"] = m.model ? Json{{"id", optional_value(m.model->id)},
                                        {"provider", optional_value(m.model->provider)}}
                                 : Json();
      message["usage"] =
          m.usage ? Json{{"prompt_tokens", optional_value(m.usage->prompt_tokens)},
                         {"completion_tokens", optional_value(m.usage->completion_tokens)},
                         {"total_tokens", optional_value(m.usage->total_tokens)}}
                  : Json();
      message["metrics"] =
          m.metrics ? Json{{"time_first_token_millsec",
                            optional_value(m.metrics->time_first_token_millsec)},
                           {"time_completion_millsec",
                            optional_value(m.metrics->time_completion_millsec)},
                           {"completion_tokens", optional_value(m.metrics->completion_tokens)}}
                    : Json();
      message["askId"] = optional_value(m.ask_id);
      message["foldSelected"] = m.fold_selected;
      messages.push_back(std::move(message));
    }
    topics.push_back({{"id", topic.id}, {"messages", messages}});
  }
  Json blocks = Json::array();
  for (const auto& b : backup.indexed_db.message_blocks) {
    blocks.push_back({{"id", b.id},
                      {"messageId", b.message_id},
                      {"type", b.type},
                      {"createdAt", optional_value(b.created_at)},
                      {"content", optional_box(b.content)},
                      {"error", optional_box(b.error)},
                      {"toolName", optional_value(b.tool_name)},
                      {"toolId", optional_value(b.tool_id)},
                      {"file", b.file ? Json{{"id", optional_value(b.file->id)},
                                             {"name", optional_value(b.file->name)},
                                             {"origin_name", optional_value(b.file->origin_name)}}
                                      : Json()}});
  }
  Json files = Json::array();
  for (const auto& f : backup.indexed_db.files) {
    files.push_back({{"id", f.id},
                     {"name", f.name},
                     {"origin_name", optional_value(f.origin_name)},
                     {"ext", optional_value(f.ext)},
                     {"size", optional_value(f.size)}});
  }
  return {{"localStorage", storage},
          {"indexedDB", {{"topics", topics}, {"message_blocks", blocks}, {"files", files}}}};
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cherry_data)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  {
    auto quick = core::decode_cherry_data_json(text, core::ImportReading::Quick);
    auto strict = core::decode_cherry_data_json(text, core::ImportReading::Strict);
    FUZZ_CHECK(quick.has_value() == strict.has_value());
    if (quick) {
      FUZZ_CHECK(core::import_testing::same_cherry_backup(*quick, *strict));
    } else {
      FUZZ_CHECK(quick.error().message == strict.error().message);
    }
    const std::size_t piece = 1 + (size > 0 ? data[0] % 16 : 0);
    const base::json::TextSource source = core::import_testing::text_in_pieces(text, piece);
    base::json::JsonPieces pieces(source, core::kMaxQuickCherryElementBytes, piece);
    if (auto in_pieces = core::decode_cherry_data_json_in_pieces(pieces)) {
      FUZZ_CHECK(strict.has_value());
      FUZZ_CHECK(core::import_testing::same_cherry_backup(*in_pieces, *strict));
    }
  }
  auto read = core::parse_cherry_data_json(text);
  if (!read) {
    const std::string& message = read.error().display();
    FUZZ_CHECK(message.find(" at line ") != std::string::npos);
    FUZZ_CHECK(message.find(" column ") != std::string::npos);
    // The state readers also take the input as the persisted state itself.
    core::CherryBackup as_state;
    as_state.local_storage.emplace(std::string(core::kCherryPersistKey),
                                   base::json::JsonBox(Json(std::string(text))));
    (void)core::cherry_providers(as_state);
    (void)core::cherry_assistants(as_state);
    (void)core::cherry_topic_metadata(as_state);
    (void)core::parse_cherry_timestamp(std::string(text));
    return 0;
  }
  const std::string written = base::json::compact(write_backup(read->backup));
  auto again = core::parse_cherry_data_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::compact(write_backup(again->backup)) == written);
  FUZZ_CHECK(again->warnings == read->warnings);

  std::set<std::string> keys;
  for (const core::CherryAssistant& assistant : core::cherry_assistants(read->backup)) {
    if (auto key = core::cherry_assistant_key(assistant)) FUZZ_CHECK(keys.insert(*key).second);
    if (core::classify_cherry_assistant(assistant) ==
        core::CherryAssistantKind::default_placeholder) {
      FUZZ_CHECK(assistant.id && base::unicode::trim_white_space(*assistant.id) == "default");
    }
  }
  (void)core::cherry_providers(read->backup);
  (void)core::cherry_topic_metadata(read->backup);
  const auto referenced = core::referenced_provider_ids(read->backup.indexed_db.topics);
  for (const auto& topic : read->backup.indexed_db.topics) {
    for (const auto& message : topic.messages) {
      if (message.model && message.model->provider) {
        FUZZ_CHECK(referenced.contains(*message.model->provider));
      }
      (void)core::parse_cherry_timestamp(message.created_at);
    }
  }
  return 0;
}

}  // namespace tarsk::fuzz::cherry_data_target
