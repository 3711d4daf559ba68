#pragma once

// The Read tool: a file's text with line numbers, a window of lines at a
// time, or an image file as one inline base64 image. Every text read records
// the file's fingerprint in the run's read-file state (before the output is
// built), so that Write and Edit can refuse to overwrite a file that changed
// since. Only regular files are read (links followed): a device, FIFO or
// socket gets "Cannot read device or proc files", whatever path names it.

#include <string_view>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kReadToolName = "Read";

class ReadTool final : public Tool {
 public:
  std::string_view name() const override { return kReadToolName; }
  std::string_view description() const override {
    return "Reads a file from the local filesystem. Returns content with line numbers.";
  }
  ToolInputSchema input_schema() const override;
  bool is_read_only(const Json&) const override { return true; }
  bool is_concurrency_safe(const Json&) const override { return true; }
  ToolOutcome call(const Json& input, const ToolContext& context) const override;
};

}  // namespace cadrel
