#include "core/repo/import/cherry_data.hpp"

#include <nlohmann/json.hpp>

#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;
using json::ReadResult;

ReadResult<std::optional<json::JsonBox>> read_optional_any(const Json& value) {
  if (json::is_null(value)) return std::nullopt;
  return std::optional<json::JsonBox>(json::read_any(value));
}

constexpr auto kCherryMessageModelTable = json::record_table<CherryMessageModel>(
    "CherryMessageModel",
    {
        json::member<&CherryMessageModel::id, json::read_optional_string>({"id"}),
        json::member<&CherryMessageModel::provider, json::read_optional_string>({"provider"}),
    },
    false);

constexpr auto kCherryUsageTable = json::record_table<CherryUsage>(
    "CherryUsage",
    {
        json::member<&CherryUsage::prompt_tokens, json::read_optional_i64>({"prompt_tokens"}),
        json::member<&CherryUsage::completion_tokens, json::read_optional_i64>(
            {"completion_tokens"}),
        json::member<&CherryUsage::total_tokens, json::read_optional_i64>({"total_tokens"}),
    },
    false);

constexpr auto kCherryMetricsTable = json::record_table<CherryMetrics>(
    "CherryMetrics",
    {
        json::member<&CherryMetrics::time_first_token_millsec, json::read_optional_i64>(
            {"time_first_token_millsec"}),
        json::member<&CherryMetrics::time_completion_millsec, json::read_optional_i64>(
            {"time_completion_millsec"}),
        json::member<&CherryMetrics::completion_tokens, json::read_optional_i64>(
            {"completion_tokens"}),
    },
    false);

constexpr auto kCherryMessageTable = json::record_table<CherryMessage>(
    "CherryMessage",
    {
        json::member<&CherryMessage::id, json::read_string>({"id", true}),
        json::member<&CherryMessage::role, json::read_optional_string>({"role"}),
        json::member<&CherryMessage::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&CherryMessage::status, json::read_optional_string>({"status"}),
        json::member<&CherryMessage::blocks, json::read_string_list>({"blocks"}),
        json::member<&CherryMessage::model_id, json::read_optional_string>({"modelId"}),
        json::nested<&CherryMessage::model, kCherryMessageModelTable>({"model"}),
        json::nested<&CherryMessage::usage, kCherryUsageTable>({"usage"}),
        json::nested<&CherryMessage::metrics, kCherryMetricsTable>({"metrics"}),
    },
    false);

ReadResult<void> read_topic_messages(CherryTopic& topic, const Json& value) {
  return json::assign(topic.messages, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return kCherryMessageTable.read(v); });
  });
}

constexpr auto kCherryTopicTable = json::record_table<CherryTopic>(
    "CherryTopic",
    {
        json::member<&CherryTopic::id, json::read_string>({"id", true}),
        {{"messages"}, read_topic_messages},
    },
    false);

constexpr auto kCherryMessageBlockTable = json::record_table<CherryMessageBlock>(
    "CherryMessageBlock",
    {
        json::member<&CherryMessageBlock::id, json::read_string>({"id", true}),
        json::member<&CherryMessageBlock::message_id, json::read_string>({"messageId", true}),
        json::member<&CherryMessageBlock::type, json::read_string>({"type", true}),
        json::member<&CherryMessageBlock::created_at, json::read_optional_string>({"createdAt"}),
        json::member<&CherryMessageBlock::content, read_optional_any>({"content"}),
        json::member<&CherryMessageBlock::error, read_optional_any>({"error"}),
        json::member<&CherryMessageBlock::tool_name, json::read_optional_string>({"toolName"}),
        json::member<&CherryMessageBlock::tool_id, json::read_optional_string>({"toolId"}),
    },
    false);

constexpr auto kCherryFileTable = json::record_table<CherryFile>(
    "CherryFile",
    {
        json::member<&CherryFile::id, json::read_string>({"id", true}),
        json::member<&CherryFile::name, json::read_string>({"name", true}),
        json::member<&CherryFile::origin_name, json::read_optional_string>({"origin_name"}),
        json::member<&CherryFile::ext, json::read_optional_string>({"ext"}),
        json::member<&CherryFile::size, json::read_optional_i64>({"size"}),
    },
    false);

template <const auto& Table>
ReadResult<void> read_table_list(auto& out, const Json& value) {
  return json::assign(out, value, [](const Json& list) {
    return json::read_list(list, [](const Json& v) { return Table.read(v); });
  });
}

constexpr auto kCherryIndexedDbTable = json::record_table<CherryIndexedDb>(
    "CherryIndexedDb",
    {
        {{"topics"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryTopicTable>(db.topics, v);
         }},
        {{"message_blocks"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryMessageBlockTable>(db.message_blocks, v);
         }},
        {{"files"},
         [](CherryIndexedDb& db, const Json& v) {
           return read_table_list<kCherryFileTable>(db.files, v);
         }},
    },
    false);

ReadResult<void> read_local_storage(CherryBackup& backup, const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  backup.local_storage.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    backup.local_storage.insert_or_assign(it.key(), json::JsonBox(json::read_any(it.value())));
  }
  return {};
}

constexpr auto kCherryBackupTable = json::record_table<CherryBackup>(
    "CherryBackup",
    {
        {{"localStorage"}, read_local_storage},
        json::nested<&CherryBackup::indexed_db, kCherryIndexedDbTable>({"indexedDB"}),
    },
    false);

std::string parse_failure_text(const json::ParseFailure& failure) {
  using Kind = json::ParseFailure::Kind;
  switch (failure.kind) {
    case Kind::EndOfInput:
      return failure.in_string ? "EOF while parsing a string" : "EOF while parsing a value";
    case Kind::TrailingCharacters:
      return "trailing characters";
    case Kind::TooDeep:
      return "recursion limit exceeded";
    case Kind::Syntax:
      break;
  }
  // "parse error at line 1, column 3: syntax error while parsing …": the
  // position is written once, at the end, as for every other error.
  std::string_view text = failure.message;
  if (const auto colon = text.find(": "); text.starts_with("parse error") && colon != text.npos) {
    text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

}  // namespace

ReadResult<CherryBackup> decode_cherry_data_json(std::string_view bytes) {
  // The document starts with its value: a byte-order mark is not skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::ReadError{"expected value" + json::line_column_text(bytes, 0)});
  }
  auto document = json::parse_located(bytes);
  if (!document) {
    return std::unexpected(json::ReadError{parse_failure_text(document.error()) +
                                           json::line_column_text(bytes, document.error().offset)});
  }
  json::ReadTrace trace;
  auto backup = kCherryBackupTable.read(*document);
  if (!backup) {
    return std::unexpected(json::ReadError{backup.error().message + trace.position_in(bytes)});
  }
  return backup;
}

}  // namespace tarsk::core
