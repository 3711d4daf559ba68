#pragma once

// The Edit tool: replaces an exact piece of text in an existing file (once,
// or every occurrence with replace_all) and answers the unified diff. An
// edit that matches nothing, is ambiguous, or would overwrite a change made
// on disk since the file was last read in this run is refused; the file is
// written back in place with nothing else changed. An existing path that is
// not a regular file (links followed) is refused with an IO error.

#include <string_view>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kEditToolName = "Edit";

class EditTool final : public Tool {
 public:
  std::string_view name() const override { return kEditToolName; }
  std::string_view description() const override {
    return "Performs exact string replacements in files. The old_string must be unique in the "
           "file unless replace_all is true.";
  }
  ToolInputSchema input_schema() const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;
};

}  // namespace cadrel
