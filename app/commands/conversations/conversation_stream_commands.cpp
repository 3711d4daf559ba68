/*
 * Builds one command list from three groups: run commands come first, then message streaming, then
 * regeneration. Specs are moved out of the temporary lists, and order within each group is kept.
 */
#include "app/commands/conversations/conversation_stream_commands.hpp"

#include "app/commands/conversations/regeneration.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/message_streaming.hpp"

namespace tarsk::app {

std::vector<CommandSpec> conversation_stream_commands() {
  std::vector<CommandSpec> commands = conversation_run_commands();
  for (auto& spec : message_streaming_commands()) commands.push_back(std::move(spec));
  for (auto& spec : regeneration_commands()) commands.push_back(std::move(spec));
  return commands;
}

}  // namespace tarsk::app
