/*
 * Binds three task commands to the functions that answer a pending interaction. Each handler reads
 * its arguments first, and TRY returns at the first bad one, so a malformed call never reaches the
 * shared registry. The outcome of the answer function then becomes the command's result through
 * one helper.
 */
#include "app/commands/acp/acp_interaction_commands.hpp"

#include <nlohmann/json.hpp>

#include "acp-client/runtime/interaction_answers.hpp"

namespace tarsk::app {
namespace {

// Success has no data to report, so it becomes a default-constructed Json, which is null; a
// failure's text is moved into the CommandError unchanged.
CommandResult answered(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(CommandError(std::move(done).error()));
  return Json();
}

CommandResult acp_respond_permission(CommandContext& ctx) {
  const std::string request_id = TRY(ctx.string("requestId"));
  const std::string option_id = TRY(ctx.string("optionId"));
  const std::optional<std::string> feedback = TRY(ctx.optional_string("feedback"));
  return answered(
      acp::respond_permission(*acp::pending_interactions(), request_id, option_id, feedback));
}

CommandResult acp_respond_questionnaire(CommandContext& ctx) {
  const std::string request_id = TRY(ctx.string("requestId"));
  // Read before `answers`, so when both are bad the error names `outcome`.
  const acp::QuestionnaireOutcome outcome =
      TRY(ctx.read("outcome", acp::read_questionnaire_outcome));
  const std::vector<acp::AcpQuestionnaireAnswer> answers =
      TRY(ctx.read("answers", acp::read_questionnaire_answers));
  return answered(
      acp::respond_questionnaire(*acp::pending_interactions(), request_id, outcome, answers));
}

CommandResult acp_cancel_interaction(CommandContext& ctx) {
  const std::string request_id = TRY(ctx.string("requestId"));
  return answered(acp::cancel_interaction(*acp::pending_interactions(), request_id));
}

}  // namespace

std::vector<CommandSpec> acp_interaction_commands() {
  return {
      task_command("acp_respond_permission", acp_respond_permission),
      task_command("acp_respond_questionnaire", acp_respond_questionnaire),
      task_command("acp_cancel_interaction", acp_cancel_interaction),
  };
}

}  // namespace tarsk::app
