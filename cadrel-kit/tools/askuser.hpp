#pragma once

// AskUserQuestion hands the model's question (and its options, when the
// input has an array of them) to the ask callback the agent was given, and
// answers what the callback returns.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// Returns the user's answer or a failure text. Called from any thread, with
// the call's abort signal: once it is set the executor gives up on the call
// after its grace, so a callback that waits should stop waiting then.
using AskFn = std::function<std::expected<std::string, std::string>(
    const std::string& question, const std::optional<std::vector<std::string>>& options,
    std::stop_token abort)>;

// Without a callback every call answers the not-configured error result.
std::shared_ptr<Tool> make_ask_user_tool(AskFn ask_fn = {});

}  // namespace cadrel
