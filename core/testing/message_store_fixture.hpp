#pragma once

// The migrated database of the message store's tests, with helpers that
// write conversation, message and stored-file rows exactly as a test lays
// them out (times, order, flags).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/entity/conversation_categories.hpp"
#include "core/entity/conversations.hpp"
#include "core/entity/messages.hpp"
#include "core/entity/stored_files.hpp"
#include "core/testing/migrated_database.hpp"

namespace tarsk::core::store_testing {

// A message row for a test: active, "complete", no attachments, in
// conversation "c1", version_index 0, unless changed.
struct Msg {
  MessageRow row;

  Msg(std::string id, std::string role, std::int64_t created_at) {
    row.id = std::move(id);
    row.conversation_id = "c1";
    row.role = std::move(role);
    row.attachments = "[]";
    row.created_at = created_at;
    row.is_active = 1;
    row.status = "complete";
  }
  Msg& in(std::string conversation_id) {
    return row.conversation_id = std::move(conversation_id), *this;
  }
  Msg& content(std::string text) { return row.content = std::move(text), *this; }
  Msg& by(std::string provider, std::string model) {
    row.provider_id = std::move(provider);
    row.model_id = std::move(model);
    return *this;
  }
  Msg& model(std::optional<std::string> model) { return row.model_id = std::move(model), *this; }
  Msg& attachments(std::string json) { return row.attachments = std::move(json), *this; }
  Msg& parent(std::string id) { return row.parent_message_id = std::move(id), *this; }
  Msg& slot(std::int32_t version_index) { return row.version_index = version_index, *this; }
  Msg& active(bool active) { return row.is_active = active ? 1 : 0, *this; }
  Msg& stored_active(std::int32_t value) { return row.is_active = value, *this; }
  Msg& calls(std::string json) { return row.tool_calls_json = std::move(json), *this; }
  Msg& answers(std::string call_id) { return row.tool_call_id = std::move(call_id), *this; }
  Msg& status(std::string status) { return row.status = std::move(status), *this; }
};

class MessageStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  // Opens the database and adds conversation "c1".
  void SetUp() override;

  // A conversation row with the columns every insert needs; `edit` may change
  // any of them first.
  void add_conversation(const std::string& id,
                        const std::function<void(ConversationRow&)>& edit = {});
  void add_category(const std::string& id);
  // Inserts the row as given (every column but branch_id).
  std::string add(const Msg& msg);
  void add_file(const std::string& id, const std::string& storage_path,
                std::optional<std::string> conversation_id = "c1");
  MessageRow row_of(const std::string& id);
};

}  // namespace tarsk::core::store_testing
