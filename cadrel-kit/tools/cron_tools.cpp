/*
 * Creates, deletes and lists job records held in one in-memory store that the three tools own
 * jointly. Creating checks the fields, draws a number for the id, stamps the time and inserts the
 * record; listing formats the records under a shared lock. Two separate mutexes guard the counter
 * and the map, and they are never held together, so there is no lock order to keep.
 */
#include "cadrel-kit/tools/cron_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

struct CronJob {
  std::string id;
  std::string name;
  std::string schedule;
  std::string command;
  std::string created_at;
  bool enabled = true;
};

// Any access to jobs needs jobs_mutex, shared for reading and exclusive for changing; next_id is
// touched only under counter_mutex.
struct CronStore {
  std::shared_mutex jobs_mutex;
  std::map<std::string, CronJob> jobs;
  std::mutex counter_mutex;
  std::uint64_t next_id = 0;
};

// The limit counts bytes, not characters, and leaves out the "..." that is added after a cut.
constexpr std::size_t kCommandPreviewBytes = 50;

class CronCreate final : public FixedTool {
 public:
  explicit CronCreate(std::shared_ptr<CronStore> store)
      : FixedTool("CronCreate",
                  "Create a scheduled recurring task (cron job). Supports cron expressions for "
                  "scheduling.",
                  false, false,
                  object_schema(
                      {{"name", parameter("string", "Job name")},
                       {"schedule",
                        parameter("string",
                                  "Cron expression (e.g., \"*/5 * * * *\" for every 5 minutes)")},
                       {"command", parameter("string", "Command or prompt to execute")}},
                      {"name", "schedule", "command"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    CronJob job;
    // Fields are checked in this order and the first one that is missing or not a string is
    // reported. An empty string passes, so a job may have an empty schedule.
    for (auto [field, out] : {std::pair{"name", &job.name}, std::pair{"schedule", &job.schedule},
                              std::pair{"command", &job.command}}) {
      auto value = string_field(input, field);
      if (!value)
        return std::unexpected(ToolError::invalid_input(fmt::format("Missing '{}'", field)));
      *out = std::move(*value);
    }
    std::uint64_t n = 0;
    {
      std::lock_guard lock(store_->counter_mutex);
      // Incrementing before reading makes the first id cron_1. Numbers are drawn only after the
      // input has passed and are never given back: after cron_3, a failed create and a delete of
      // cron_2, the next job is cron_4.
      n = ++store_->next_id;
    }
    job.id = "cron_" + std::to_string(n);
    job.created_at = rfc3339_now();
    // Formatted before the job is moved into the map, since its strings cannot be relied on
    // afterwards.
    const std::string text =
        fmt::format("Cron job created: {} \"{}\" schedule=\"{}\"", job.id, job.name, job.schedule);
    {
      std::unique_lock lock(store_->jobs_mutex);
      store_->jobs.insert_or_assign(job.id, std::move(job));
    }
    return ToolResult::text(text);
  }

 private:
  std::shared_ptr<CronStore> store_;
};

class CronDelete final : public FixedTool {
 public:
  explicit CronDelete(std::shared_ptr<CronStore> store)
      : FixedTool("CronDelete", "Delete a scheduled cron job.", false, false,
                  object_schema({{"id", parameter("string", "Cron job ID to delete")}}, {"id"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto id = string_field(input, "id");
    if (!id) return std::unexpected(ToolError::invalid_input("Missing 'id'"));
    std::unique_lock lock(store_->jobs_mutex);
    // The erase count tells whether the id existed, so lookup and removal are one step under the
    // exclusive lock and two deletes of the same id cannot both succeed.
    if (store_->jobs.erase(*id) == 0) return ToolResult::error("Cron job not found: " + *id);
    return ToolResult::text("Cron job deleted: " + *id);
  }

 private:
  std::shared_ptr<CronStore> store_;
};

class CronList final : public FixedTool {
 public:
  explicit CronList(std::shared_ptr<CronStore> store)
      : FixedTool("CronList", "List all scheduled cron jobs.", true, true,
                  empty_object_schema_json()),
        store_(std::move(store)) {}

  ToolOutcome call(const Json&, const ToolContext&) const override {
    // Held until the text is finished, because the pointers collected below refer to records
    // inside the map.
    std::shared_lock lock(store_->jobs_mutex);
    if (store_->jobs.empty()) return ToolResult::text("No cron jobs scheduled.");
    std::vector<const CronJob*> ordered;
    for (const auto& [id, job] : store_->jobs) ordered.push_back(&job);
    // The map orders ids as text, which puts cron_10 before cron_2, so jobs are sorted by creation
    // time instead. Jobs with equal times keep the map's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto* a, auto* b) { return a->created_at < b->created_at; });
    std::string text;
    for (const CronJob* job : ordered) {
      if (!text.empty()) text += '\n';
      // Longer commands are cut at the last character boundary within the limit.
      std::string command = job->command;
      // A command of exactly 50 bytes is shown whole; one of 51 bytes is cut and gets the dots.
      if (command.size() > kCommandPreviewBytes)
        command =
            std::string(tarsk::base::unicode::cut_utf8(command, kCommandPreviewBytes)) + "...";
      text += fmt::format("[{}] {} \"{}\" schedule=\"{}\" command=\"{}\"", job->id,
                          job->enabled ? "enabled" : "disabled", job->name, job->schedule, command);
    }
    return ToolResult::text(std::move(text));
  }

 private:
  std::shared_ptr<CronStore> store_;
};

}  // namespace

std::vector<std::shared_ptr<Tool>> make_cron_tools() {
  // Each tool holds a shared pointer to this store, so it lives until the last of the three is
  // gone. A second call builds an independent store.
  auto store = std::make_shared<CronStore>();
  return {std::make_shared<CronCreate>(store), std::make_shared<CronDelete>(store),
          std::make_shared<CronList>(store)};
}

}  // namespace cadrel
