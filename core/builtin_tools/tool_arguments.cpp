/*
 * Reads tool arguments out of a JSON value and shortens long text. Both readers share one lookup
 * that gives a null pointer for a non-object or a missing name, and they turn a value of the wrong
 * kind into nullopt. Truncation counts bytes throughout.
 */
#include "core/builtin_tools/tool_arguments.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace tarsk::core::builtin_tools {
namespace {

const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> text_argument(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> integer_argument(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (!value) return std::nullopt;
  // The reader keeps a literal without sign, fraction or exponent that fits
  // 64 bits as an unsigned integer; everything else is a signed integer or a
  // floating-point number.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A value built in code from a signed int is stored as signed, so 5 can arrive here too; -5
  // falls through to nullopt.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::string truncate_fetched_text(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view kept = base::unicode::cut_utf8(text, static_cast<std::size_t>(limit));
  // With limit 5, "ab\ncdef" is cut to "ab\ncd" and then to "ab", reported as 2 of 7. Without a
  // line feed the whole cut stays.
  if (auto newline = kept.rfind('\n'); newline != std::string_view::npos)
    kept = kept.substr(0, newline);
  std::string out(kept);
  out += "\n\n... (truncated, showing first " + std::to_string(kept.size()) + " of " +
         std::to_string(text.size()) + " characters)";
  return out;
}

}  // namespace tarsk::core::builtin_tools
