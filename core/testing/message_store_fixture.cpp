/*
 * Writes rows straight into the test database through the entity layer, on the one connection the
 * base fixture holds. The add helpers start from fixed values, put the caller's arguments on top
 * and fail the current test with the database's message when the insert is refused. SetUp has to
 * open the database before any of them runs.
 */
#include "core/testing/message_store_fixture.hpp"

namespace tarsk::core::store_testing {

void MessageStoreTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(MigratedDatabaseTest::SetUp());
  add_conversation("c1");
}

void MessageStoreTest::add_conversation(const std::string& id,
                                        const std::function<void(ConversationRow&)>& edit) {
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
  // The edit comes after the fixed values, so it can override them, and before the row is moved
  // away. An empty std::function is skipped, as calling it would throw.
  if (edit) edit(row);
  auto active = entity::Active<ConversationRow>::unchanged(std::move(row));
  active.set_all();
  auto inserted = entity::insert(conn(), active);
  ASSERT_TRUE(inserted) << inserted.error().display();
}

void MessageStoreTest::add_category(const std::string& id) {
  ConversationCategoryRow row;
  row.id = id;
  row.name = "Category " + id;
  auto active = entity::Active<ConversationCategoryRow>::unchanged(std::move(row));
  active.set_all();
  auto inserted = entity::insert(conn(), active);
  ASSERT_TRUE(inserted) << inserted.error().display();
}

std::string MessageStoreTest::add(const Msg& msg) {
  auto active = entity::Active<MessageRow>::unchanged(msg.row);
  active.set_all();
  auto inserted = entity::insert(conn(), active);
  EXPECT_TRUE(inserted) << inserted.error().display();
  return msg.row.id;
}

void MessageStoreTest::add_file(const std::string& id, const std::string& storage_path,
                                std::optional<std::string> conversation_id) {
  StoredFileRow row;
  row.id = id;
  // The hash is the same for every file added here, so a test cannot tell files apart by it.
  row.hash = std::string(64, 'a');
  row.original_name = id + ".png";
  row.mime_type = "image/png";
  row.size_bytes = 42;
  row.storage_path = storage_path;
  row.conversation_id = std::move(conversation_id);
  // Unlike the other helpers this one names its columns one by one, so the insert leaves the rest
  // of the table's columns to their defaults.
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

MessageRow MessageStoreTest::row_of(const std::string& id) {
  auto row = entity::find_by_id<MessageRow>(conn(), id);
  EXPECT_TRUE(row && *row) << id;
  // The expectation above does not stop the test, so a missing row or a failed query still has to
  // yield something: a default row, never a dereferenced empty optional.
  return row && *row ? **row : MessageRow();
}

}  // namespace tarsk::core::store_testing
