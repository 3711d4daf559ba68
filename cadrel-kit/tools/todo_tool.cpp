/*
 * Keeps a checklist in memory behind a single tool whose "action" field picks the operation. The
 * call checks the action, and for toggle and remove the id, before handing over to a private
 * method that takes the locks it needs. The list sits behind a shared pointer, which lets the
 * const methods change it. A missing action or id ends as a ToolError; a missing text, an unknown
 * id or an unknown action is a result marked as an error.
 */
#include "cadrel-kit/tools/todo_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

// The priority is kept as given and not compared with the schema's words: "urgent" is stored and
// listed like "high".
struct TodoItem {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> priority;
  bool done = false;
};

// Lock order: the counter, then the items (only "add" holds both).
struct TodoList {
  std::mutex counter_mutex;
  std::uint64_t next_id = 0;
  std::shared_mutex items_mutex;
  std::vector<TodoItem> items;
};

class TodoWrite final : public FixedTool {
 public:
  TodoWrite()
      : FixedTool(
            "TodoWrite",
            "Manage a session todo/checklist. Supports add, toggle, remove, list, and clear "
            "operations.",
            false, true,
            object_schema({{"action", parameter("string", "Operation to perform",
                                                {"add", "toggle", "remove", "list", "clear"})},
                           {"text", parameter("string", "Todo item text (for add)")},
                           {"id", parameter("number", "Todo item ID (for toggle/remove)")},
                           {"priority", parameter("string", "Priority level (for add)",
                                                  {"high", "medium", "low"})}},
                          {"action"})),
        list_(std::make_shared<TodoList>()) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto action = string_field(input, "action");
    if (!action) return std::unexpected(ToolError::invalid_input("Missing 'action'"));
    if (*action == "add") return add(input);
    if (*action == "toggle" || *action == "remove") {
      // Only a whole, non-negative JSON integer passes; 2.5, -1, "2" and even 2.0 are answered as
      // a missing id.
      auto id = count_field(input, "id");
      if (!id) return std::unexpected(ToolError::invalid_input("Missing 'id'"));
      return *action == "toggle" ? toggle(*id) : remove(*id);
    }
    if (*action == "list") return list();
    if (*action == "clear") {
      // Only the items go. next_id stays, so after #3 and a clear the next item is #4.
      std::unique_lock lock(list_->items_mutex);
      list_->items.clear();
      return ToolResult::text("All todos cleared.");
    }
    return ToolResult::error("Unknown action: " + *action);
  }

 private:
  ToolResult add(const Json& input) const {
    // Checked before a number is drawn, so a refused add leaves no gap. An empty text is present
    // and therefore accepted.
    auto text = string_field(input, "text");
    if (!text) return ToolResult::error("text required");
    TodoItem item{
        .id = 0, .text = *text, .priority = string_field(input, "priority"), .done = false};
    {
      // The counter stays locked until the item is in the list. Otherwise two parallel adds could
      // draw 1 and 2 and append 2 first; this way the list stays in id order without sorting.
      std::lock_guard counter(list_->counter_mutex);
      item.id = ++list_->next_id;
      std::unique_lock items(list_->items_mutex);
      list_->items.push_back(item);
    }
    // The list received a copy, so the local item can be read here after both locks are released.
    return ToolResult::text(fmt::format("Todo added: #{} \"{}\"", item.id, item.text));
  }

  ToolResult toggle(std::uint64_t id) const {
    std::unique_lock lock(list_->items_mutex);
    auto it = std::find_if(list_->items.begin(), list_->items.end(),
                           [&](const TodoItem& item) { return item.id == id; });
    if (it == list_->items.end()) return ToolResult::error(fmt::format("Todo #{} not found", id));
    it->done = !it->done;
    // Reads the flag after the flip, so the word names the new state: an open item answers
    // "completed".
    return ToolResult::text(fmt::format("Todo #{} {}", id, it->done ? "completed" : "reopened"));
  }

  ToolResult remove(std::uint64_t id) const {
    std::unique_lock lock(list_->items_mutex);
    // Ids are unique in the list, so the count is 0 or 1, and 0 means the id was unknown.
    const auto removed = std::erase_if(list_->items, [&](const TodoItem& i) { return i.id == id; });
    if (removed == 0) return ToolResult::error(fmt::format("Todo #{} not found", id));
    return ToolResult::text(fmt::format("Todo #{} removed", id));
  }

  ToolResult list() const {
    std::shared_lock lock(list_->items_mutex);
    if (list_->items.empty()) return ToolResult::text("No todos.");
    std::string text;
    for (const auto& item : list_->items) {
      if (!text.empty()) text += '\n';
      // A done item 3 gives "[x] #3 plain". An empty text leaves its space, so item 2 with a
      // priority gives "[ ] #2  (urgent)" with two spaces.
      text += fmt::format("{} #{} {}", item.done ? "[x]" : "[ ]", item.id, item.text);
      if (item.priority) text += " (" + *item.priority + ")";
    }
    return ToolResult::text(std::move(text));
  }

  std::shared_ptr<TodoList> list_;
};

}  // namespace

std::shared_ptr<Tool> make_todo_tool() { return std::make_shared<TodoWrite>(); }

}  // namespace cadrel
