#pragma once

// The NotebookEdit tool: inserts, replaces or deletes one cell of a Jupyter
// notebook (nbformat 4 JSON). The document is edited as read (keys in their
// order, everything else carried through) and written back indented by two
// spaces, UTF-8, without a final line break.

#include <string_view>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

inline constexpr std::string_view kNotebookEditToolName = "NotebookEdit";

class NotebookEditTool final : public Tool {
 public:
  std::string_view name() const override { return kNotebookEditToolName; }
  std::string_view description() const override {
    return "Edit Jupyter notebook (.ipynb) cells. Can insert, replace, or delete cells.";
  }
  Json input_schema_value() const override;
  ToolOutcome call(const Json& input, const ToolContext& context) const override;
};

// The source array of a cell for a content text: split at "\n", every piece
// but the last keeping its "\n" (an empty content gives [""]).
Json notebook_source_lines(std::string_view content);

}  // namespace cadrel
