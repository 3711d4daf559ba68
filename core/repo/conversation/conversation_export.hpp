#pragma once

// The export texts of one conversation: a JSON document or a Markdown
// transcript, built from the conversation and its messages as the caller
// hands them over (already prepared for the interface, so no inline image
// data reaches them). Nothing is written to disk here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/conversation/conversation.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

enum class ExportFormat { json, markdown };

// "json" or "markdown", compared exactly; none for any other text.
std::optional<ExportFormat> parse_export_format(std::string_view text);

// {"conversation": {...}, "messages": [...]} indented by two spaces, no
// final newline. The records carry the keys the interface receives, except
// that the 32-bit sampling values (temperature, top_p, frequency_penalty)
// are widened to 64 bits as they stand, so 0.7 is written 0.699999988079071;
// a value that is not finite is null.
std::string export_conversation_json(const Conversation& conversation,
                                     const std::vector<Message>& messages);

// "# {title}\n\n", then "## {role label}\n\n{content}\n\n" per message, the
// labels being System, User, Assistant and Tool. Title and content are
// written unchanged; nothing else of a message is.
std::string export_conversation_markdown(const Conversation& conversation,
                                         const std::vector<Message>& messages);

}  // namespace tarsk::core
