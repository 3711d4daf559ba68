// The stored engine history of an agent session (the JSON array kept in
// `agent_sessions.sdk_context_json`), read as the next run reads it.
//
// Whatever the text: the reader gives a history or its error, prefixed as
// promised; a history that reads has one id slot per prompt entry, writes
// back with its ids (unless a text is not UTF-8), and that text reads as the
// same history with the same ids and writes the same text again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/agent/agent_context.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::agent_context_target {

extern "C" int TARSK_FUZZ_ENTRY(agent_context)(const std::uint8_t* data, std::size_t size) {
  using namespace tarsk::app;
  const std::optional<std::string> stored(std::string(tarsk::fuzz::as_text(data, size)));
  auto loaded = load_agent_context(stored);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().starts_with(kReadAgentContextPrefix));
    return 0;
  }
  std::size_t prompts = 0;
  for (const auto& message : loaded->engine_messages) prompts += is_prompt_entry(message) ? 1 : 0;
  FUZZ_CHECK(loaded->prompt_ids.size() == prompts);

  auto written = serialize_agent_context(loaded->engine_messages, &loaded->prompt_ids);
  if (!written) {
    FUZZ_CHECK(written.error().starts_with(kSerializeAgentContextPrefix));
    return 0;
  }
  auto again = load_agent_context(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->engine_messages == loaded->engine_messages);
  FUZZ_CHECK(again->prompt_ids == loaded->prompt_ids);
  FUZZ_CHECK(serialize_agent_context(again->engine_messages, &again->prompt_ids) == written);
  return 0;
}

}  // namespace tarsk::fuzz::agent_context_target
