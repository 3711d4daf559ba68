#pragma once

// The search tool: searches file contents with ripgrep (`rg`), and with
// `grep -r` and a reduced argument list when ripgrep fails. Both run in the
// run's working directory with the search path joined to it (for a
// confined call, in the folder the run holds, reading nothing but what lies
// beneath it and the mapped skills: search_confinement.hpp); the folder of
// the session skill links is left out unless the search is aimed inside
// it. Paths that ripgrep prints under the canonical form of a linked search
// path are written back under the path as given. Output is cut to
// `head_limit` lines (250 by default; ripgrep's output only).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kGrepToolName = "Grep";

class GrepTool final : public Tool {
 public:
  GrepTool() = default;
  // The programs are looked up in `search_path` instead of PATH.
  explicit GrepTool(std::string search_path_for_testing)
      : search_path_(std::move(search_path_for_testing)) {}

  std::string_view name() const override { return kGrepToolName; }
  std::string_view description() const override;
  ToolInputSchema input_schema() const override;
  bool is_read_only(const Json&) const override { return true; }
  bool is_concurrency_safe(const Json&) const override { return true; }
  ToolOutcome call(const Json& input, const ToolContext& context) const override;

 private:
  std::optional<std::string> search_path_;
};

// The arguments of the two programs for one input (without the program).
struct GrepCommands {
  std::vector<std::string> rg;
  std::vector<std::string> grep;
  // (canonical text, resolved text) when the output needs rewriting.
  std::optional<std::pair<std::string, std::string>> rewrite;
};
// With `held` (a confined call), a path in the held working folder is named
// relative to it: the programs start in that folder (search_confinement.hpp).
GrepCommands grep_commands(const Json& input, const std::string& pattern, const std::string& cwd,
                           const PathConfinement* held = nullptr);

// What rg and grep print with their names NUL-ended (`--null`, `-Z`): each
// name rewritten from its canonical form to the path as given (`rewrite`)
// and shown as `shown_file_name` shows it, one a line in `names_only` mode
// and followed by the separator the NUL stands for otherwise; everything
// else as `command_text` converts it.
std::string named_output(std::string_view bytes, bool names_only,
                         const std::optional<std::pair<std::string, std::string>>& rewrite);

}  // namespace cadrel
