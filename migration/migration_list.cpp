/*
 * Fixes which schema migrations the program knows and the order in which they run. Each declared
 * function hands out a reference to one migration object, and migration_list() gathers their
 * addresses once into a static array that it returns as a span. The migrator walks that span from
 * front to back, skips the entries whose name() the ledger already holds, and treats a ledger name
 * absent from it as an error. The position of an entry therefore decides the order of a run, and
 * its name decides whether it runs at all.
 */
#include "migration/migrator.hpp"

namespace tarsk::migration {

// One function per migration, each defined in the source file of that name.
const Migration& m20240101_000001_init();
const Migration& m20240102_000001_add_token_fields();
const Migration& m20240103_000001_add_mcp_timeout_headers();
const Migration& m20240104_000001_add_mcp_icon();
// Adds context_compression to conversations before it creates an index without IF NOT EXISTS, so
// an index that already has that name makes it fail with part of its work done. The savepoint
// around each migration then takes the column away again.
const Migration& m20250105_000001_context_compression();
const Migration& m20250106_000001_add_message_status();
const Migration& m20250107_000001_add_provider_custom_headers();
const Migration& m20250108_000001_add_provider_icon();
const Migration& m20250109_000001_add_conversation_categories();
const Migration& m20250110_000001_add_memory_item_index_status();
const Migration& m20250111_000001_add_memory_item_index_error();
// The jump from 20250111 to 20250113 has no effect: the migrator goes by list position and ledger
// name and never parses the digits.
const Migration& m20250113_000001_add_memory_namespace_settings();
const Migration& m20250114_000001_add_memory_namespace_icon_sort();
const Migration& m20250115_000001_add_knowledge_base_icon_sort();
const Migration& m20250116_000001_add_knowledge_base_retrieval_settings();
const Migration& m20250117_000001_add_knowledge_base_chunking_config();
const Migration& m20250118_000001_add_knowledge_document_type();
const Migration& m20250119_000001_add_knowledge_document_index_error();
const Migration& m20250120_000001_add_message_timing();
const Migration& m20250121_000001_add_conversation_parent_id();
const Migration& m20250122_000001_merge_thinking_to_content();
const Migration& m20250123_000001_add_category_system_prompt();
const Migration& m20250717_000001_add_agent_support();
const Migration& m20250718_000001_add_sdk_context_backup();
const Migration& m20250719_000001_add_skill_states();
const Migration& m20250720_000001_add_provider_builtin_id();
const Migration& m20260417_000001_add_category_default_templates();
const Migration& m20260428_000001_add_drawing_history();
const Migration& m20260430_000001_add_conversation_thinking_level();
const Migration& m20260501_000001_add_knowledge_base_rerank_settings();
const Migration& m20260504_000001_split_openai_compatible_provider_types();
const Migration& m20260515_000001_add_knowledge_base_index_schedule();
const Migration& m20260518_000001_add_builtin_model_deletions();
const Migration& m20260627_000001_add_roles();
const Migration& m20260628_000001_repair_roles_schema();
const Migration& m20260701_000001_add_chat_perf_indexes();
const Migration& m20260702_000001_add_inline_media_failures();
const Migration& m20260723_000001_add_image_adapter_support();
const Migration& m20260724_000001_add_model_metadata();
const Migration& m20260725_000001_add_provider_aws_region();
const Migration& m20260806_000001_add_role_capability_bindings();
const Migration& m20260807_000001_add_conversation_context_message_limit();
const Migration& m20260808_000001_compression_keep_and_source();
const Migration& m20260809_000001_add_model_aliases_and_auto_route();
const Migration& m20260810_000001_add_acp_tables();
const Migration& m20260811_000001_acp_project_sort_order();
const Migration& m20260812_000001_acp_thread_pin_sort();
const Migration& m20260813_000001_acp_project_kind();
const Migration& m20260814_000001_add_context_strategy();
const Migration& m20260815_000001_add_conversation_sort_order();
const Migration& m20260823_000001_add_conversation_multi_model_display_mode_override();
// Five migrations share the date 20260825, so the part after it, 000001 to 000005, keeps their
// names distinct and sorted in the order they run.
const Migration& m20260825_000001_add_memory_l1_and_activation();
const Migration& m20260825_000002_add_memory_l1_sort_order();
const Migration& m20260825_000003_fix_assistant_version_slots();
const Migration& m20260825_000004_add_conversation_multi_model_preferences();
const Migration& m20260825_000005_add_conversation_tab_pin_order();
const Migration& m20260827_000001_add_role_opening_questions_v2();
const Migration& m20260904_000001_add_role_context_bindings();
const Migration& m20260924_000001_add_model_icon();
const Migration& m20261230_000001_add_backup_home_id();
const Migration& m20261231_000001_add_message_order_anchor();
// A migration declared after this one also needs its entry in the array below, since the
// declaration alone has no effect. make_new_database_from_image() returns false until both the
// schema script and the image stand for the longer list.
const Migration& m20270102_000001_add_remote_backup_uploads();

// The span points into static storage, so callers may keep it or cut prefixes from it. Repeated
// calls give the same pointers, which fresh_schema_coverage() relies on: it compares entries by
// address, not by name.
std::span<const Migration* const> migration_list() {
  // Filled on the first call, and only once even if threads race to it. An entry put in the middle
  // is still picked up by an existing database, because pending entries are chosen by name, but
  // there it runs after later ones that are already applied, while a new database runs it before
  // them. Renaming or dropping an entry makes every database that recorded the old name fail
  // before anything is applied.
  static const Migration* const list[] = {
      &m20240101_000001_init(),
      &m20240102_000001_add_token_fields(),
      &m20240103_000001_add_mcp_timeout_headers(),
      &m20240104_000001_add_mcp_icon(),
      &m20250105_000001_context_compression(),
      &m20250106_000001_add_message_status(),
      &m20250107_000001_add_provider_custom_headers(),
      &m20250108_000001_add_provider_icon(),
      &m20250109_000001_add_conversation_categories(),
      &m20250110_000001_add_memory_item_index_status(),
      &m20250111_000001_add_memory_item_index_error(),
      &m20250113_000001_add_memory_namespace_settings(),
      &m20250114_000001_add_memory_namespace_icon_sort(),
      &m20250115_000001_add_knowledge_base_icon_sort(),
      &m20250116_000001_add_knowledge_base_retrieval_settings(),
      &m20250117_000001_add_knowledge_base_chunking_config(),
      &m20250118_000001_add_knowledge_document_type(),
      &m20250119_000001_add_knowledge_document_index_error(),
      &m20250120_000001_add_message_timing(),
      &m20250121_000001_add_conversation_parent_id(),
      &m20250122_000001_merge_thinking_to_content(),
      &m20250123_000001_add_category_system_prompt(),
      &m20250717_000001_add_agent_support(),
      &m20250718_000001_add_sdk_context_backup(),
      &m20250719_000001_add_skill_states(),
      &m20250720_000001_add_provider_builtin_id(),
      &m20260417_000001_add_category_default_templates(),
      &m20260428_000001_add_drawing_history(),
      &m20260430_000001_add_conversation_thinking_level(),
      &m20260501_000001_add_knowledge_base_rerank_settings(),
      &m20260504_000001_split_openai_compatible_provider_types(),
      &m20260515_000001_add_knowledge_base_index_schedule(),
      &m20260518_000001_add_builtin_model_deletions(),
      &m20260627_000001_add_roles(),
      &m20260628_000001_repair_roles_schema(),
      &m20260701_000001_add_chat_perf_indexes(),
      &m20260702_000001_add_inline_media_failures(),
      &m20260723_000001_add_image_adapter_support(),
      &m20260724_000001_add_model_metadata(),
      &m20260725_000001_add_provider_aws_region(),
      &m20260806_000001_add_role_capability_bindings(),
      &m20260807_000001_add_conversation_context_message_limit(),
      &m20260808_000001_compression_keep_and_source(),
      &m20260809_000001_add_model_aliases_and_auto_route(),
      &m20260810_000001_add_acp_tables(),
      &m20260811_000001_acp_project_sort_order(),
      &m20260812_000001_acp_thread_pin_sort(),
      &m20260813_000001_acp_project_kind(),
      &m20260814_000001_add_context_strategy(),
      &m20260815_000001_add_conversation_sort_order(),
      &m20260823_000001_add_conversation_multi_model_display_mode_override(),
      &m20260825_000001_add_memory_l1_and_activation(),
      &m20260825_000002_add_memory_l1_sort_order(),
      &m20260825_000003_fix_assistant_version_slots(),
      &m20260825_000004_add_conversation_multi_model_preferences(),
      &m20260825_000005_add_conversation_tab_pin_order(),
      &m20260827_000001_add_role_opening_questions_v2(),
      &m20260904_000001_add_role_context_bindings(),
      &m20260924_000001_add_model_icon(),
      &m20261230_000001_add_backup_home_id(),
      &m20261231_000001_add_message_order_anchor(),
      &m20270102_000001_add_remote_backup_uploads(),
  };
  // The span takes its length from the array type, so no separate count has to be kept in step.
  return list;
}

}  // namespace tarsk::migration
