/*
 * Lets a test describe a message as a chain of calls on Msg and store it through MessageStoreTest.
 * The Msg constructor fills in a complete, active row, the chained setters change single columns
 * of it, and add writes the result and returns its id for use as a later parent. The conversation
 * a message names should be added first; SetUp has already stored "c1", which Msg uses by default.
 * row_of reads a row back to check what the code under test did to it.
 */
#pragma once

// The migrated database of the message store's tests, with helpers that
// write conversation, message and stored-file rows exactly as a test lays
// them out (times, order, flags).

#include <gtest/gtest.h>

#include <cstdint>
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

  // Columns not set here keep the defaults of MessageRow. The creation time is a required
  // argument, so each test states the order of its messages itself.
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
    // The comma operator assigns first and then yields *this, which lets the return statement do
    // both and the calls be chained. The setters below use the same form.
    return row.conversation_id = std::move(conversation_id), *this;
  }
  Msg& content(std::string text) { return row.content = std::move(text), *this; }
  Msg& by(std::string provider, std::string model) {
    row.provider_id = std::move(provider);
    row.model_id = std::move(model);
    return *this;
  }
  // Sets the model without touching the provider, and can clear it with nullopt, which by cannot
  // do.
  Msg& model(std::optional<std::string> model) { return row.model_id = std::move(model), *this; }
  Msg& attachments(std::string json) { return row.attachments = std::move(json), *this; }
  Msg& parent(std::string id) { return row.parent_message_id = std::move(id), *this; }
  Msg& slot(std::int32_t version_index) { return row.version_index = version_index, *this; }
  Msg& active(bool active) { return row.is_active = active ? 1 : 0, *this; }
  // Stores the integer as it is, where active can only produce 1 or 0. This gives a test flags
  // such as 2.
  Msg& stored_active(std::int32_t value) { return row.is_active = value, *this; }
  Msg& calls(std::string json) { return row.tool_calls_json = std::move(json), *this; }
  Msg& answers(std::string call_id) { return row.tool_call_id = std::move(call_id), *this; }
  Msg& status(std::string status) { return row.status = std::move(status), *this; }
};

class MessageStoreTest : public db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before add_conversation uses the connection.
    ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());
    add_conversation("c1");
  }

  // A conversation row with the columns every insert needs; `edit` may change
  // any of them first.
  template <typename Edit>
  void add_conversation(const std::string& id, Edit&& edit) {
    ConversationRow row;
    row.id = id;
    row.title = "Title " + id;
    row.model_id = "model";
    row.provider_id = "provider";
    row.enabled_mcp_server_ids = "[]";
    row.enabled_knowledge_base_ids = "[]";
    row.enabled_memory_namespace_ids = "[]";
    row.created_at = 1000;
    row.updated_at = 1000;
    row.workspace_snapshot_json = "{}";
    row.multi_model_targets_json = "[]";
    row.multi_model_continuation_mode = "selected";
    row.mode = "chat";
    // Runs last of the assignments, so the caller may replace any value, the id included. The row
    // is moved from on the next line and must not be used after it.
    edit(row);
    auto active = entity::Active<ConversationRow>::unchanged(std::move(row));
    active.set_all();
    auto inserted = entity::insert(conn(), active);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  void add_conversation(const std::string& id) {
    add_conversation(id, [](ConversationRow&) {});
  }

  void add_category(const std::string& id) {
    ConversationCategoryRow row;
    row.id = id;
    row.name = "Category " + id;
    auto active = entity::Active<ConversationCategoryRow>::unchanged(std::move(row));
    active.set_all();
    auto inserted = entity::insert(conn(), active);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // Inserts the row as given (every column but branch_id).
  std::string add(const Msg& msg) {
    // The message is const, so its row is copied and the same Msg can be changed and added again,
    // for instance under another id.
    auto active = entity::Active<MessageRow>::unchanged(msg.row);
    active.set_all();
    auto inserted = entity::insert(conn(), active);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a string. The id comes back even when the insert failed.
    EXPECT_TRUE(inserted) << inserted.error().display();
    return msg.row.id;
  }

  // Leaving out the last argument ties the file to "c1"; a file that belongs to no conversation
  // needs an explicit std::nullopt.
  void add_file(const std::string& id, const std::string& storage_path,
                std::optional<std::string> conversation_id = "c1") {
    StoredFileRow row;
    row.id = id;
    row.hash = std::string(64, 'a');
    row.original_name = id + ".png";
    row.mime_type = "image/png";
    row.size_bytes = 42;
    row.storage_path = storage_path;
    row.conversation_id = std::move(conversation_id);
    entity::Active<StoredFileRow> active;
    active.set(&StoredFileRow::id, row.id)
        .set(&StoredFileRow::hash, row.hash)
        .set(&StoredFileRow::original_name, row.original_name)
        .set(&StoredFileRow::mime_type, row.mime_type)
        .set(&StoredFileRow::size_bytes, row.size_bytes)
        .set(&StoredFileRow::storage_path, row.storage_path)
        .set(&StoredFileRow::conversation_id, row.conversation_id);
    auto inserted = entity::insert(conn(), active);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  MessageRow row_of(const std::string& id) {
    auto row = entity::find_by_id<MessageRow>(conn(), id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : MessageRow();
  }
};

}  // namespace tarsk::core::store_testing
