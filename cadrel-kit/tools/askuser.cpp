#include "cadrel-kit/tools/askuser.hpp"

#include <nlohmann/json.hpp>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

class AskUserQuestion final : public FixedTool {
 public:
  explicit AskUserQuestion(AskFn ask_fn)
      : FixedTool(
            "AskUserQuestion",
            "Ask the user a question and wait for their response. Use when you need "
            "clarification or input. Optionally provide a list of options for the user to choose "
            "from.",
            false, false,
            object_schema(
                {{"question", parameter("string", "The question to ask the user")},
                 {"options",
                  Json{{"type", "array"},
                       {"items", {{"type", "string"}}},
                       {"description",
                        "Optional list of choices for the user to select from (multi-select). The "
                        "user can also provide additional free-form input."}}}},
                {"question"})),
        ask_fn_(std::move(ask_fn)) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    auto question = string_field(input, "question");
    if (!question) return std::unexpected(ToolError::invalid_input("Missing 'question' field"));
    auto options = string_list_field(input, "options");
    if (!ask_fn_) {
      return ToolResult::error(
          "User interaction is not configured. Provide an ask_fn when creating the agent.");
    }
    auto answer = ask_fn_(*question, options, context.abort);
    if (!answer) return std::unexpected(ToolError::execution_failed(std::move(answer).error()));
    return ToolResult::text(std::move(*answer));
  }

 private:
  AskFn ask_fn_;
};

}  // namespace

std::shared_ptr<Tool> make_ask_user_tool(AskFn ask_fn) {
  return std::make_shared<AskUserQuestion>(std::move(ask_fn));
}

}  // namespace cadrel
