#pragma once

// Other clients' exports shaped as users' own are, for the importer tests
// and benchmarks: texts with escapes, non-ASCII characters and code fences
// placed where the readers cut their input.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsk::core::import_testing {

// A ChatGPT conversations.json of one conversation with one user message
// whose text holds `text` (JSON string content, escapes written as they
// are) starting at byte `offset` of the file, plain words before it. The
// offset must leave room for the text before the message's part begins
// (some 200 bytes).
std::string chatgpt_export_with_text_at(std::size_t offset, std::string_view text);

}  // namespace tarsk::core::import_testing
