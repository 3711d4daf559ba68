/*
 * Keeps task records in memory and offers tools to create, read, list and change them, all working
 * on one shared store. A call that names a task goes through a common helper that checks the id,
 * locks the map and hands over the record; creating and listing lock for themselves. A separate
 * mutex guards the id counter and is not held together with the map's lock. A missing required
 * field ends as a ToolError, while an unknown task or status is an ordinary result marked as an
 * error.
 */
#include "cadrel-kit/tools/tasks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Cancelled };

// One status in its two spellings: `input` is what TaskUpdate accepts and the JSON record shows,
// `list` is what TaskList prints, as in "in_progress" and "InProgress".
struct StatusWords {
  TaskStatus status;
  std::string_view input;
  std::string_view list;
};
// Rows must stand in the order of the enum, because words_of picks a row by position while
// TaskUpdate searches by `input` and reads `status`. A new status needs its row at the matching
// place.
constexpr StatusWords kStatusWords[] = {
    {TaskStatus::Pending, "pending", "Pending"},
    {TaskStatus::InProgress, "in_progress", "InProgress"},
    {TaskStatus::Completed, "completed", "Completed"},
    {TaskStatus::Failed, "failed", "Failed"},
    {TaskStatus::Cancelled, "cancelled", "Cancelled"},
};

const StatusWords& words_of(TaskStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

// An empty optional means the field was never set; it prints as null and differs from an empty
// text.
struct TaskRecord {
  std::string id;
  std::string subject;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> owner;
  std::optional<std::string> description;
  Json metadata = Json::object();
  std::optional<std::string> output;
  std::string created_at;
  std::string updated_at;
};

// tasks_mutex guards the map and the records in it, counter_mutex only next_id. The map is ordered
// by id text, so "task_10" comes before "task_2".
struct TaskStore {
  std::shared_mutex tasks_mutex;
  std::map<std::string, TaskRecord> tasks;
  std::mutex counter_mutex;
  std::uint64_t next_id = 0;
};

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Call it with the tasks lock held, as it reads the whole record. Keys print in the order assigned
// here, and the test compares that text exactly.
std::string pretty_record(const TaskRecord& task) {
  Json json = Json::object();
  json["id"] = task.id;
  json["subject"] = task.subject;
  json["status"] = words_of(task.status).input;
  json["owner"] = optional_text(task.owner);
  json["description"] = optional_text(task.description);
  json["metadata"] = task.metadata;
  json["output"] = optional_text(task.output);
  json["created_at"] = task.created_at;
  json["updated_at"] = task.updated_at;
  return tarsk::base::json::pretty(json, 2);
}

class TaskTool : public FixedTool {
 public:
  // read_only is passed on twice, for the read-only flag and for the concurrency flag, so a tool
  // that changes the store also reports that it is not concurrency safe.
  TaskTool(std::shared_ptr<TaskStore> store, std::string_view name, std::string_view description,
           bool read_only, Json schema)
      : FixedTool(name, description, read_only, read_only, std::move(schema)),
        store_(std::move(store)) {}

 protected:
  using ReadLock = std::shared_lock<std::shared_mutex>;
  using WriteLock = std::unique_lock<std::shared_mutex>;

  // Reads the id, takes the tasks lock of kind `Lock` and hands the task to
  // `use`; a missing id and an unknown task end the call here.
  template <typename Lock, typename Use>
  ToolOutcome with_task(const Json& input, Use&& use) const {
    auto id = string_field(input, "id");
    if (!id) return std::unexpected(ToolError::invalid_input("Missing 'id'"));
    // Held until `use` has returned, so no other call changes the record meanwhile. `use` gets a
    // mutable reference even under a ReadLock and must then only read; it must neither take this
    // lock again nor keep the reference.
    Lock lock(store_->tasks_mutex);
    auto it = store_->tasks.find(*id);
    if (it == store_->tasks.end()) return ToolResult::error("Task not found: " + *id);
    return use(it->second);
  }
  std::shared_ptr<TaskStore> store_;
};

class TaskCreate final : public TaskTool {
 public:
  explicit TaskCreate(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskCreate", "Create a new task for tracking work.", false,
                 object_schema({{"subject", parameter("string", "Task subject/title")},
                                {"description", parameter("string", "Optional task description")},
                                {"owner", parameter("string", "Optional task owner")}},
                               {"subject"})) {}
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto subject = string_field(input, "subject");
    if (!subject) return std::unexpected(ToolError::invalid_input("Missing 'subject'"));
    std::uint64_t n = 0;
    {
      // Reached only with a valid subject, so a refused call uses up no number. The counter is
      // raised before it is read, which makes the first id task_1.
      std::lock_guard lock(store_->counter_mutex);
      n = ++store_->next_id;
    }
    TaskRecord task;
    task.id = "task_" + std::to_string(n);
    task.subject = std::move(*subject);
    // A value that is not a string counts as absent: owner 5 gives a task without an owner.
    task.owner = string_field(input, "owner");
    task.description = string_field(input, "description");
    task.created_at = rfc3339_now();
    task.updated_at = task.created_at;
    // Copied because the record is moved into the map below and the answer still needs the id.
    const std::string id = task.id;
    {
      std::unique_lock lock(store_->tasks_mutex);
      store_->tasks.insert_or_assign(id, std::move(task));
    }
    return ToolResult::text("Created task: " + id);
  }
};

class TaskGet final : public TaskTool {
 public:
  explicit TaskGet(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskGet", "Get a task by ID.", true,
                 object_schema({{"id", parameter("string", "Task ID")}}, {"id"})) {}
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    return with_task<ReadLock>(
        input, [](TaskRecord& task) { return ToolResult::text(pretty_record(task)); });
  }
};

class TaskList final : public TaskTool {
 public:
  explicit TaskList(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskList", "List all tasks.", true,
                 empty_object_schema_json()) {}
  ToolOutcome call(const Json&, const ToolContext&) const override {
    // Held to the end, because `ordered` points into the map.
    std::shared_lock lock(store_->tasks_mutex);
    if (store_->tasks.empty()) return ToolResult::text("No tasks.");
    std::vector<const TaskRecord*> ordered;
    for (const auto& [id, task] : store_->tasks) ordered.push_back(&task);
    // Restores creation order, which the map's text order loses. The times compare as text: they
    // share one offset, and '+' sorts before '.' and the digits, so "08:15:30+00:00" comes before
    // "08:15:30.123+00:00". Equal times keep the map's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto* a, auto* b) { return a->created_at < b->created_at; });
    std::string text;
    for (const TaskRecord* task : ordered) {
      if (!text.empty()) text += '\n';
      text += "- [" + task->id + "] " + task->subject + " (" +
              std::string(words_of(task->status).list) + ")";
      if (task->owner) text += " @" + *task->owner;
    }
    return ToolResult::text(std::move(text));
  }
};

class TaskUpdate final : public TaskTool {
 public:
  explicit TaskUpdate(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskUpdate", "Update a task's status or other properties.",
                 false,
                 object_schema({{"id", parameter("string", "Task ID")},
                                {"status", parameter("string", "New task status",
                                                     {"pending", "in_progress", "completed",
                                                      "failed", "cancelled"})},
                                {"owner", parameter("string", "New task owner")},
                                {"output", parameter("string", "Task output/result")}},
                               {"id"})) {}
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    return with_task<WriteLock>(input, [&](TaskRecord& task) { return update(task, input); });
  }

 private:
  // Runs under the write lock taken by with_task. Fields not given keep their values, and a call
  // with only an id still renews updated_at.
  static ToolResult update(TaskRecord& task, const Json& input) {
    // Handled first because only the status can be refused: returning here leaves owner, output
    // and time untouched. The match is exact, so "Pending" is refused. A status that is not a
    // string is skipped, and the other fields still apply.
    if (auto status = string_field(input, "status")) {
      auto word = std::find_if(std::begin(kStatusWords), std::end(kStatusWords),
                               [&](const StatusWords& w) { return w.input == *status; });
      if (word == std::end(kStatusWords)) return ToolResult::error("Invalid status: " + *status);
      task.status = word->status;
    }
    if (auto owner = string_field(input, "owner")) task.owner = std::move(*owner);
    if (auto output = string_field(input, "output")) task.output = std::move(*output);
    task.updated_at = rfc3339_now();
    return ToolResult::text("Updated task: " + task.id);
  }
};

class TaskStop final : public TaskTool {
 public:
  explicit TaskStop(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskStop", "Stop/cancel a running task.", false,
                 object_schema({{"id", parameter("string", "Task ID to stop")},
                                {"reason", parameter("string", "Reason for stopping")}},
                               {"id"})) {}
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    return with_task<WriteLock>(input, [&](TaskRecord& task) {
      task.status = TaskStatus::Cancelled;
      task.updated_at = rfc3339_now();
      // A reason replaces any earlier output: "dup" is stored as "Stopped: dup", which TaskOutput
      // then returns.
      if (auto reason = string_field(input, "reason")) task.output = "Stopped: " + *reason;
      return ToolResult::text("Task stopped: " + task.id);
    });
  }
};

class TaskOutput final : public TaskTool {
 public:
  explicit TaskOutput(std::shared_ptr<TaskStore> store)
      : TaskTool(std::move(store), "TaskOutput", "Get the output/result of a task.", true,
                 object_schema({{"id", parameter("string", "Task ID")}}, {"id"})) {}
  ToolOutcome call(const Json& input, const ToolContext&) const override {
    return with_task<ReadLock>(input, [](TaskRecord& task) {
      // The placeholder stands for an output never set; one set to an empty text comes back empty.
      return ToolResult::text(task.output.value_or("(no output yet)"));
    });
  }
};

}  // namespace

// Each tool shares ownership of the store, which lives until the last of them is gone. A second
// call makes an unrelated store that counts from task_1 again.
std::vector<std::shared_ptr<Tool>> make_task_tools() {
  auto store = std::make_shared<TaskStore>();
  return {std::make_shared<TaskCreate>(store), std::make_shared<TaskGet>(store),
          std::make_shared<TaskList>(store),   std::make_shared<TaskUpdate>(store),
          std::make_shared<TaskStop>(store),   std::make_shared<TaskOutput>(store)};
}

}  // namespace cadrel
