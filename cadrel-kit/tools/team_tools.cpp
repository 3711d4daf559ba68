/*
 * Records teams in memory: one tool adds a team, the other removes it, and both work on one shared
 * store. Creating checks the name, fills a local record, draws a number under the counter's mutex
 * and then moves the record into the map under the map's own lock, so the two locks are not held
 * together. Deleting looks up and erases under a single lock.
 */
#include "cadrel-kit/tools/team_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

namespace {

// Teams are found by id; the name is only a label, and two teams may share it.
struct TeamRecord {
  std::string id;
  std::string name;
  std::vector<std::string> members;
  std::string lead = "self";
  std::vector<std::string> tasks;
  std::string created_at;
  std::string status = "active";
};

// counter_mutex guards next_id and teams_mutex the map. Erasing a team leaves next_id alone, so a
// freed id does not come back: with three teams made and team_1 disbanded, the next is team_4.
struct TeamStore {
  std::shared_mutex teams_mutex;
  std::map<std::string, TeamRecord> teams;
  std::mutex counter_mutex;
  std::uint64_t next_id = 0;
};

class TeamCreate final : public FixedTool {
 public:
  explicit TeamCreate(std::shared_ptr<TeamStore> store)
      : FixedTool("TeamCreate",
                  "Create a multi-agent team for coordinated work. Assigns a lead and manages "
                  "member composition.",
                  false, false,
                  object_schema({{"name", parameter("string", "Team name")},
                                 {"members", Json{{"type", "array"},
                                                  {"items", {{"type", "string"}}},
                                                  {"description", "List of agent/teammate names"}}},
                                 {"task_description",
                                  parameter("string", "Description of the team's mission")}},
                                {"name"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto name = string_field(input, "name");
    if (!name) return std::unexpected(ToolError::invalid_input("Missing 'name'"));
    TeamRecord team;
    team.name = *name;
    // A missing list, or a value that is not a list, gives a team without members. From
    // ["ann","bob",3] the 3 is left out and two members remain.
    team.members = string_list_field(input, "members").value_or(std::vector<std::string>{});
    if (auto task = string_field(input, "task_description")) team.tasks.push_back(*task);
    std::uint64_t n = 0;
    {
      // Reached only with a valid name, so a refused call uses up no number.
      std::lock_guard lock(store_->counter_mutex);
      n = ++store_->next_id;
    }
    team.id = "team_" + std::to_string(n);
    team.created_at = rfc3339_now();
    // Built before the insert, which moves the name and the members out of the local record.
    const std::string text = fmt::format("Team created: {} \"{}\" with {} members", team.id,
                                         team.name, team.members.size());
    {
      std::unique_lock lock(store_->teams_mutex);
      store_->teams.insert_or_assign(team.id, std::move(team));
    }
    return ToolResult::text(text);
  }

 private:
  std::shared_ptr<TeamStore> store_;
};

class TeamDelete final : public FixedTool {
 public:
  explicit TeamDelete(std::shared_ptr<TeamStore> store)
      : FixedTool("TeamDelete", "Disband a team and clean up resources.", false, false,
                  object_schema({{"id", parameter("string", "Team ID to disband")}}, {"id"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext&) const override {
    auto id = string_field(input, "id");
    if (!id) return std::unexpected(ToolError::invalid_input("Missing 'id'"));
    // Held from lookup to erase, so two deletes of one id cannot both find the team.
    std::unique_lock lock(store_->teams_mutex);
    auto it = store_->teams.find(*id);
    if (it == store_->teams.end()) return ToolResult::error("Team not found: " + *id);
    // Taken out first, as the erase destroys the record that holds it.
    std::string name = std::move(it->second.name);
    store_->teams.erase(it);
    return ToolResult::text("Team disbanded: " + name);
  }

 private:
  std::shared_ptr<TeamStore> store_;
};

}  // namespace

// Both tools share ownership of the store, so it lives until the last of them is gone.
std::vector<std::shared_ptr<Tool>> make_team_tools() {
  auto store = std::make_shared<TeamStore>();
  return {std::make_shared<TeamCreate>(store), std::make_shared<TeamDelete>(store)};
}

}  // namespace cadrel
