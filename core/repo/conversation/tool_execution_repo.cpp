/*
 * Stores and lists tool calls as rows of a table through the entity layer. A call is inserted as
 * pending and later changed by id; each change first loads the row, sets some columns on it and
 * writes it back. Texts pass through the image mask on their way in, so inline image data does not
 * fill the previews. Callers receive the domain type, converted from the row, and errors travel up
 * as results.
 */
#include "core/repo/conversation/tool_execution_repo.hpp"

#include <utility>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/entity/tool_execution_conversion.hpp"
#include "core/media_refs.hpp"

namespace tarsk::core {
namespace {

// Shared by the lookups before a change and the read-back after an insert, so they report a
// missing row alike.
CoreError execution_not_found(std::string_view id) {
  return CoreError::not_found("ToolExecution " + std::string(id));
}

// An absent text stays absent and becomes NULL in the column; an empty but present text is still
// stored as text.
std::optional<std::string> masked(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return mask_inline_image_data(*text);
}

Result<ToolExecutionRow> load_tool_execution(base::sqlite::Connection& conn, std::string_view id) {
  // A failed query is returned by TRY as its own error; an empty result is the separate not-found
  // case below.
  auto row = TRY(entity::find_by_id<ToolExecutionRow>(conn, std::string(id)));
  if (!row) return std::unexpected(execution_not_found(id));
  return std::move(*row);
}

}  // namespace

// The caller chooses neither id nor status nor time. Even the server and tool names are masked,
// since they are text from outside this function as well.
Result<ToolExecution> create_tool_execution(base::sqlite::Connection& conn,
                                            std::string_view conversation_id,
                                            std::optional<std::string_view> message_id,
                                            std::string_view server_id, std::string_view tool_name,
                                            std::optional<std::string_view> input_preview,
                                            std::optional<std::string_view> approval_status) {
  const std::string id = new_uuid();
  // Each column is set explicitly, the empty ones too, so the insert does not depend on defaults
  // of the table.
  entity::Active<ToolExecutionRow> active;
  active.set(&ToolExecutionRow::id, id)
      .set(&ToolExecutionRow::conversation_id, std::string(conversation_id))
      .set(&ToolExecutionRow::message_id,
           message_id ? std::optional<std::string>(std::string(*message_id)) : std::nullopt)
      .set(&ToolExecutionRow::server_id, mask_inline_image_data(server_id))
      .set(&ToolExecutionRow::tool_name, mask_inline_image_data(tool_name))
      .set(&ToolExecutionRow::status, std::string(kToolExecutionPending))
      .set(&ToolExecutionRow::input_preview, masked(input_preview))
      .set(&ToolExecutionRow::output_preview, std::optional<std::string>())
      .set(&ToolExecutionRow::error_message, std::optional<std::string>())
      .set(&ToolExecutionRow::duration_ms, std::optional<std::int64_t>())
      .set(&ToolExecutionRow::created_at,
           base::time::format_sqlite_utc(base::time::now_unix_seconds()))
      .set(&ToolExecutionRow::approval_status, masked(approval_status));
  TRY(entity::insert(conn, active));
  // The result is built from the stored row and not from the arguments, so the caller sees the
  // masked texts.
  auto row = TRY(entity::find_by_id<ToolExecutionRow>(conn, id));
  if (!row) return std::unexpected(execution_not_found(id));
  return tool_execution_from_model(std::move(*row));
}

Result<void> update_tool_execution(base::sqlite::Connection& conn, std::string_view id,
                                   std::string_view status,
                                   std::optional<std::string_view> output_preview,
                                   std::optional<std::string_view> error_message) {
  // Loading first has two purposes: an unknown id fails here with not-found, and the columns not
  // set below keep their stored values. The read and the write are separate statements.
  auto active = entity::Active<ToolExecutionRow>::unchanged(TRY(load_tool_execution(conn, id)));
  // Both optional texts are set even when absent. Updating a failed call with no error message
  // therefore removes the old message.
  active.set(&ToolExecutionRow::status, mask_inline_image_data(status))
      .set(&ToolExecutionRow::output_preview, masked(output_preview))
      .set(&ToolExecutionRow::error_message, masked(error_message));
  TRY(entity::update(conn, active));
  return {};
}

Result<void> close_tool_execution(base::sqlite::Connection& conn, std::string_view id,
                                  std::string_view status,
                                  std::optional<std::string_view> output_preview,
                                  std::optional<std::string_view> error_message,
                                  std::optional<std::int64_t> duration_ms) {
  auto active = entity::Active<ToolExecutionRow>::unchanged(TRY(load_tool_execution(conn, id)));
  // An absent duration is written as well and clears the column, so a caller that closes a row
  // twice must pass the duration again to keep it.
  active.set(&ToolExecutionRow::status, mask_inline_image_data(status))
      .set(&ToolExecutionRow::output_preview, masked(output_preview))
      .set(&ToolExecutionRow::error_message, masked(error_message))
      .set(&ToolExecutionRow::duration_ms, duration_ms);
  TRY(entity::update(conn, active));
  return {};
}

Result<void> update_tool_execution_approval(base::sqlite::Connection& conn, std::string_view id,
                                            std::string_view approval_status) {
  auto active = entity::Active<ToolExecutionRow>::unchanged(TRY(load_tool_execution(conn, id)));
  // The column is nullable, so the text is wrapped in an optional; this function offers no way to
  // clear an approval once set.
  active.set(&ToolExecutionRow::approval_status,
             std::optional<std::string>(mask_inline_image_data(approval_status)));
  TRY(entity::update(conn, active));
  return {};
}

Result<std::vector<ToolExecution>> list_tool_executions(base::sqlite::Connection& conn,
                                                        std::string_view conversation_id) {
  // Times are compared as text, which matches their real order because the format goes from year
  // to second with fixed widths. Two calls created in the same second compare as equal.
  auto rows = TRY(entity::find<ToolExecutionRow>()
                      .where(entity::col(&ToolExecutionRow::conversation_id) + " = ?",
                             std::string(conversation_id))
                      .order_by(entity::col(&ToolExecutionRow::created_at) + " DESC")
                      .all(conn));
  std::vector<ToolExecution> executions;
  executions.reserve(rows.size());
  // Each row is moved into its conversion, so rows holds nothing usable after the loop.
  for (auto& row : rows) executions.push_back(tool_execution_from_model(std::move(row)));
  return executions;
}

}  // namespace tarsk::core
