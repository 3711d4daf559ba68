#pragma once

// The Write tool: creates a file or replaces its whole content in place.
// A file read (or written, or edited) earlier in the run that has changed on
// disk since is not overwritten ("File has been modified since last read.
// Please Read the file again before writing."). Replacing readable text
// answers its unified diff; a new or unreadable file the byte count. An
// existing path that is not a regular file (links followed: a FIFO, socket
// or device) is refused with an IO error and nothing is written.

#include <string_view>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kWriteToolName = "Write";

class WriteTool final : public Tool {
 public:
  std::string_view name() const override { return kWriteToolName; }
  std::string_view description() const override {
    return "Writes a file to the local filesystem. Will overwrite existing files. Use Read tool "
           "first for existing files.";
  }
  ToolInputSchema input_schema() const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;
};

}  // namespace cadrel
