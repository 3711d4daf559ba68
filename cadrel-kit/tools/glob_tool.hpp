#pragma once

// The Glob tool: finds files by a glob pattern with our own walker and
// matcher (no shell, no outside program), newest first.
//
// The walk starts at the pattern's literal prefix, goes depth first, never
// enters links to folders nor the folders of `kGlobSkippedNames`, and stops
// at the bounds (entries examined, walking time, matches) where they are
// checked: before each folder is read, and after each match. Paths are
// matched relative to the base folder (absolute patterns: the full path).
//
// Pattern syntax: "?" one character, "*" any run ("/" included), "**" as a
// whole piece any number of folders, "[...]" / "[!...]" a class with ranges;
// braces are literal.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kGlobToolName = "Glob";

struct GlobBounds {
  std::size_t entries = 20000;
  std::chrono::milliseconds time{3000};
  std::size_t matches = 100;
};

class GlobTool final : public Tool {
 public:
  GlobTool() = default;
  explicit GlobTool(GlobBounds bounds) : bounds_(bounds) {}

  std::string_view name() const override { return kGlobToolName; }
  std::string_view description() const override;
  ToolInputSchema input_schema() const override;
  bool is_read_only(const Json&) const override { return true; }
  bool is_concurrency_safe(const Json&) const override { return true; }
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

 private:
  GlobBounds bounds_;
};

// A compiled pattern.
class GlobPattern {
 public:
  // "Pattern syntax error near position {i}: {reason}" on failure.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

  struct Token {
    // AnySequence: any run ("*", or "**" ending the pattern); AnyFolders:
    // "**/", nothing or a run that ends in "/".
    enum class Kind { Char, AnyChar, AnySequence, AnyFolders, Class } kind = Kind::Char;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<Token> tokens_;
};

// The pieces of the pattern (split at "/") before the first one holding
// "*", "?", "[" or "{", joined with "/".
std::string literal_glob_prefix(std::string_view pattern);

}  // namespace cadrel
