#pragma once

// JSON with comments, the way Claude Code, Gemini CLI, OpenCode and Cursor
// read their settings files: `//` comments to the end of the line, `/* */`
// comments, and a comma after the last member of an object or the last
// element of an array. Everything else is JSON as `base::json::parse`
// reads it (the same depth limit, a leading UTF-8 byte order mark), and a
// repeated key is read as JSON.parse reads it: the member keeps the place of
// its first occurrence and the value of its last.
//
// Editing keeps the file's own text: `splice_jsonc` changes only the
// members whose values differ, so that comments, blank lines, spacing and
// member order everywhere else stay byte for byte (the JSON counterpart of
// toml_splice.hpp), and it never writes a file out anew: an edit it cannot
// make in the text is refused with the reason.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "core/repo/cli_config/cli_tool.hpp"

namespace tarsk::core::cli_config {

// What a tool's reader takes beyond JSON: Claude Code and Codex none,
// Gemini CLI comments, OpenCode and Cursor comments and closing commas.
enum class JsonDialect { Strict, Comments, CommentsAndClosingCommas };
JsonDialect json_dialect_of(CliTool tool);

// The text with every comment and every comma that ends an object or array
// turned into spaces (the line feeds inside comments kept), so that a
// strict reader reads it and its lines and columns stay the file's.
// `trailing_commas` gets the offsets of the commas turned, `comments` where
// the comments were. Errors: "comment
// not closed (it opens at line {l} column {c})", "'/' that opens no comment
// at line {l} column {c}", "a NUL byte at line {l} column {c}" (outside a
// string: every tool refuses it), and what the dialect takes no part in: "a
// comment at line {l} column {c} (this file takes none)", "a comma before
// a closing bracket at line {l} column {c} (this file takes none)" (a
// string not closed is left for the strict reader to name).
struct StrippedJsonc {
  std::string text;
  std::vector<std::size_t> trailing_commas;
  std::vector<std::pair<std::size_t, std::size_t>> comments;  // [begin, end)
};
base::json::ReadResult<StrippedJsonc> strip_jsonc(
    std::string_view text, JsonDialect dialect = JsonDialect::CommentsAndClosingCommas);

// Reads one JSONC text: its errors, or those of `base::json::parse` over
// the stripped text ("parse error at line 1, column 3: …").
base::json::ReadResult<Json> parse_jsonc(
    std::string_view text, JsonDialect dialect = JsonDialect::CommentsAndClosingCommas);

// `text` (which `parse_jsonc` reads as an object) edited to hold `value` (an
// object). A member whose value is the same (`base::json::same_members`)
// keeps its text; an object in both is edited member by member; another
// changed value is written in its place, in the layout around it; a member
// `value` lacks goes with its line, the comment lines right above it that
// are its own (after the line of the member before and any blank line) and
// the comments that follow it on its line; a member only `value` has is
// added at the end of its object, indented as its neighbours, after the
// comments that follow the last member on its line. Of a repeated key only
// the member a reader keeps (the last) is edited; the others keep their
// text. Member order follows the text, then `value` for the added members.
// Refusals, with the reason: "it holds no JSON object", "a comment inside
// the value of \"k\" would be lost", "\"k\" is repeated in its object" (a
// member removed whose earlier twin would then be read), "the edited text
// would not read back as the new settings"; and the text's own errors.
base::json::ReadResult<std::string> splice_jsonc(
    std::string_view text, const Json& value,
    JsonDialect dialect = JsonDialect::CommentsAndClosingCommas);

}  // namespace tarsk::core::cli_config
